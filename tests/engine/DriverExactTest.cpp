// The driver's exact p-values against a plain enumeration in integer
// arithmetic: every fixture holds values that are whole multiples of
// 1/scale, so the reference compares statistics exactly (as fractions, no
// rounding at all) and a split that ties in exact arithmetic counts however
// the driver summed it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "Driver.h"
#include "Estimates.h"
#include "Statistics.h"

namespace {

using quibrel::engine::Alternative;
using quibrel::engine::Design;
__extension__ using Int = __int128;

// A statistic as an exact fraction sign * num / den with den >= 0 (den 0:
// infinite, num 0 too: undefined).
struct Fraction {
  Int num = 0, den = 1;
};

// a >= b for fractions with den >= 0; infinities ordered by sign.
int Compare(const Fraction &a, const Fraction &b) {
  const auto sign = [](Int v) { return (v > 0) - (v < 0); };
  if (a.den == 0 || b.den == 0) {
    const int sa = a.den == 0 ? 2 * sign(a.num) : 0, sb = b.den == 0 ? 2 * sign(b.num) : 0;
    return (sa > sb) - (sa < sb);
  }
  const Int l = a.num * b.den, r = b.num * a.den;
  return (l > r) - (l < r);
}

// For t the comparison uses the sign of D and D^2 / W (both scaled by the
// same positive constants for every split of the same sizes).
struct TValue {
  Int d = 0, w = 0;
};

int CompareT(const TValue &a, const TValue &b) {
  const auto sign = [](Int v) { return (v > 0) - (v < 0); };
  if (sign(a.d) != sign(b.d)) return sign(a.d) > sign(b.d) ? 1 : -1;
  const int s = sign(a.d);
  if (s == 0) return 0;
  // |t_a| vs |t_b|: d_a^2 / w_a vs d_b^2 / w_b, w = 0 meaning infinite.
  int magnitude;
  if (a.w == 0 || b.w == 0) magnitude = (a.w == 0) - (b.w == 0);
  else {
    const Int l = a.d * a.d * b.w, r = b.d * b.d * a.w;
    magnitude = (l > r) - (l < r);
  }
  return s * magnitude;
}

struct Case {
  std::string name;
  std::vector<std::vector<int64_t>> groups;  // values times scale
  double scale;
  const char *statistic;
  Alternative alternative;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

std::vector<double> Scaled(const std::vector<int64_t> &v, double scale) {
  std::vector<double> out;
  for (int64_t x : v) out.push_back(static_cast<double>(x) / scale);
  return out;
}

// Counts the splits at least as extreme as the observed one, exactly.
int64_t ReferenceExtreme(const Case &c, int64_t *total) {
  std::vector<int64_t> pooled;
  for (const auto &g : c.groups) pooled.insert(pooled.end(), g.begin(), g.end());
  const auto n = static_cast<int>(pooled.size()), n1 = static_cast<int>(c.groups[0].size()), n2 = n - n1;
  const std::string statistic = c.statistic;
  Int sumAll = 0, squaresAll = 0;
  for (int64_t v : pooled) sumAll += v, squaresAll += Int{v} * v;
  const auto evaluate = [&](const std::vector<int> &chosen) {
    Int s1 = 0, q1 = 0;
    for (int i : chosen) s1 += pooled[i], q1 += Int{pooled[i]} * pooled[i];
    const Int s2 = sumAll - s1, q2 = squaresAll - q1;
    TValue t;
    t.d = s1 * n2 - s2 * n1;                                    // n1 n2 (m1 - m2)
    t.w = (q1 * n1 - s1 * s1) * n2 + (q2 * n2 - s2 * s2) * n1;  // n1 n2 W
    return t;
  };
  std::vector<int> first(n1);
  std::iota(first.begin(), first.end(), 0);
  const TValue observed = evaluate(first);
  const auto extreme = [&](const TValue &v) {
    int cmp;
    if (statistic == "diff") {
      const Fraction a{v.d, 1}, b{observed.d, 1};
      if (c.alternative == Alternative::kTwoSided)
        cmp = Compare({v.d < 0 ? -v.d : v.d, 1}, {observed.d < 0 ? -observed.d : observed.d, 1});
      else cmp = Compare(a, b);
    } else {
      if (c.alternative == Alternative::kTwoSided)
        cmp = CompareT({v.d < 0 ? -v.d : v.d, v.w}, {observed.d < 0 ? -observed.d : observed.d, observed.w});
      else cmp = CompareT(v, observed);
    }
    return c.alternative == Alternative::kLess ? cmp <= 0 : cmp >= 0;
  };
  int64_t count = 0, splits = 0;
  std::vector<int> chosen(first);
  while (true) {
    ++splits;
    count += extreme(evaluate(chosen));
    int i = n1 - 1;
    while (i >= 0 && chosen[i] == n - n1 + i) --i;
    if (i < 0) break;
    ++chosen[i];
    for (int j = i + 1; j < n1; ++j) chosen[j] = chosen[j - 1] + 1;
  }
  *total = splits;
  return count;
}

std::vector<Case> Cases() {
  const std::vector<int64_t> offset1{1000000003, 1000000005, 1000000008, 1000000001, 1000000009, 1000000004},
      offset2{1000000002, 1000000000, 1000000006, 1000000001, 1000000003};
  const int64_t big = 1000000000000;  // 1e12: still whole in a double
  std::vector<int64_t> far1, far2;
  for (int64_t v : {3, 1, 4, 1, 5, 9}) far1.push_back(big + v);
  for (int64_t v : {2, 6, 5, 3, 5}) far2.push_back(big + v);
  const std::vector<int64_t> tenths{1, 2, 7, 4, 13}, reversed{13, 4, 7, 2, 1};
  std::vector<Case> cases;
  for (auto alternative : {Alternative::kTwoSided, Alternative::kGreater, Alternative::kLess})
    for (const char *statistic : {"t", "diff"}) {
      const std::string suffix = std::string("_") + statistic + "_" + quibrel::engine::Name(alternative);
      cases.push_back({"offset1e9" + suffix, {offset1, offset2}, 1, statistic, alternative});
      cases.push_back({"offset1e12" + suffix, {far1, far2}, 1, statistic, alternative});
      cases.push_back({"constantGroups" + suffix, {{1, 1, 1}, {2, 2, 2}}, 1, statistic, alternative});
      cases.push_back({"sameValuesReversed" + suffix, {tenths, reversed}, 10, statistic, alternative});
      cases.push_back({"decimalTies" + suffix, {{1, 3, 3, 7}, {3, 1, 2, 9, 3}}, 10, statistic, alternative});
    }
  for (auto &c : cases) std::replace(c.name.begin(), c.name.end(), '-', '_');
  return cases;
}

class ExactSplits : public testing::TestWithParam<Case> {};

TEST_P(ExactSplits, CountsEverySplitThatTiesInExactArithmetic) {
  const Case &c = GetParam();
  int64_t total = 0;
  const int64_t expected = ReferenceExtreme(c, &total);
  std::vector<std::vector<double>> data;
  for (const auto &g : c.groups) data.push_back(Scaled(g, c.scale));
  std::vector<std::span<const double>> groups(data.begin(), data.end());
  quibrel::engine::Options o;
  o.statistic = c.statistic;
  o.alternative = c.alternative;
  o.exact = true;
  const auto r = quibrel::engine::RunTest(groups, o);
  EXPECT_EQ(r.evaluated, total);
  EXPECT_EQ(r.extreme, expected);
  EXPECT_GE(r.extreme, 1) << "the observed split always counts";
}

INSTANTIATE_TEST_SUITE_P(Families, ExactSplits, testing::ValuesIn(Cases()),
                         [](const auto &info) { return info.param.name; });

// The statistic reported for data with a large common offset: t from exact
// integer sums, to 1e-12 relative.
TEST(ObservedStatistic, LargeOffsetsKeepFullPrecision) {
  for (int64_t offset : {int64_t{0}, int64_t{100000000}, int64_t{1000000000}, int64_t{1000000000000}}) {
    const std::vector<int64_t> a{3, 5, 8, 1, 9, 4}, b{2, 0, 6, 1, 3};
    long double s1 = 0, s2 = 0, q1 = 0, q2 = 0;
    for (auto v : a) s1 += v, q1 += v * v;
    for (auto v : b) s2 += v, q2 += v * v;
    const long double m1 = s1 / 6, m2 = s2 / 5, w = (q1 - s1 * s1 / 6) + (q2 - s2 * s2 / 5);
    const long double t = (m1 - m2) / std::sqrt(w / 9 * (1.0L / 6 + 1.0L / 5));
    std::vector<double> x, y;
    for (auto v : a) x.push_back(static_cast<double>(offset + v));
    for (auto v : b) y.push_back(static_cast<double>(offset + v));
    const std::span<const double> groups[] = {x, y};
    quibrel::engine::Options o;
    o.resamples = 99;
    const auto r = quibrel::engine::RunTest(groups, o);
    EXPECT_NEAR(r.observed, static_cast<double>(t), 1e-12 * std::fabs(static_cast<double>(t))) << offset;
    EXPECT_DOUBLE_EQ(r.groups[0].mean, static_cast<double>(offset + m1)) << "raw means are reported";
  }
}

TEST(CountSplits, MultinomialWithoutOverflowAtAnyLimit) {
  struct Row {
    std::vector<int64_t> sizes;
    int64_t limit, expected;
  };
  const int64_t most = INT64_MAX;
  const Row rows[] = {
      {{6, 5}, 1000000, 462},
      {{3, 3}, 20, 20},
      {{3, 3}, 19, -1},
      {{3, 3, 3}, 1000000, 1680},
      {{30, 30}, most, 118264581564861424},
      {{40, 40}, most, -1},  // C(80, 40) > 2^63
      {{1000, 1000}, most, -1},
      {{0, 5}, 10, 1},
  };
  for (const Row &row : rows) EXPECT_EQ(quibrel::engine::CountSplits(row.sizes, row.limit), row.expected);
}

// The refusal states the count the exact mode would need. Expected counts from
// Python's math.comb (exact integers): every digit while it fits in 128 bits,
// C(130, 65) just under 2^127; beyond, three significant digits and the power.
// The values are sevenths, whole numbers of no decimal unit: no counting
// stands in for the enumeration.
TEST(Refusals, ExactRefusalStatesHowManyTheDataHave) {
  struct Row {
    std::vector<int64_t> sizes;  // one size: a one-sample test of that many values
    const char *fragment;
  };
  const Row rows[] = {
      {{40, 40}, "these data have 107507208733336176461620 splits, more than the 1000000 the exact mode"},
      {{65, 65}, "have 95067625827960698145584333020095113100 splits"},
      {{70, 70}, "have about 9.38e40 splits"},
      {{1000, 1000}, "have about 2.05e600 splits"},
      {{5, 5, 5, 5, 5, 5}, "have 88832646059788350720 splits"},  // 30! / (5!)^6
      {{40}, "have 1099511627776 sign patterns, more than the 1000000"},
      {{200}, "have about 1.61e60 sign patterns"},
  };
  for (const Row &row : rows) {
    std::vector<std::vector<double>> data;
    double next = 0;
    for (int64_t size : row.sizes) {
      data.emplace_back(static_cast<std::size_t>(size));
      for (double &v : data.back()) v = ++next + 1.0 / 7;
    }
    std::vector<std::span<const double>> groups(data.begin(), data.end());
    quibrel::engine::Options o;
    o.exact = true;
    if (row.sizes.size() == 1) o.design = Design::kOneSample;
    try {
      quibrel::engine::RunTest(groups, o);
      ADD_FAILURE() << "enumerated: " << row.fragment;
    } catch (const quibrel::engine::TestError &e) {
      EXPECT_NE(std::string(e.what()).find(row.fragment), std::string::npos) << e.what();
    }
  }
}

TEST(MissingValues, OmittedOnRequestAndCounted) {
  const std::vector<double> x{1, NAN, 3, 4}, y{NAN, 2, 5};
  const std::span<const double> groups[] = {x, y};
  quibrel::engine::Options o;
  o.missing = quibrel::engine::Missing::kOmit;
  o.statistic = "diff";
  o.exact = true;
  const auto r = quibrel::engine::RunTest(groups, o);
  ASSERT_EQ(r.groups.size(), 2u);
  EXPECT_EQ(r.groups[0].n, 3);
  EXPECT_EQ(r.groups[0].dropped, 1);
  EXPECT_EQ(r.groups[1].n, 2);
  EXPECT_EQ(r.evaluated, 10);  // C(5, 2)
}

}  // namespace

namespace {

// Darwin's maize, cross minus self in each pot, in eighths of an inch:
// every sign pattern counted in integers.
TEST(SignFlips, MaizeDifferencesAgainstEveryPatternCountedInIntegers) {
  const int64_t cross[] = {188, 96, 164, 176, 172, 164, 164, 160, 148, 156, 152, 144, 148, 144, 96};
  const int64_t self[] = {139, 163, 160, 148, 146, 146, 143, 144, 144, 148, 146, 144, 144, 147, 143};
  std::vector<int64_t> d;
  std::vector<double> x, y;
  for (int i = 0; i < 15; ++i) {
    d.push_back(cross[i] - self[i]);
    x.push_back(cross[i] / 8.0);
    y.push_back(self[i] / 8.0);
  }
  int64_t observed = 0;
  for (int64_t v : d) observed += v;
  for (auto alternative : {Alternative::kTwoSided, Alternative::kGreater, Alternative::kLess}) {
    int64_t count = 0;
    for (int64_t pattern = 0; pattern < (1 << 15); ++pattern) {
      int64_t s = 0;
      for (int i = 0; i < 15; ++i) s += (pattern >> i & 1) ? -d[i] : d[i];
      count += alternative == Alternative::kTwoSided  ? std::llabs(s) >= std::llabs(observed)
               : alternative == Alternative::kGreater ? s >= observed
                                                      : s <= observed;
    }
    for (const char *statistic : {"mean", "t"}) {
      const std::span<const double> groups[] = {x, y};
      quibrel::engine::Options o;
      o.design = Design::kPaired;
      o.statistic = statistic;
      o.alternative = alternative;
      o.exact = true;
      const auto r = quibrel::engine::RunTest(groups, o);
      EXPECT_EQ(r.evaluated, 32768);
      EXPECT_EQ(r.extreme, count) << statistic << " " << quibrel::engine::Name(alternative);
    }
  }
}

// The Hodges-Lehmann intervals against their rank distributions counted by
// brute force (every subset of ranks, or every sign pattern): the ends are
// the order statistics the tail level picks, the level is the coverage
// those ends have, and where even the outermost differences leave more than
// the tail level outside (one value against six, two differences) the ends
// are infinite at level 1, never finite under a level they lack.
TEST(HodgesLehmann, IntervalsHaveTheLevelTheyClaim) {
  struct Case {
    const char *name;
    std::vector<double> x, y;  // y empty: one sample, Walsh averages of x
    Alternative alternative;
    double level;
  };
  const Case cases[] = {
      {"9 against 9",
       {1.83, 0.50, 1.62, 2.48, 1.68, 1.88, 1.55, 3.06, 1.30},
       {0.878, 0.647, 0.598, 2.05, 1.06, 1.29, 1.06, 3.14, 1.29},
       Alternative::kTwoSided,
       0.95},
      {"one against six", {7.5}, {3.1, 4.2, 5.0, 2.2, 6.1, 4.4}, Alternative::kTwoSided, 0.95},
      {"one against six at 70%", {7.5}, {3.1, 4.2, 5.0, 2.2, 6.1, 4.4}, Alternative::kTwoSided, 0.7},
      {"two against five, greater", {2.5, 9.0}, {1.0, 4.0, 3.5, 0.5, 6.0}, Alternative::kGreater, 0.9},
      {"two against five, less", {2.5, 9.0}, {1.0, 4.0, 3.5, 0.5, 6.0}, Alternative::kLess, 0.8},
      {"two differences", {3, -1}, {}, Alternative::kTwoSided, 0.95},
      {"six differences", {1.5, 2, -0.5, 3, 2.5, 1}, {}, Alternative::kTwoSided, 0.95},
      {"eleven differences, greater",
       {0.3, -1.2, 2.2, 1.7, 0.9, -0.4, 3.1, 1.1, 0.2, 2.6, -2.0},
       {},
       Alternative::kGreater,
       0.99},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const bool oneSample = c.y.empty();
    const int m = static_cast<int>(c.x.size()), n = static_cast<int>(c.y.size()), all = oneSample ? m : m + n;
    // Null distribution of U (x beats y, by subsets of ranks) or of V (sum of positive signed ranks).
    std::vector<int64_t> counts(oneSample ? m * (m + 1) / 2 + 1 : m * n + 1);
    for (int mask = 0; mask < (1 << all); ++mask) {
      if (!oneSample && __builtin_popcount(mask) != m) continue;
      int sum = 0;
      for (int i = 0; i < all; ++i)
        if (mask >> i & 1) sum += i + 1;
      ++counts[oneSample ? sum : sum - m * (m + 1) / 2];
    }
    const double total = std::accumulate(counts.begin(), counts.end(), 0.0);
    const double sides = c.alternative == Alternative::kTwoSided ? 2 : 1;
    const double tail = (1 - c.level) / sides;
    int64_t q = 0;
    double below = 0;
    while ((below + counts[q]) / total < tail) below += counts[q++];
    std::vector<double> values;
    for (int i = 0; i < m; ++i)
      if (oneSample) {
        for (int j = i; j < m; ++j) values.push_back((c.x[i] + c.x[j]) / 2);
      } else {
        for (double b : c.y) values.push_back(c.x[i] - b);
      }
    std::sort(values.begin(), values.end());
    const auto count = static_cast<int64_t>(values.size());
    const auto i = oneSample ? quibrel::engine::detail::HodgesLehmannCentre(c.x, c.alternative, c.level)
                             : quibrel::engine::detail::HodgesLehmannShift(c.x, c.y, c.alternative, c.level);
    ASSERT_TRUE(i.valid);
    const double inf = std::numeric_limits<double>::infinity();
    const double low = c.alternative == Alternative::kLess || q == 0 ? -inf : values[q - 1];
    const double high = c.alternative == Alternative::kGreater || q == 0 ? inf : values[count - q];
    EXPECT_EQ(i.low, low);
    EXPECT_EQ(i.high, high);
    EXPECT_DOUBLE_EQ(i.level, 1 - sides * below / total);
    EXPECT_GE(i.level, c.level);
    EXPECT_STREQ(i.method, "exact");
    EXPECT_EQ(i.estimate, count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2);
  }
}

// The differences and Walsh averages found by counting, never formed: every
// order statistic and the median equal the sorted list's, bit for bit, on
// ties, zeros of both signs, a large common offset, values whose
// differences overflow, and every size up to 9 against 9.
TEST(HodgesLehmann, OrderStatisticsAsTheListOfPairs) {
  std::mt19937 draw(17);
  const double big = std::numeric_limits<double>::max() / 1.5;
  const std::vector<std::vector<double>> pools = {
      {0.0, -0.0, 1.0, -1.0, 2.5, 2.5, 0.1, -0.3},
      {1e9 + 0.25, 1e9 - 0.5, 1e9, 1e9 + 0.125, 1e9 - 3},
      {big, -big, 1.0, -0.0, big / 3},
      {std::nextafter(1.0, 2.0), 1.0, std::nextafter(1.0, 0.0), 3.0, 1.0},
  };
  for (const auto &pool : pools)
    for (std::size_t m = 1; m <= 9; ++m)
      for (std::size_t n = 1; n <= 9; ++n) {
        std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
        std::vector<double> x(m), y(n);
        for (double &v : x) v = pool[pick(draw)];
        for (double &v : y) v = pool[pick(draw)];
        for (const bool walsh : {false, true}) {
          std::vector<double> list;
          for (std::size_t i = 0; i < m; ++i)
            if (walsh) {
              for (std::size_t j = i; j < m; ++j) list.push_back((x[i] + x[j]) / 2);
            } else {
              for (double b : y) list.push_back(x[i] - b);
            }
          const auto pairs = walsh ? quibrel::engine::detail::PairValues(x) : quibrel::engine::detail::PairValues(x, y);
          ASSERT_EQ(pairs.size(), static_cast<int64_t>(list.size()));
          std::vector<double> sorted(list);
          std::sort(sorted.begin(), sorted.end());
          for (std::size_t k = 1; k <= sorted.size(); ++k) {
            const double got = pairs.KthSmallest(static_cast<int64_t>(k)), want = sorted[k - 1];
            EXPECT_TRUE(got == want && (want != 0 || !std::signbit(got)))
                << m << " x " << n << ", k " << k << ": " << got << " vs " << want << (walsh ? " walsh" : "");
          }
          const double median = pairs.Median(),
                       want = quibrel::engine::detail::Median(list.data(), list.data() + list.size());
          EXPECT_TRUE(median == want || (std::isnan(median) && std::isnan(want))) << m << " x " << n;  // inf - inf
        }
      }
}

}  // namespace

namespace {

// One-sided exact p-values of group 1 - shift against group 2, every split
// enumerated plainly (no tie can arise: the shifts tried stay off the
// interval's thresholds by far more than rounding).
std::pair<double, double> ShiftedPValues(const std::vector<double> &x, const std::vector<double> &y, double shift) {
  std::vector<double> pooled;
  for (double v : x) pooled.push_back(v - shift);
  pooled.insert(pooled.end(), y.begin(), y.end());
  const int n = static_cast<int>(pooled.size()), n1 = static_cast<int>(x.size());
  const auto difference = [&](int mask) {
    double a = 0, b = 0;
    for (int i = 0; i < n; ++i) (mask >> i & 1 ? a : b) += pooled[i];
    return a / n1 - b / (n - n1);
  };
  const double observed = difference((1 << n1) - 1);
  int greater = 0, less = 0, total = 0;
  for (int mask = 0; mask < (1 << n); ++mask) {
    if (__builtin_popcount(mask) != n1) continue;
    const double d = difference(mask);
    ++total;
    greater += d >= observed - 1e-9;
    less += d <= observed + 1e-9;
  }
  return {static_cast<double>(greater) / total, static_cast<double>(less) / total};
}

TEST(ShiftInterval, InvertsTheExactTestAtBothEnds) {
  const std::vector<double> x{7.1, 9.4, 8.8, 10.2, 9.9, 8.1}, y{6.2, 7.7, 8.0, 6.9, 7.3, 8.5};
  const std::span<const double> groups[] = {x, y};
  for (double level : {0.9, 0.95}) {
    quibrel::engine::Options o;
    o.statistic = "diff";
    o.exact = true;
    o.confLevel = level;
    const auto r = quibrel::engine::RunTest(groups, o);
    ASSERT_TRUE(r.hasConfInt);
    const double tail = (1 - level) / 2, delta = 1e-6;
    EXPECT_GT(ShiftedPValues(x, y, r.confLow + delta).first, tail) << "inside, just above the lower end";
    EXPECT_LE(ShiftedPValues(x, y, r.confLow - delta).first, tail) << "outside, just below it";
    EXPECT_GT(ShiftedPValues(x, y, r.confHigh - delta).second, tail);
    EXPECT_LE(ShiftedPValues(x, y, r.confHigh + delta).second, tail);
    EXPECT_LT(r.confLow, r.estimate);
    EXPECT_GT(r.confHigh, r.estimate);
    // 924 splits: a shift is left out when a one-sided p is at most
    // floor(924 tail) / 924, the chance of which is the level's complement.
    EXPECT_DOUBLE_EQ(r.confLevel, 1 - 2 * std::floor(924 * tail) / 924);
    EXPECT_EQ(r.confLevelAsked, level);
  }
  // Seven splits: every shift keeps p >= 1/7 > 0.025 a side, so only the
  // whole line has the level asked (and it has level 1).
  const std::vector<double> one{7.5}, six{3.1, 4.2, 5.0, 2.2, 6.1, 4.4};
  const std::span<const double> few[] = {one, six};
  quibrel::engine::Options o;
  o.statistic = "diff";
  o.exact = true;
  const auto r = quibrel::engine::RunTest(few, o);
  ASSERT_TRUE(r.hasConfInt);
  EXPECT_EQ(r.confLow, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(r.confHigh, std::numeric_limits<double>::infinity());
  EXPECT_EQ(r.confLevel, 1.0);
}

}  // namespace

namespace {

// A shift mu of group 1 is the test of group 1 - mu: the same splits count,
// and the estimate and interval move by mu.
TEST(Shift, MuTestsGroupOneMinusMu) {
  // x - 1.5 as written: 8.8 - 1.5 ties with y's 7.3 (its double, formed by
  // subtraction, would not).
  const std::vector<double> x{7.1, 9.4, 8.8, 10.2, 9.9, 8.1}, y{6.2, 7.7, 8.0, 6.9, 7.3, 8.5};
  const std::vector<double> shifted{5.6, 7.9, 7.3, 8.7, 8.4, 6.6};
  for (const char *statistic : {"diff", "t", "ranksum", "median"}) {
    quibrel::engine::Options o;
    o.statistic = statistic;
    o.exact = true;
    const std::span<const double> moved[] = {shifted, y};
    const auto expected = quibrel::engine::RunTest(moved, o);
    o.mu = 1.5;
    const std::span<const double> raw[] = {x, y};
    const auto r = quibrel::engine::RunTest(raw, o);
    EXPECT_EQ(r.extreme, expected.extreme) << statistic;
    EXPECT_NEAR(r.observed, expected.observed, 1e-12) << statistic;
    if (std::string(statistic) == "diff") {
      EXPECT_NEAR(r.estimate, expected.estimate + 1.5, 1e-12);
      EXPECT_NEAR(r.confLow, expected.confLow + 1.5, 1e-12);
      EXPECT_NEAR(r.confHigh, expected.confHigh + 1.5, 1e-12);
    }
  }
}

}  // namespace

namespace {

using quibrel::engine::Options;
using quibrel::engine::Result;

Result RunGroups(const std::vector<std::vector<double>> &data, Options o) {
  std::vector<std::span<const double>> groups(data.begin(), data.end());
  return quibrel::engine::RunTest(groups, o);
}

std::vector<std::vector<double>> Times(std::vector<std::vector<double>> data, double multiplier) {
  for (auto &g : data)
    for (double &v : g) v *= multiplier;
  return data;
}

// Multiplying every value by a constant changes no ratio statistic and
// scales diff, median, mean and every estimate by it: at 1e-300 squares
// underflow and at 1e300 they overflow unless the driver keeps them in
// range. By a power of two the data are exactly the unscaled ones and so is
// every bit of the answer; by 1e+-300 each value rounds once (1e-12).
TEST(Scales, EveryStatisticAsForTheUnscaledData) {
  struct Row {
    const char *statistic;
    Design design;
    std::vector<std::vector<double>> groups;
    bool inDataUnits;  // the statistic scales with the data
  };
  // Thirds: data off every decimal grid, so that the run at every scale
  // takes the same path (decimals are run on whole steps, Decimal.h).
  const auto thirds = [](std::vector<double> v) {
    for (double &a : v) a /= 3;
    return v;
  };
  const std::vector<double> x = thirds({1.1, 2.3, 0.7, 3.9, 2.2, 2.3}), y = thirds({3.1, 4.4, 2.9, 5.0, 3.3, 4.1, 2.9}),
                            z = thirds({2.5, 0.7, 1.9});
  const Row rows[] = {
      {"t", Design::kIndependent, {x, y}, false},
      {"welch", Design::kIndependent, {x, y}, false},
      {"diff", Design::kIndependent, {x, y}, true},
      {"median", Design::kIndependent, {x, y}, true},
      {"ranksum", Design::kIndependent, {x, y}, false},
      {"F", Design::kIndependent, {x, y, z}, false},
      {"t", Design::kPaired, {x, thirds({3.1, 4.4, 2.9, 3.0, 3.3, 1.2})}, false},
      {"mean", Design::kPaired, {x, thirds({3.1, 4.4, 2.9, 3.0, 3.3, 1.2})}, true},
      {"t", Design::kOneSample, {thirds({1.1, -2.3, 0.7, 3.9, 2.2, 2.3, -0.4, 1.6})}, false},
      {"signedrank", Design::kOneSample, {thirds({1.1, -2.3, 0.7, 3.9, 2.2, 2.3, -0.4, 1.6})}, false},
  };
  const double powers[] = {std::ldexp(1.0, -1000), std::ldexp(1.0, 1000), std::ldexp(1.0, -1060)};
  for (const Row &row : rows) {
    Options o;
    o.statistic = row.statistic;
    o.design = row.design;
    o.exact = true;
    const Result base = RunGroups(row.groups, o);
    for (double m : {1e-300, 1e300, powers[0], powers[1], powers[2]}) {
      SCOPED_TRACE(testing::Message() << row.statistic << " " << quibrel::engine::Name(row.design) << " x " << m);
      const Result r = RunGroups(Times(row.groups, m), o);
      const bool exact = std::find(std::begin(powers), std::end(powers), m) != std::end(powers);
      // Subnormal data (2^-1060 x 1.1) keep only their leading 14 bits.
      const double relative = m == powers[2] ? 1e-3 : exact ? 0 : 1e-12;
      // Relative to the quantity or to the statistic's own size (the null
      // centre is 0 but for rounding).
      const double size = std::fabs(base.observed * (row.inDataUnits ? m : 1));
      const auto expectScaled = [&](double got, double unscaled, double factor, const char *what) {
        if (m == powers[2] && !row.inDataUnits && std::string(what) == "statistic") return;
        const double want = unscaled * factor;
        if (relative == 0) EXPECT_EQ(got, want) << what;
        else EXPECT_NEAR(got, want, relative * std::max(std::fabs(want), size)) << what;
      };
      if (m != powers[2]) {
        EXPECT_EQ(r.extreme, base.extreme);
        EXPECT_EQ(r.evaluated, base.evaluated);
      }
      expectScaled(r.observed, base.observed, row.inDataUnits ? m : 1, "statistic");
      expectScaled(r.nullCentre, base.nullCentre, row.inDataUnits ? m : 1, "null centre");
      if (m != powers[2]) expectScaled(r.effectSize, base.effectSize, 1, "effect size");
      expectScaled(r.estimate, base.estimate, m, "estimate");
      if (base.hasConfInt) {
        expectScaled(r.confLow, base.confLow, m, "lower end");
        expectScaled(r.confHigh, base.confHigh, m, "upper end");
      }
      for (std::size_t j = 0; j < r.groups.size(); ++j) expectScaled(r.groups[j].mean, base.groups[j].mean, m, "mean");
    }
  }
}

// Two groups at 1e15 with spreads of order 1 (eighths: exact in doubles),
// and a third for eta squared. Exact values from Python's fractions:
//   means 1e15 + 5/8 and 1e15 + 87/56 (nearest doubles 1e15 + 0.625, 1e15 + 1.5);
//   difference of means -13/14;
//   g^2 = (1 - 3 / (4 n - 9))^2 (m1 - m2)^2 / ((SS1 + SS2) / (n - 2)) = 1830400/556549,
//   g = -1.8135156184279450432 (decimal square root, 40 digits);
//   eta squared with 1e15 + {.5, 1, .75, .25, 1.25}: between / total = 2951/5747.
// From the raw values' rounded means g came out -1.939.
TEST(Offsets, EffectSizesAndMeansKeepTheirDigits) {
  const double offset = 1e15;
  std::vector<double> a, b, c;
  for (double v : {0.0, 0.5, 1.0, 1.25, 0.75, 0.25}) a.push_back(offset + v);
  for (double v : {1.5, 2.0, 1.75, 2.25, 1.125, 0.875, 1.375}) b.push_back(offset + v);
  for (double v : {0.5, 1.0, 0.75, 0.25, 1.25}) c.push_back(offset + v);
  for (const char *statistic : {"t", "welch", "diff", "F"}) {
    SCOPED_TRACE(statistic);
    Options o;
    o.statistic = statistic;
    o.exact = true;
    const Result r = RunGroups({a, b}, o);
    EXPECT_NEAR(r.effectSize, -1.8135156184279450432, 4e-16 * 1.82);
    EXPECT_EQ(r.groups[0].mean, offset + 0.625);
    EXPECT_EQ(r.groups[1].mean, offset + 1.5);
    if (r.hasEstimate) {
      EXPECT_NEAR(r.estimate, -13.0 / 14, 4e-16);
    }
  }
  Options o;
  o.resamples = 99;
  const Result r = RunGroups({a, b, c}, o);
  EXPECT_EQ(r.effectSizeName, "eta squared");
  EXPECT_NEAR(r.effectSize, 2951.0 / 5747, 4e-16);
}

// Groups 2e9 apart and a few units wide: F's between-group sum of squares
// is ~1e18 while splits differ by units. Every split enumerated with F as
// an exact rational (Python, fractions.Fraction over all 210 splits): 8 at
// least as large as the observed 239999998536000002402/791.
TEST(FarApartGroups, FCountsOnlySplitsWithFAtLeastAsLarge) {
  Options o;
  o.statistic = "F";
  o.exact = true;
  const std::vector<std::vector<double>> groups{{5, 12},
                                                {2000000001, 2000000004, 2000000000},
                                                {2000000002, 2000000005}};
  const Result r = RunGroups(groups, o);
  EXPECT_EQ(r.evaluated, 210);
  EXPECT_EQ(r.extreme, 8);
  EXPECT_NEAR(r.observed, 239999998536000002402.0 / 791, 1e-12 * r.observed);
}

}  // namespace

namespace {

// Every assignment of n positions to groups of the given sizes, as labels.
template <typename Visit>
void ForEachLabelling(const std::vector<int> &sizes, std::vector<int> &labels, std::vector<int> &left,
                      std::size_t position, Visit &visit) {
  if (position == labels.size()) return visit(labels);
  for (std::size_t j = 0; j < sizes.size(); ++j)
    if (left[j] > 0) {
      --left[j];
      labels[position] = static_cast<int>(j);
      ForEachLabelling(sizes, labels, left, position + 1, visit);
      ++left[j];
    }
}

// Twice the median of integers.
Int TwiceMedian(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  const std::size_t h = v.size() / 2;
  return v.size() % 2 ? Int{2} * v[h] : Int{v[h - 1]} + v[h];
}

// p1 / q1 against p2 / q2 (p >= 0, q > 0) by their continued fractions:
// exact with no products that could overflow.
int CompareQuotients(Int p1, Int q1, Int p2, Int q2) {
  for (int sign = 1;; sign = -sign) {
    const Int a1 = p1 / q1, a2 = p2 / q2;
    if (a1 != a2) return sign * (a1 > a2 ? 1 : -1);
    const Int r1 = p1 % q1, r2 = p2 % q2;
    if (r1 == 0 || r2 == 0) return sign * ((r1 > 0) - (r2 > 0));
    // r1 / q1 against r2 / q2 is q2 / r2 against q1 / r1.
    p1 = q1, q1 = r1, p2 = q2, q2 = r2;
  }
}

// Signed ratios: the sign of d and d^2 / w (w = 0: infinite), as CompareT
// orders them, without its products.
int CompareSignedRatios(const TValue &a, const TValue &b) {
  const auto sign = [](Int v) { return (v > 0) - (v < 0); };
  if (sign(a.d) != sign(b.d)) return sign(a.d) > sign(b.d) ? 1 : -1;
  const int s = sign(a.d);
  if (s == 0) return 0;
  if (a.w == 0 || b.w == 0) return s * ((a.w == 0) - (b.w == 0));
  return s * CompareQuotients(a.d * a.d, a.w, b.d * b.d, b.w);
}

// One random data set: integers k (with ties), as the driver sees them
// (offset + k / 8) * 2^power, the offset and the power exact in doubles.
struct RandomCase {
  std::string statistic;
  Design design = Design::kIndependent;
  Alternative alternative = Alternative::kTwoSided;
  std::vector<std::vector<int64_t>> k;  // sign flips: the differences' (paired: x - y) integers
  double offset = 0, separation = 0;    // group j lies j * separation further
  int power = 0;
};

// The exact count of splits (sign patterns) at least as extreme as the
// observed one, in integer arithmetic on k: the statistics below are
// unchanged by the offset and the power of two, or scaled by a positive
// constant common to every resample.
int64_t EnumeratedExtreme(const RandomCase &c, int64_t *total) {
  const std::string &st = c.statistic;
  int64_t count = 0, seen = 0;
  if (c.design != Design::kIndependent) {
    const std::vector<int64_t> &d = c.k[0];
    const int n = static_cast<int>(d.size());
    // Signed ranks (doubled, so whole) of the non-zero |d|; t and mean
    // increase with sum s_i d_i as sum d_i^2 is fixed.
    std::vector<Int> u(d.begin(), d.end());
    if (st == "signedrank") {
      for (int i = 0; i < n; ++i) {
        if (d[i] == 0) continue;
        int below = 0, equal = 0;
        for (int64_t e : d)
          if (e != 0) below += std::llabs(e) < std::llabs(d[i]), equal += std::llabs(e) == std::llabs(d[i]);
        const Int twiceRank = 2 * below + equal + 1;
        u[i] = d[i] > 0 ? twiceRank : -twiceRank;
      }
    }
    Int observed = 0;
    for (Int v : u) observed += v;
    for (int64_t pattern = 0; pattern < (int64_t{1} << n); ++pattern) {
      Int s = 0;
      for (int i = 0; i < n; ++i) s += (pattern >> i & 1) ? -u[i] : u[i];
      ++seen;
      const Int a = s < 0 ? -s : s, b = observed < 0 ? -observed : observed;
      count += c.alternative == Alternative::kTwoSided  ? a >= b
               : c.alternative == Alternative::kGreater ? s >= observed
                                                        : s <= observed;
    }
    *total = seen;
    return count;
  }
  std::vector<int64_t> pooled;
  std::vector<int> sizes;
  for (std::size_t j = 0; j < c.k.size(); ++j) {
    for (int64_t v : c.k[j])  // the separation in eighths, as the values hold it
      pooled.push_back(v + static_cast<int64_t>(c.separation * 8) * static_cast<int64_t>(j));
    sizes.push_back(static_cast<int>(c.k[j].size()));
  }
  const int n = static_cast<int>(pooled.size()), groups = static_cast<int>(sizes.size());
  if (st == "kruskal") {  // doubled mid-ranks
    std::vector<int64_t> ranks;
    for (int64_t v : pooled) {
      int64_t below = 0, equal = 0;
      for (int64_t e : pooled) below += e < v, equal += e == v;
      ranks.push_back(2 * below + equal + 1);
    }
    pooled = ranks;
  }
  // What orders a labelling: a fraction (num, den) compared by cross
  // products, or for the two-group ratios the TValue form.
  struct Key {
    TValue t;
    Fraction f;
  };
  const auto evaluate = [&](const std::vector<int> &labels) {
    std::vector<Int> sum(groups), squares(groups);
    std::vector<std::vector<int64_t>> members(groups);
    for (int i = 0; i < n; ++i) {
      sum[labels[i]] += pooled[i];
      squares[labels[i]] += Int{pooled[i]} * pooled[i];
      members[labels[i]].push_back(pooled[i]);
    }
    Key key;
    if (groups == 2 && st != "F" && st != "kruskal") {
      const Int n1 = sizes[0], n2 = sizes[1];
      key.t.d = sum[0] * n2 - sum[1] * n1;  // n1 n2 (m1 - m2)
      if (st == "t" || st == "diff") {
        key.t.w = st == "t" ? (squares[0] * n1 - sum[0] * sum[0]) * n2 + (squares[1] * n2 - sum[1] * sum[1]) * n1 : 1;
      } else if (st == "welch") {  // n1^2 (n1 - 1) n2^2 (n2 - 1) (s1^2 / n1 + s2^2 / n2)
        key.t.w = (squares[0] * n1 - sum[0] * sum[0]) * n2 * n2 * (n2 - 1) +
                  (squares[1] * n2 - sum[1] * sum[1]) * n1 * n1 * (n1 - 1);
      } else {  // median: the doubled difference, compared as a value
        key.t.d = TwiceMedian(members[0]) - TwiceMedian(members[1]);
        key.t.w = 1;
      }
      return key;
    }
    // F = (B / (k - 1)) / (W / (n - k)) and H proportional to B: B and W
    // times the product P of the sizes (and n), whole.
    Int p = 1, all = 0, allSquares = 0;
    for (int j = 0; j < groups; ++j) p *= sizes[j], all += sum[j], allSquares += squares[j];
    Int within = 0, between = 0;  // times P; between also times n
    for (int j = 0; j < groups; ++j) {
      within += (p / sizes[j]) * (squares[j] * sizes[j] - sum[j] * sum[j]);
      between += (p / sizes[j]) * sum[j] * sum[j] * n;
    }
    between -= all * all * p;
    key.f = st == "kruskal" ? Fraction{between, 1} : Fraction{between * (n - groups), within * n * (groups - 1)};
    return key;
  };
  std::vector<int> labels(static_cast<std::size_t>(n)), left(sizes), first;
  for (int j = 0; j < groups; ++j)
    for (int i = 0; i < sizes[j]; ++i) first.push_back(j);
  const Key observed = evaluate(first);
  const bool ratio = groups == 2 && st != "F" && st != "kruskal";
  auto visit = [&](const std::vector<int> &l) {
    const Key key = evaluate(l);
    ++seen;
    if (!ratio) {  // F or H: non-negative, infinite when W = 0
      const Fraction &a = key.f, &b = observed.f;
      count += a.den == 0 || b.den == 0 ? (a.den == 0 || b.den != 0)
                                        : CompareQuotients(a.num, a.den, b.num, b.den) >= 0;
      return;
    }
    const auto flip = [](TValue v) { return TValue{v.d < 0 ? -v.d : v.d, v.w}; };
    const int cmp = c.alternative == Alternative::kTwoSided ? CompareSignedRatios(flip(key.t), flip(observed.t))
                                                            : CompareSignedRatios(key.t, observed.t);
    count += c.alternative == Alternative::kLess ? cmp <= 0 : cmp >= 0;
  };
  ForEachLabelling(sizes, labels, left, 0, visit);
  *total = seen;
  return count;
}

// Small random data sets: ties, offsets up to 1e14, groups 1e9 apart,
// powers of two from subnormal to 2^1000, unequal groups; the driver's
// exact count against the enumeration above.
TEST(RandomData, ExactCountsAgreeWithIntegerEnumeration) {
  std::mt19937 random(20261216);
  const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  const char *twoGroups[] = {"t", "diff", "welch", "median", "F", "kruskal"};
  const char *kGroups[] = {"F", "kruskal"};
  const char *signFlips[] = {"t", "mean", "signedrank"};
  const double offsets[] = {0, 1e6, 1e12, 1e14};
  const int powers[] = {0, -1000, 1000, -1060, 960};
  for (int round = 0; round < 400; ++round) {
    RandomCase c;
    const int shape = pick(0, 2);
    const int spread = pick(2, 12);  // few levels: many ties
    if (shape == 2) {
      c.design = pick(0, 1) ? Design::kPaired : Design::kOneSample;
      c.statistic = signFlips[pick(0, 2)];
      c.k.assign(1, {});
      const int n = pick(3, 11);
      for (int i = 0; i < n; ++i) c.k[0].push_back(pick(-spread, spread));
      if (std::all_of(c.k[0].begin(), c.k[0].end(), [](int64_t v) { return v == 0; })) c.k[0][0] = 1;
    } else {
      const int groups = shape == 0 ? 2 : 3;
      c.statistic = shape == 0 ? twoGroups[pick(0, 5)] : kGroups[pick(0, 1)];
      for (int j = 0; j < groups; ++j) {
        c.k.emplace_back();
        const int size = pick(2, groups == 2 ? 7 : 4);
        for (int i = 0; i < size; ++i) c.k[j].push_back(pick(-spread, spread));
      }
      c.separation = pick(0, 3) == 0 ? 1e9 : 0;
    }
    if (c.statistic != "F" && c.statistic != "kruskal" && c.design == Design::kIndependent)
      c.alternative = static_cast<Alternative>(pick(0, 2));
    if (c.design != Design::kOneSample) c.offset = offsets[pick(0, 3)];
    c.power = powers[pick(0, 4)];
    if (c.power == 1000 && c.offset + c.separation > 1e6) c.power = 960;  // below 2^1024
    // The driver's data: (offset + j * separation + k / 8) * 2^power, exact.
    std::vector<std::vector<double>> data;
    const auto value = [&](double base, int64_t k) { return std::ldexp(base + static_cast<double>(k) / 8, c.power); };
    if (c.design == Design::kIndependent) {
      for (std::size_t j = 0; j < c.k.size(); ++j) {
        data.emplace_back();
        for (int64_t k : c.k[j]) data.back().push_back(value(c.offset + c.separation * static_cast<double>(j), k));
      }
    } else if (c.design == Design::kPaired) {  // y at the offset plus a few eighths, x = y + d
      data.assign(2, {});
      for (int64_t d : c.k[0]) {
        const int64_t y = pick(-spread, spread);
        data[0].push_back(value(c.offset, y + d));
        data[1].push_back(value(c.offset, y));
      }
    } else {
      data.assign(1, {});
      for (int64_t d : c.k[0]) data[0].push_back(value(0, d));
    }
    std::vector<int64_t> pooled;
    for (const auto &g : c.k) pooled.insert(pooled.end(), g.begin(), g.end());
    if (c.design == Design::kIndependent && c.separation == 0 &&
        std::all_of(pooled.begin(), pooled.end(), [&](int64_t v) { return v == pooled[0]; }))
      continue;  // undefined for most statistics
    SCOPED_TRACE(testing::Message() << "round " << round << ": " << c.statistic << " "
                                    << quibrel::engine::Name(c.design) << " " << quibrel::engine::Name(c.alternative)
                                    << ", offset " << c.offset << ", separation " << c.separation << ", 2^" << c.power);
    if (c.statistic == "welch" && std::any_of(c.k.begin(), c.k.end(), [](const auto &g) {
          return std::all_of(g.begin(), g.end(), [&](int64_t v) { return v == g[0]; });
        }))
      continue;  // a constant group: Welch's value is undefined for some splits
    Options o;
    o.design = c.design;
    o.statistic = c.statistic;
    o.alternative = c.alternative;
    o.exact = true;
    int64_t total = 0;
    const int64_t expected = EnumeratedExtreme(c, &total);
    const Result r = RunGroups(data, o);
    EXPECT_EQ(r.evaluated, total);
    EXPECT_EQ(r.extreme, expected);
  }
}

}  // namespace

namespace {

// One-sided exact sign-flip p-values of the differences less a location m,
// every sign pattern enumerated plainly.
std::pair<double, double> SignFlipPValues(const std::vector<double> &d, double m) {
  const int n = static_cast<int>(d.size());
  double observed = 0;
  for (double v : d) observed += v - m;
  int greater = 0, less = 0;
  for (int mask = 0; mask < (1 << n); ++mask) {
    double s = 0;
    for (int i = 0; i < n; ++i) s += (mask >> i & 1 ? -1 : 1) * (d[i] - m);
    greater += s >= observed - 1e-9;
    less += s <= observed + 1e-9;
  }
  return {greater / static_cast<double>(1 << n), less / static_cast<double>(1 << n)};
}

// The interval for a paired or one-sample mean inverts the sign-flip test:
// just inside each end the one-sided p passes the tail level, just outside
// it does not; t and mean give the same interval, and mu only moves the test.
TEST(SignFlipInterval, InvertsTheExactTestAtBothEnds) {
  const std::vector<double> x{3.1, 1.2, 4.4, 2.0, 5.5, 0.9, 3.7, 2.8, 4.9, -0.6}, y(x.size(), 0.5);
  for (double level : {0.9, 0.95}) {
    quibrel::engine::Options o;
    o.design = Design::kPaired;
    o.statistic = "mean";
    o.exact = true;
    o.confLevel = level;
    const std::span<const double> groups[] = {x, y};
    const auto r = quibrel::engine::RunTest(groups, o);
    ASSERT_TRUE(r.hasConfInt);
    std::vector<double> d;
    for (std::size_t i = 0; i < x.size(); ++i) d.push_back(x[i] - y[i]);
    const double tail = (1 - level) / 2, delta = 1e-6;
    EXPECT_GT(SignFlipPValues(d, r.confLow + delta).first, tail);
    EXPECT_LE(SignFlipPValues(d, r.confLow - delta).first, tail);
    EXPECT_GT(SignFlipPValues(d, r.confHigh - delta).second, tail);
    EXPECT_LE(SignFlipPValues(d, r.confHigh + delta).second, tail);
    EXPECT_DOUBLE_EQ(r.confLevel, 1 - 2 * std::floor(1024 * tail) / 1024);
    o.statistic = "t";
    o.mu = 1.25;
    const auto t = quibrel::engine::RunTest(groups, o);
    EXPECT_NEAR(t.confLow, r.confLow, 1e-12);
    EXPECT_NEAR(t.confHigh, r.confHigh, 1e-12);
  }
}

// Each statistic's effect size against its definition, computed here a
// different way: the rank-biserial correlation by counting pairs, epsilon
// squared from H written out, d_z from the differences, the matched-pairs
// form from signed ranks; none for medians.
TEST(EffectSizes, BelongWithTheirStatistic) {
  const std::vector<double> x{1.1, 2.5, 2.5, 3.0, 4.2}, y{0.7, 2.5, 1.9, 0.2, 3.0, 1.4}, z{2.2, 3.3, 5.1, 4.0};
  const auto run = [](std::vector<std::span<const double>> groups, Design design, const char *statistic) {
    quibrel::engine::Options o;
    o.design = design;
    o.statistic = statistic;
    o.exact = true;
    return quibrel::engine::RunTest(groups, o);
  };
  // P(X > Y) - P(X < Y) over the 30 pairs.
  double wins = 0;
  for (double a : x)
    for (double b : y) wins += (a > b) - (a < b);
  auto r = run({x, y}, Design::kIndependent, "ranksum");
  EXPECT_EQ(r.effectSizeName, "rank-biserial correlation");
  EXPECT_DOUBLE_EQ(r.effectSize, wins / 30);
  // H with mid-ranks and the tie correction, over n - 1.
  std::vector<double> pooled(x);
  pooled.insert(pooled.end(), y.begin(), y.end());
  pooled.insert(pooled.end(), z.begin(), z.end());
  const auto rank = [&](double v) {
    double below = 0, equal = 0;
    for (double w : pooled) below += w < v, equal += w == v;
    return below + (equal + 1) / 2;
  };
  const double n = static_cast<double>(pooled.size());
  double h = 0, ties = 0;
  for (const auto &g : {x, y, z}) {
    double sum = 0;
    for (double v : g) sum += rank(v);
    h += sum * sum / static_cast<double>(g.size());
  }
  h = 12 / (n * (n + 1)) * h - 3 * (n + 1);
  for (double v : pooled) {
    double equal = 0;
    for (double w : pooled) equal += w == v;
    ties += (equal * equal * equal - equal) / equal;  // once per member of each run of ties
  }
  h /= 1 - ties / (n * n * n - n);
  r = run({x, y, z}, Design::kIndependent, "kruskal");
  EXPECT_EQ(r.effectSizeName, "epsilon squared");
  EXPECT_NEAR(r.effectSize, h / (n - 1), 1e-12);
  // d_z of x - y over five pairs.
  std::vector<double> d;
  for (std::size_t i = 0; i < x.size(); ++i) d.push_back(x[i] - y[i]);
  const double mean = std::accumulate(d.begin(), d.end(), 0.0) / 5;
  double squares = 0;
  for (double v : d) squares += (v - mean) * (v - mean);
  const std::vector<double> y5(y.begin(), y.begin() + 5);
  for (const char *statistic : {"t", "mean"}) {
    r = run({x, y5}, Design::kPaired, statistic);
    EXPECT_EQ(r.effectSizeName, "Cohen's d_z");
    EXPECT_NEAR(r.effectSize, mean / std::sqrt(squares / 4), 1e-12);
  }
  const std::vector<double> signs{1.0, -2.0, 3.5, -0.5, 2.0, 2.0};
  r = run({signs}, Design::kOneSample, "signedrank");
  EXPECT_EQ(r.effectSizeName, "matched-pairs rank-biserial");
  // |d| ranks: 0.5 -> 1, 1 -> 2, 2 -> 4 (three tied at 3, 4, 5), 3.5 -> 6. T+ = 2 + 6 + 4 + 4
  // (1, 3.5, 2, 2), T- = 4 + 1 (-2, -0.5), of 21 in all.
  EXPECT_DOUBLE_EQ(r.effectSize, (16.0 - 5.0) / 21.0);
  r = run({x, y}, Design::kIndependent, "median");
  EXPECT_FALSE(r.hasEffectSize);
}

}  // namespace

namespace {

// The splits a side of an inverted test may leave out, floor(tail * total),
// in exact arithmetic: where (1 - level) / 2 * total is a whole number that
// doubles land a hair below it counts in full, and where it truly falls
// short of one (a level of 1e-9 over 4 sign patterns: 1.999999998) it does
// not, so an interval never reports less than the level asked.
TEST(ShiftInterval, ExcludedIsTheTailCountedInExactArithmetic) {
  struct Case {
    double level;
    int64_t total;
    Alternative alternative;
    int64_t excluded;  // by hand, in rationals
  };
  const Case cases[] = {{0.9, 100, Alternative::kTwoSided, 5},
                        {0.95, 400, Alternative::kTwoSided, 10},
                        {0.9, 10, Alternative::kGreater, 1},
                        {1e-9, 4, Alternative::kTwoSided, 1},
                        {0.999999, 1000000, Alternative::kLess, 1},
                        {0.99, 1000, Alternative::kTwoSided, 5},
                        {0.8, 7, Alternative::kTwoSided, 0},
                        // 3160265160943.8: a relative nudge of 1e-12 would lift it by 3
                        {0.95, 126410606437752, Alternative::kTwoSided, 3160265160943}};
  for (const Case &c : cases) {
    const quibrel::engine::detail::ShiftRule rule{c.alternative, c.level, 0, c.total};
    EXPECT_EQ(rule.Excluded(), c.excluded) << c.level << " of " << c.total;
  }
}

// The level an exact interval reports is its coverage, 1 - sides K / total
// with K = floor(total (1 - level) / sides) splits left out a side (formed
// here in integers, the level in thousandths), and never below the level
// asked: neither on 924 enumerated splits nor on 1.3e14 counted ones, where
// one split more a side would show at the 14th digit.
TEST(ShiftInterval, ReportsItsCoverageNeverBelowTheLevelAsked) {
  const std::vector<double> x6{7.1, 9.4, 8.8, 10.2, 9.9, 8.1}, y6{6.2, 7.7, 8.0, 6.9, 7.3, 8.5};
  const std::vector<double> x25{12, 15, 9,  14, 11, 15, 13, 10, 16, 12, 14, 13, 11,
                                17, 12, 15, 10, 13, 14, 16, 11, 12, 15, 13, 14};
  const std::vector<double> y25{10, 11, 9, 12, 8,  13, 10, 11, 9,  12, 14, 10, 8,
                                11, 13, 9, 12, 10, 11, 7,  12, 10, 9,  13, 11};
  const struct Case {
    const std::vector<double> *x, *y;
    Int total;  // C(12, 6), C(50, 25)
  } cases[] = {{&x6, &y6, 924}, {&x25, &y25, Int{126410606437752}}};
  for (const Case &c : cases)
    for (const int perMille : {800, 900, 950, 990})
      for (const auto alternative : {quibrel::engine::Alternative::kTwoSided, quibrel::engine::Alternative::kGreater}) {
        const int sides = alternative == quibrel::engine::Alternative::kTwoSided ? 2 : 1;
        SCOPED_TRACE(testing::Message() << static_cast<double>(c.total) << " splits, " << perMille << " per mille, "
                                        << sides << " sides");
        quibrel::engine::Options o;
        o.statistic = "diff";
        o.exact = true;
        o.alternative = alternative;
        o.confLevel = perMille / 1000.0;
        const std::span<const double> groups[] = {*c.x, *c.y};
        const auto r = quibrel::engine::RunTest(groups, o);
        ASSERT_TRUE(r.hasConfInt) << r.estimateNote;
        const Int k = c.total * (1000 - perMille) / (1000 * sides);
        const double coverage = 1 - static_cast<double>(sides * k) / static_cast<double>(c.total);
        EXPECT_GE(r.confLevel, o.confLevel);
        EXPECT_NEAR(r.confLevel, coverage, 1e-15);
      }
}

}  // namespace
