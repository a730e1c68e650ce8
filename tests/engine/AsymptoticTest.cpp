// The asymptotic p-values against the moments of the permutation
// distribution found by enumerating it here, in integers (values in whole
// tenths, mid-ranks doubled): z = (t - mean) / sd of the key over every
// relabelling, p from the normal tails. k groups and the published cases
// against the values R and coin print for R's own data sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "Driver.h"
#include "Screen.h"
#include "Strata.h"

namespace {

using namespace quibrel::engine;

// The exact mean and variance of a key over every relabelling, each
// relabelling's key handed to Add.
struct Moments {
  long double count = 0, sum = 0, squares = 0;
  void Add(long double key) { count += 1, sum += key, squares += key * key; }
  long double Mean() const { return sum / count; }
  long double Sd() const { return std::sqrt(squares / count - Mean() * Mean()); }
};

double NormalP(double z, Alternative a) {
  const double upper = std::erfc(z / std::sqrt(2.0)) / 2, lower = std::erfc(-z / std::sqrt(2.0)) / 2;
  return a == Alternative::kGreater ? upper
         : a == Alternative::kLess  ? lower
                                    : std::min(1.0, 2 * std::min(upper, lower));
}

// Mid-ranks doubled (whole numbers), 1-based, by counting: no sort shared with the engine.
std::vector<int64_t> DoubledRanks(const std::vector<int64_t> &v) {
  std::vector<int64_t> r;
  for (int64_t x : v) {
    int64_t below = 0, equal = 0;
    for (int64_t y : v) below += y < x, equal += y == x;
    r.push_back(2 * below + equal + 1);
  }
  return r;
}

std::vector<double> Tenths(const std::vector<int64_t> &v, double offset = 0) {
  std::vector<double> out;
  for (int64_t x : v) out.push_back(offset + static_cast<double>(x) / 10);
  return out;
}

// Every choice of n1 of the pooled scores: group 1's sum.
Moments SplitMoments(const std::vector<long double> &scores, int64_t n1) {
  Moments m;
  const auto n = static_cast<int>(scores.size());
  for (uint32_t mask = 0; mask < (1u << n); ++mask) {
    if (std::popcount(mask) != n1) continue;
    long double sum = 0;
    for (int i = 0; i < n; ++i)
      if (mask >> i & 1) sum += scores[static_cast<std::size_t>(i)];
    m.Add(sum);
  }
  return m;
}

struct TwoGroupCase {
  const char *statistic;
  std::vector<int64_t> x, y;  // tenths
  double offset;
  Alternative alternative;
};

TEST(Asymptotic, TwoGroupSumsMatchTheEnumeratedMoments) {
  const std::vector<TwoGroupCase> cases = {
      {"t", {23, 31, 31, 18, 40, 29}, {19, 22, 31, 20, 28, 33, 12}, 0, Alternative::kTwoSided},
      {"diff", {23, 31, 31, 18, 40, 29}, {19, 22, 31, 20, 28, 33, 12}, 1e9, Alternative::kGreater},
      {"t", {5, 5, 5, 6}, {1, 2, 2, 9, 9}, -3e12, Alternative::kLess},
      {"ranksum", {23, 31, 31, 18, 40, 29}, {19, 22, 31, 20, 28, 33, 12}, 0, Alternative::kTwoSided},
      {"ranksum", {7, 7, 7, 3}, {7, 3, 3, 1, 9, 9}, 1e6, Alternative::kLess},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.statistic << " offset " << c.offset);
    // The tenths as written, whatever offset their doubles carry: z does
    // not move with the offset or the unit, so whole tenths serve.
    const std::vector<double> x = Tenths(c.x, c.offset), y = Tenths(c.y, c.offset);
    std::vector<int64_t> pooled(c.x);
    pooled.insert(pooled.end(), c.y.begin(), c.y.end());
    std::vector<long double> scores;
    if (std::string(c.statistic) == "ranksum") {
      for (int64_t r : DoubledRanks(pooled)) scores.push_back(static_cast<long double>(r));
    } else {
      for (int64_t v : pooled) scores.push_back(static_cast<long double>(v));
    }
    const Moments m = SplitMoments(scores, static_cast<int64_t>(c.x.size()));
    const long double observed = std::accumulate(scores.begin(), scores.begin() + static_cast<long>(c.x.size()), 0.0L);
    const double z = static_cast<double>((observed - m.Mean()) / m.Sd());

    const std::span<const double> groups[] = {x, y};
    Options o;
    o.statistic = c.statistic;
    o.alternative = c.alternative;
    o.asymptotic = true;
    const Result r = RunTest(groups, o);
    EXPECT_TRUE(r.asymptotic);
    EXPECT_EQ(r.degreesOfFreedom, 0);
    EXPECT_EQ(r.evaluated, 0);
    EXPECT_NEAR(r.approximate, z, 1e-9 * std::max(1.0, std::fabs(z)));
    EXPECT_NEAR(r.pvalue, NormalP(z, c.alternative), 1e-9 * NormalP(z, c.alternative));
  }
}

