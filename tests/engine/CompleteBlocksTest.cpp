// Complete blocks against a plain enumeration written here: every
// permutation of every block's values among the treatments, each statistic
// formed as an exact fraction from data in whole tenths (mid-ranks counted,
// doubled), the p-value as the rational count of those at least as extreme.
// Observed statistics also against the values R's help pages print.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "Driver.h"

namespace {

using namespace quibrel::engine;
__extension__ using Int = __int128;

using Matrix = std::vector<std::vector<int64_t>>;  // blocks x treatments, in tenths

// num / den with den >= 0; den 0 stands for +infinity (num > 0).
struct Fraction {
  Int num = 0, den = 1;
  double Value() const {
    return den == 0 ? std::numeric_limits<double>::infinity()
                    : static_cast<double>(static_cast<long double>(num) / static_cast<long double>(den));
  }
};
bool AtLeast(const Fraction &a, const Fraction &b) { return a.num * b.den >= b.num * a.den; }

// Twice the mid-rank of row[j] within its row.
int64_t DoubledRank(const std::vector<int64_t> &row, std::size_t j) {
  int64_t below = 0, equal = 0;
  for (int64_t v : row) below += v < row[j], equal += v == row[j];
  return 2 * below + equal + 1;
}

// Friedman's chi-squared with R's tie correction:
// 12 sum_j (R_j - b (k + 1) / 2)^2 / (b k (k + 1) - sum (t^3 - t) / (k - 1)).
Fraction Friedman(const Matrix &x) {
  const auto b = static_cast<Int>(x.size()), k = static_cast<Int>(x[0].size());
  Int squares = 0, ties = 0;
  for (std::size_t j = 0; j < x[0].size(); ++j) {
    Int r2 = 0;
    for (const auto &row : x) r2 += DoubledRank(row, j);
    squares += (r2 - b * (k + 1)) * (r2 - b * (k + 1));
  }
  for (const auto &row : x)
    for (std::size_t j = 0; j < row.size(); ++j) {
      if (std::find(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(j), row[j]) !=
          row.begin() + static_cast<std::ptrdiff_t>(j))
        continue;
      const Int t = std::count(row.begin(), row.end(), row[j]);
      ties += t * t * t - t;
    }
  return {3 * (k - 1) * squares, b * k * (k + 1) * (k - 1) - ties};
}

// Quade's F as R's quade.test: s = q (r - (k + 1) / 2), q the mid-rank of
// the block's range, A = sum s^2, B = sum_j (sum_m s)^2 / b,
// F = (b - 1) B / (A - B); here with 4 s, which the ratio does not see.
Fraction Quade(const Matrix &x) {
  const auto b = static_cast<Int>(x.size()), k = static_cast<Int>(x[0].size());
  std::vector<int64_t> ranges;
  for (const auto &row : x)
    ranges.push_back(*std::max_element(row.begin(), row.end()) - *std::min_element(row.begin(), row.end()));
  Int a = 0, columns = 0;
  for (std::size_t j = 0; j < x[0].size(); ++j) {
    Int c = 0;
    for (std::size_t m = 0; m < x.size(); ++m) {
      const Int s = DoubledRank(ranges, m) * (DoubledRank(x[m], j) - (k + 1));
      a += s * s;
      c += s;
    }
    columns += c * c;
  }
  return {(b - 1) * columns, b * a - columns};
}

// Page's L = sum_j j R_j, as 2 L / 2.
Fraction Page(const Matrix &x) {
  Int l2 = 0;
  for (std::size_t j = 0; j < x[0].size(); ++j)
    for (const auto &row : x) l2 += static_cast<Int>(j + 1) * DoubledRank(row, j);
  return {l2, 2};
}

// The two-way analysis without interaction: F = (SS_t / (k - 1)) /
// (SS_res / ((b - 1)(k - 1))), each sum of squares times b k, in integers.
Fraction Rcbd(const Matrix &x) {
  const auto b = static_cast<Int>(x.size()), k = static_cast<Int>(x[0].size());
  Int grand = 0, squares = 0, rows = 0, columns = 0;
  for (const auto &row : x) {
    Int sum = 0;
    for (int64_t v : row) sum += v, squares += Int{v} * v;
    rows += sum * sum;
    grand += sum;
  }
  for (std::size_t j = 0; j < x[0].size(); ++j) {
    Int sum = 0;
    for (const auto &row : x) sum += row[j];
    columns += sum * sum;
  }
  const Int treatments = k * columns - grand * grand, within = b * k * squares - b * rows;
  return {(b - 1) * treatments, within - treatments};
}

struct Counts {
  Fraction observed;
  int64_t atLeast = 0, atMost = 0, away = 0, total = 0;
};

// Every relabelling within blocks: each block's k! orders, block by block.
template <typename Statistic>
Counts Enumerate(const Matrix &x, Statistic statistic, Fraction centre = {0, 1}) {
  Counts c;
  c.observed = statistic(x);
  const auto far = [&](const Fraction &f) {  // |f - centre| as a fraction
    Fraction d{f.num * centre.den - centre.num * f.den, f.den * centre.den};
    if (d.num < 0) d.num = -d.num;
    return d;
  };
  std::vector<std::vector<std::vector<int64_t>>> orders(x.size());
  for (std::size_t m = 0; m < x.size(); ++m) {
    std::vector<std::size_t> idx(x[m].size());
    std::iota(idx.begin(), idx.end(), 0);
    do {
      std::vector<int64_t> row;
      for (std::size_t i : idx) row.push_back(x[m][i]);
      orders[m].push_back(row);
    } while (std::next_permutation(idx.begin(), idx.end()));
  }
  std::vector<std::size_t> at(x.size(), 0);
  Matrix y = x;
  for (;;) {
    for (std::size_t m = 0; m < x.size(); ++m) y[m] = orders[m][at[m]];
    const Fraction f = statistic(y);
    ++c.total;
    c.atLeast += AtLeast(f, c.observed);
    c.atMost += AtLeast(c.observed, f);
    c.away += AtLeast(far(f), far(c.observed));
    std::size_t m = 0;
    while (m < x.size() && ++at[m] == orders[m].size()) at[m++] = 0;
    if (m == x.size()) break;
  }
  return c;
}

// Four blocks of three treatments, no ties; three blocks of four with ties
// within blocks and two blocks of equal range (Quade's ranks tie too).
const Matrix kUntied = {{52, 61, 47}, {38, 44, 50}, {71, 69, 80}, {25, 33, 29}};
const Matrix kTied = {{10, 12, 12, 15}, {20, 20, 26, 21}, {7, 9, 13, 9}};

// The treatments' columns, each entry divided by `unit` (eighths: exact,
// so that the ranges Quade ranks tie exactly where the integers do).
std::vector<std::vector<double>> Columns(const Matrix &x, double unit = 8) {
  std::vector<std::vector<double>> out(x[0].size());
  for (const auto &row : x)
    for (std::size_t j = 0; j < row.size(); ++j) out[j].push_back(static_cast<double>(row[j]) / unit);
  return out;
}

Result RunBlocks(const std::vector<std::vector<double>> &columns, Options o) {
  o.design = Design::kCompleteBlocks;
  const std::vector<std::span<const double>> groups(columns.begin(), columns.end());
  return RunTest(groups, o);
}

Fraction (*StatisticOf(const std::string &name))(const Matrix &) {
  if (name == "friedman") return Friedman;
  if (name == "quade") return Quade;
  if (name == "page") return Page;
  return Rcbd;
}

TEST(CompleteBlocks, ExactMatchesEnumerationAsRationals) {
  for (const Matrix *x : {&kUntied, &kTied}) {
    const auto b = static_cast<Int>(x->size()), k = static_cast<Int>((*x)[0].size());
    for (const std::string statistic : {"friedman", "quade", "rcbd", "page"}) {
      const bool page = statistic == "page";
      // Page's centre E[L] = b k (k + 1)^2 / 4.
      const Counts want = Enumerate(*x, StatisticOf(statistic), Fraction{b * k * (k + 1) * (k + 1), 4});
      const struct {
        Alternative alternative;
        TwoSided rule;
        int64_t extreme;
        double factor;
      } rows[] = {{Alternative::kTwoSided, TwoSided::kDistance, page ? want.away : want.atLeast, 1},
                  {Alternative::kGreater, TwoSided::kDistance, want.atLeast, 1},
                  {Alternative::kLess, TwoSided::kDistance, want.atMost, 1},
                  {Alternative::kTwoSided, TwoSided::kDoubled, std::min(want.atLeast, want.atMost), 2}};
      for (const auto &row : rows) {
        if (!page && row.alternative != Alternative::kTwoSided) continue;
        if (!page && row.rule == TwoSided::kDoubled) continue;
        SCOPED_TRACE(testing::Message() << statistic << " k=" << static_cast<int>(k) << " " << Name(row.alternative)
                                        << " " << Name(row.rule));
        Options o;
        o.statistic = statistic;
        o.exact = true;
        o.alternative = row.alternative;
        o.twoSided = row.rule;
        o.threads = 2;
        const Result r = RunBlocks(Columns(*x), o);
        EXPECT_EQ(r.evaluated, want.total);
        EXPECT_EQ(r.extreme, row.extreme);
        EXPECT_EQ(r.pvalue, std::min(1.0, row.factor * static_cast<double>(row.extreme) / want.total));
        EXPECT_NEAR(r.observed, want.observed.Value(), 1e-12 * std::max(1.0, std::fabs(want.observed.Value())));
        EXPECT_EQ(r.upperTailOnly, !page);
      }
    }
  }
}

// R's help pages: friedman.test's RoundingTimes (Hollander & Wolfe, 22
// runners, three ways of rounding first base) prints "Friedman chi-squared
// = 11.143, df = 2"; quade.test's dataFreq (Conover, 7 stores, 5 brands)
// prints "Quade F = 3.8293, num df = 4, denom df = 24".
TEST(CompleteBlocks, ObservedAgainstRsHelpPages) {
  const Matrix rounding = {{540, 550, 555}, {585, 570, 575}, {520, 560, 550}, {555, 550, 540}, {590, 585, 570},
                           {545, 555, 560}, {540, 540, 535}, {545, 550, 535}, {525, 515, 500}, {585, 580, 570},
                           {525, 520, 510}, {565, 555, 545}, {560, 535, 545}, {505, 500, 495}, {550, 550, 540},
                           {545, 555, 550}, {555, 555, 535}, {545, 550, 555}, {550, 545, 525}, {565, 560, 540},
                           {570, 565, 555}, {630, 630, 625}};
  const Matrix freq = {{5, 4, 7, 10, 12},  {1, 3, 1, 0, 2},      {16, 12, 22, 22, 35}, {5, 4, 3, 5, 4},
                       {10, 9, 7, 13, 10}, {19, 18, 28, 37, 58}, {10, 7, 6, 8, 7}};
  Options o;
  o.resamples = 999;
  o.statistic = "friedman";
  const Result f = RunBlocks(Columns(rounding, 100), o);
  EXPECT_NEAR(f.observed, 11.143, 5e-4);
  EXPECT_NEAR(f.observed, Friedman(rounding).Value(), 1e-12 * 11.143);
  ASSERT_TRUE(f.hasEffectSize);
  EXPECT_EQ(f.effectSizeName, "Kendall's W");
  EXPECT_NEAR(f.effectSize, Friedman(rounding).Value() / (22 * 2), 1e-14);
  o.statistic = "quade";
  const Result q = RunBlocks(Columns(freq, 1), o);
  EXPECT_NEAR(q.observed, 3.8293, 5e-5);
  EXPECT_NEAR(q.observed, Quade(freq).Value(), 1e-12 * 3.8293);
  // Friedman's default: no statistic named.
  o.statistic.clear();
  EXPECT_EQ(RunBlocks(Columns(rounding, 100), o).statistic, "friedman");
}

TEST(CompleteBlocks, MonteCarloTheSameOnAnyThreadsAndNearTheExactP) {
  for (const std::string statistic : {"friedman", "rcbd", "page"}) {
    SCOPED_TRACE(statistic);
    Options o;
    o.statistic = statistic;
    o.resamples = 20000;
    o.stream = 11;
    o.keepNullDistribution = true;
    o.threads = 1;
    const Result one = RunBlocks(Columns(kTied), o);
    for (int threads : {2, 3}) {
      o.threads = threads;
      const Result more = RunBlocks(Columns(kTied), o);
      EXPECT_EQ(more.extreme, one.extreme);
      EXPECT_EQ(std::bit_cast<uint64_t>(more.pvalue), std::bit_cast<uint64_t>(one.pvalue));
      ASSERT_EQ(more.nullDistribution.size(), one.nullDistribution.size());
      EXPECT_TRUE(
          std::equal(more.nullDistribution.begin(), more.nullDistribution.end(), one.nullDistribution.begin(),
                     [](double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }));
    }
    o.exact = true;
    o.keepNullDistribution = false;
    const double p = RunBlocks(Columns(kTied), o).pvalue;
    EXPECT_NEAR(static_cast<double>(one.extreme) / 20000, p, 4 * std::sqrt(p * (1 - p) / 20000) + 1e-4);
    EXPECT_LE(one.ciLow, p);
    EXPECT_GE(one.ciHigh, p);
  }
}

// missing = omit leaves the block with a missing value out whole: the
// answer of the data without it. Large offsets and scales leave rcbd alone.
TEST(CompleteBlocks, OmittedBlocksOffsetsAndScales) {
  auto columns = Columns(kUntied);
  for (auto &c : columns) c.insert(c.begin() + 2, 1.0);
  columns[1][2] = std::nan("");
  Options o;
  o.exact = true;
  o.missing = Missing::kOmit;
  for (const std::string statistic : {"friedman", "quade", "rcbd", "page"}) {
    o.statistic = statistic;
    const Result omitted = RunBlocks(columns, o), plain = RunBlocks(Columns(kUntied), o);
    EXPECT_EQ(omitted.extreme, plain.extreme) << statistic;
    EXPECT_EQ(omitted.observed, plain.observed) << statistic;
    EXPECT_EQ(omitted.groups[1].n, 4);
    EXPECT_EQ(omitted.groups[1].dropped, 1);
  }
  o.statistic = "rcbd";
  o.missing = Missing::kRaise;
  const Result base = RunBlocks(Columns(kTied), o);
  for (const auto &[offset, scale] : {std::pair{1e9, 1.0}, std::pair{0.0, 1e-300}, std::pair{-0x1p31, 0.25}}) {
    auto moved = Columns(kTied);
    for (auto &c : moved)
      for (double &v : c) v = v * scale + offset;
    const Result r = RunBlocks(moved, o);
    SCOPED_TRACE(testing::Message() << offset << " " << scale);
    EXPECT_EQ(r.extreme, base.extreme);
    EXPECT_NEAR(r.observed, base.observed, 1e-5 * base.observed);
  }
}

// The refusals are rows of tests/cases/refusals.json, run by RefusalsTest
// and by the Python and R tests.
TEST(CompleteBlocks, CountsWhatANullDistributionNeeds) {
  const auto tied = Columns(kTied);
  // The count a null distribution needs: (k!)^b exact, the resamples otherwise.
  Options o;
  o.design = Design::kCompleteBlocks;
  const std::vector<std::span<const double>> groups(tied.begin(), tied.end());
  EXPECT_EQ(CountStatistics(groups, o), kDefaultResamples);
  o.exact = true;
  EXPECT_EQ(CountStatistics(groups, o), 24 * 24 * 24);
  // No asymptotic law is formed for complete blocks: refused, not sampled.
  o.exact = false;
  o.asymptotic = true;
  EXPECT_THROW(CountStatistics(groups, o), OptionError);
}

}  // namespace