struct SignCase {
  const char *statistic;
  std::vector<int64_t> d;  // differences in tenths
  ZeroMethod zeros;
  Alternative alternative;
};

TEST(Asymptotic, SignFlipsMatchTheEnumeratedMoments) {
  const std::vector<SignCase> cases = {
      {"t", {12, -4, 13, 13, 0, 10, 18, -8, 46, 14}, ZeroMethod::kWilcoxon, Alternative::kTwoSided},
      {"mean", {12, -4, 13, 13, 0, 10, 18, -8, 46, 14}, ZeroMethod::kWilcoxon, Alternative::kGreater},
      {"signedrank", {12, -4, 13, 13, 0, 10, 18, -8, 46, 14}, ZeroMethod::kWilcoxon, Alternative::kTwoSided},
      {"signedrank", {12, -4, 13, 13, 0, 0, 18, -13, 4, 14}, ZeroMethod::kPratt, Alternative::kLess},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.statistic << " pratt " << (c.zeros == ZeroMethod::kPratt));
    // Scores: the differences, or signed doubled mid-ranks of |d| (zeros
    // ranked with the rest under Pratt, left out under Wilcoxon; no sign either way).
    std::vector<int64_t> u;
    if (std::string(c.statistic) == "signedrank") {
      std::vector<int64_t> magnitudes, kept;
      for (int64_t v : c.d)
        if (v != 0 || c.zeros == ZeroMethod::kPratt) magnitudes.push_back(std::llabs(v)), kept.push_back(v);
      const std::vector<int64_t> r = DoubledRanks(magnitudes);
      for (std::size_t i = 0; i < kept.size(); ++i) u.push_back(kept[i] > 0 ? r[i] : kept[i] < 0 ? -r[i] : 0);
    } else {
      u = c.d;
    }
    Moments m;
    const auto n = static_cast<int>(u.size());
    for (uint32_t mask = 0; mask < (1u << n); ++mask) {
      int64_t sum = 0;
      for (int i = 0; i < n; ++i)
        sum += (mask >> i & 1) ? -u[static_cast<std::size_t>(i)] : u[static_cast<std::size_t>(i)];
      m.Add(static_cast<long double>(sum));
    }
    const long double observed = std::accumulate(u.begin(), u.end(), 0.0L);
    const double z = static_cast<double>((observed - m.Mean()) / m.Sd());

    const std::vector<double> d = Tenths(c.d);
    const std::span<const double> groups[] = {d};
    Options o;
    o.design = Design::kOneSample;
    o.statistic = c.statistic;
    o.zeroMethod = c.zeros;
    o.alternative = c.alternative;
    o.asymptotic = true;
    const Result r = RunTest(groups, o);
    EXPECT_NEAR(r.approximate, z, 1e-9 * std::max(1.0, std::fabs(z)));
    EXPECT_NEAR(r.pvalue, NormalP(z, c.alternative), 1e-9 * NormalP(z, c.alternative));
  }
}

TEST(Asymptotic, AssociationMatchesTheEnumeratedMoments) {
  // Ties in both variables (kendall's variance has a term for each).
  const std::vector<int64_t> x = {12, 15, 15, 20, 22, 22, 22}, y = {31, 30, 35, 35, 40, 33, 40};
  for (const char *statistic : {"pearson", "spearman", "kendall"}) {
    SCOPED_TRACE(statistic);
    const std::string name = statistic;
    const std::vector<int64_t> sx = name == "spearman" ? DoubledRanks(x) : x;
    const std::vector<int64_t> sy = name == "spearman" ? DoubledRanks(y) : y;
    // The key: sum x y (pearson, spearman) or concordant less discordant pairs.
    const auto key = [&](const std::vector<int64_t> &py) {
      long double k = 0;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (name != "kendall") {
          k += static_cast<long double>(sx[i] * py[i]);
          continue;
        }
        for (std::size_t j = i + 1; j < x.size(); ++j) {
          const int64_t a = (x[i] > x[j]) - (x[i] < x[j]), b = (py[i] > py[j]) - (py[i] < py[j]);
          k += static_cast<long double>(a * b);
        }
      }
      return k;
    };
    Moments m;
    std::vector<int64_t> order(sy);
    std::sort(order.begin(), order.end());
    // Every order of y: a multiset's permutations, each weighted by how many
    // orders of the positions give it, which is the same for all.
    do m.Add(key(order));
    while (std::next_permutation(order.begin(), order.end()));
    const double z = static_cast<double>((key(sy) - m.Mean()) / m.Sd());

    const std::vector<double> dx = Tenths(x), dy = Tenths(y);
    const std::span<const double> groups[] = {dx, dy};
    Options o;
    o.design = Design::kAssociation;
    o.statistic = statistic;
    o.asymptotic = true;
    const Result r = RunTest(groups, o);
    EXPECT_NEAR(r.approximate, z, 1e-9 * std::fabs(z));
    EXPECT_NEAR(r.pvalue, NormalP(z, Alternative::kTwoSided), 1e-9 * r.pvalue);
  }
}

// R's PlantGrowth and sleep data, with what R 4.2 and coin 1.4 print for
// them: kruskal.test(weight ~ group, PlantGrowth); coin's oneway_test(weight ~
// group, PlantGrowth) and oneway_test(extra ~ group, sleep) (asymptotic, the
// default); wilcox.test(x, y, exact = FALSE, correct = FALSE); and
// wilcoxsign_test(x ~ y, zero.method = "Pratt") on sleep's two drugs.
TEST(Asymptotic, PublishedValues) {
  const std::vector<double> ctrl = {4.17, 5.58, 5.18, 6.11, 4.50, 4.61, 5.17, 4.53, 5.33, 5.14},
                            trt1 = {4.81, 4.17, 4.41, 3.59, 5.87, 3.83, 6.03, 4.89, 4.32, 4.69},
                            trt2 = {6.31, 5.12, 5.54, 5.50, 5.37, 5.29, 4.92, 6.15, 5.80, 5.26},
                            drug1 = {0.7, -1.6, -0.2, -1.2, -0.1, 3.4, 3.7, 0.8, 0.0, 2.0},
                            drug2 = {1.9, 0.8, 1.1, 0.1, -0.1, 4.4, 5.5, 1.6, 4.6, 3.4};
  struct Case {
    Design design;
    const char *statistic;
    std::vector<std::vector<double>> groups;
    double statisticValue, pvalue;
    int64_t df;
  };
  const std::vector<Case> cases = {
      {Design::kIndependent, "kruskal", {ctrl, trt1, trt2}, 7.988228749443715, 0.018423755731472, 2},
      {Design::kIndependent, "F", {ctrl, trt1, trt2}, 7.660300608131466, 0.021706352831566, 2},
      {Design::kIndependent, "t", {drug1, drug2}, -1.750807, 0.07997921, 0},
      {Design::kIndependent, "ranksum", {drug1, drug2}, std::nan(""), 0.06372225015502522, 0},
      {Design::kPaired, "signedrank", {drug1, drug2}, -2.757471774416092, 0.00582502419946152, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.statistic);
    std::vector<std::span<const double>> groups(c.groups.begin(), c.groups.end());
    Options o;
    o.design = c.design;
    o.statistic = c.statistic;
    o.zeroMethod = ZeroMethod::kPratt;
    o.asymptotic = true;
    const Result r = RunTest(groups, o);
    EXPECT_EQ(r.degreesOfFreedom, c.df);
    if (!std::isnan(c.statisticValue)) {
      EXPECT_NEAR(r.approximate, c.statisticValue, 1e-6 * std::fabs(c.statisticValue));
    }
    EXPECT_NEAR(r.pvalue, c.pvalue, 1e-6 * c.pvalue);
  }
}

// Within blocks the reported z is already standardised by the permutation
// moments: its p is the normal one, and one block gives the plain test's.
TEST(Asymptotic, WithinBlocks) {
  const std::vector<double> x = {2.3, 3.1, 3.1, 1.8, 4.0, 2.9, 3.5}, y = {1.9, 2.2, 3.1, 2.0, 2.8, 3.3, 1.2, 2.6, 2.2};
  const std::vector<int32_t> bx = {1, 1, 1, 2, 2, 3, 3}, by = {1, 1, 1, 2, 2, 3, 3, 4, 4};
  const std::span<const double> groups[] = {x, y};
  Options o;
  o.statistic = "ranksum";
  o.asymptotic = true;
  const std::span<const int32_t> blocks[] = {bx, by};
  const Result r = RunBlocked(groups, blocks, o);
  Options mc = o;
  mc.asymptotic = false;
  EXPECT_EQ(r.observed, RunBlocked(groups, blocks, mc).observed);
  EXPECT_DOUBLE_EQ(r.pvalue, NormalP(r.observed, Alternative::kTwoSided));
  const std::vector<int32_t> one(x.size(), 7), oneY(y.size(), 7);
  const std::span<const int32_t> single[] = {one, oneY};
  EXPECT_EQ(RunBlocked(groups, single, o).pvalue, RunTest(groups, o).pvalue);
}

TEST(Asymptotic, Refusals) {
  const std::vector<double> x = {2.3, 3.1, 1.8, 4.0}, y = {1.9, 2.2, 3.3, 1.2};
  const std::span<const double> groups[] = {x, y};
  const auto refused = [&](Options o, const std::string &says) {
    o.asymptotic = true;
    try {
      RunTest(groups, o);
      ADD_FAILURE() << "not refused: " << says;
    } catch (const OptionError &e) {
      EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
    }
  };
  Options o;
  o.exact = true;
  refused(o, "exact and asymptotic exclude each other");
  o.exact = false;
  for (const char *statistic : {"welch", "median"}) {
    o.statistic = statistic;
    refused(o, "has no permutation moments");
  }
  // Constant data: no variance to standardise by.
  const std::vector<double> flat = {2, 2, 2};
  const std::span<const double> same[] = {flat, flat};
  Options ranks;
  ranks.statistic = "ranksum";
  ranks.asymptotic = true;
  EXPECT_THROW(RunTest(same, ranks), TestError);
}

// A screen's raw p-values are each variable's own asymptotic p; BH and BY
// step up from them; the adjustments built from resampled maxima are refused.
TEST(Asymptotic, Screen) {
  const int64_t subjects = 9;
  const std::vector<int32_t> labels = {0, 0, 0, 0, 1, 1, 1, 1, 1};
  std::vector<double> values = {2.3, 3.1, 3.1, 1.8, 1.9, 2.2, 3.1, 2.0, 2.8,   // v1
                                5.0, 6.0, 7.5, 8.0, 1.0, 2.0, 2.5, 3.0, 1.5,   // v2
                                1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0,   // constant
                                0.4, 0.2, 0.9, 0.1, 0.5, 0.3, 0.8, 0.6, 0.7};  // v4
  ScreenData data;
  data.values = values;
  data.subjects = subjects;
  data.groups = labels;
  ScreenOptions so;
  so.test.statistic = "ranksum";
  so.test.asymptotic = true;
  so.adjustments = ParseAdjustments("default", true);
  ASSERT_EQ(so.adjustments, (std::vector{Adjustment::kBH, Adjustment::kBY}));
  const ScreenResult s = RunScreen(data, so);
  EXPECT_TRUE(s.asymptotic);
  std::vector<double> raw;
  for (int v : {0, 1, 3}) {
    std::vector<double> a(values.begin() + v * subjects, values.begin() + v * subjects + 4),
        b(values.begin() + v * subjects + 4, values.begin() + (v + 1) * subjects);
    const std::span<const double> g[] = {a, b};
    const Result r = RunTest(g, so.test);
    EXPECT_EQ(s.variables[static_cast<std::size_t>(v)].pvalue, r.pvalue) << v;
    raw.push_back(r.pvalue);
  }
  EXPECT_TRUE(std::isnan(s.variables[2].pvalue));
  EXPECT_FALSE(s.variables[2].note.empty());
  // BH over the three defined p-values, by hand: m p_(i) / i, made monotone from the largest.
  std::vector<double> sorted(raw);
  std::sort(sorted.begin(), sorted.end());
  const double m = 3;
  std::vector<double> bh(3);
  bh[2] = std::min(1.0, sorted[2]);
  bh[1] = std::min(bh[2], sorted[1] * m / 2);
  bh[0] = std::min(bh[1], sorted[0] * m);
  for (int i = 0; i < 3; ++i) {
    const int v = std::vector{0, 1, 3}[static_cast<std::size_t>(i)];
    const auto rank = static_cast<std::size_t>(
        std::find(sorted.begin(), sorted.end(), raw[static_cast<std::size_t>(i)]) - sorted.begin());
    EXPECT_DOUBLE_EQ(s.variables[static_cast<std::size_t>(v)].adjusted[static_cast<std::size_t>(Adjustment::kBH)],
                     bh[rank]);
  }
  so.adjustments = {Adjustment::kMaxTStepDown};
  EXPECT_THROW(RunScreen(data, so), OptionError);
}

}  // namespace
