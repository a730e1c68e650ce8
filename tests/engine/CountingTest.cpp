// Exact tests counted rather than enumerated. Below the exact cap the counts
// must be the enumeration's, split for split; beyond it the p-values are set
// against distributions counted here in 128-bit integers by other routes:
// the Mann-Whitney U recursion on the two sizes, the signed-rank recursion
// on the number of ranks, and for decimal data a table over the distinct
// values and their multiplicities.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Driver.h"
#include "Prepared.h"

namespace {

namespace engine = quibrel::engine;
using engine::Alternative;
using engine::Design;
using engine::Options;
using engine::TwoSided;
__extension__ using Int = __int128;

engine::Result RunOn(const std::vector<std::vector<double>> &data, const Options &o) {
  std::vector<std::span<const double>> groups(data.begin(), data.end());
  return engine::RunTest(groups, o);
}

engine::detail::SumTails Count(const std::vector<std::vector<double>> &data, const Options &o) {
  std::vector<std::span<const double>> groups(data.begin(), data.end());
  return engine::detail::CountExact(engine::detail::Prepare(groups, o), nullptr);
}

// Group sums counted both ways: over every sum, and over how many copies of
// each distinct score group 1 takes.
engine::detail::SumTails CountBy(const std::vector<int64_t> &scores, int64_t n1, bool byLevels) {
  engine::detail::CountingWork plan;
  plan.byLevels = byLevels;
  return engine::detail::GroupSumTails(scores, n1, plan, engine::detail::kAllTails, nullptr);
}

struct BelowCap {
  const char *name;
  Design design;
  const char *statistic;
  std::vector<std::vector<double>> data;
  double mu = 0;
  engine::ZeroMethod zeros = engine::ZeroMethod::kWilcoxon;
};

// Ties, decimals, mu, zero differences, a large common offset: the counted
// tails equal the enumerated counts exactly, each alternative and rule.
TEST(Counting, EqualsEnumerationBelowTheCap) {
  const std::vector<double> a{2.3, 4.1, 4.1, 5.0, 6.7, 3.3, 2.9}, b{3.3, 1.2, 4.1, 2.0, 2.8, 3.0};
  const std::vector<double> far_a{1e6 + 0.25, 1e6 + 0.5, 1e6 + 1.75, 1e6 + 0.5, 1e6},
      far_b{1e6 + 0.75, 1e6 - 0.5, 1e6 + 0.25, 1e6 + 2, 1e6 - 1.25};
  const std::vector<double> top_a{2.5, 6.0, 6.0, 3.5, 1.0, 6.0},
      top_b{6.0, 2.0, 4.5, 6.0, 3.0, 2.5};  // five tie at the top
  const std::vector<double> d{0.4, -1.2, 0.0, 2.1, 1.2, -0.4, 0.9, 3.3, -2.1, 1.2, 0.0, 0.7};
  const std::vector<double> x{10.2, 11.5, 9.8, 12.0, 10.9, 11.1, 9.5, 10.0, 12.4, 11.8},
      y{9.9, 10.8, 10.1, 11.2, 11.3, 10.4, 9.6, 10.6, 11.0, 11.9};
  const BelowCap cases[] = {
      {"t with ties", Design::kIndependent, "t", {a, b}},
      {"diff shifted by mu", Design::kIndependent, "diff", {a, b}, 0.4},
      {"ranksum with ties", Design::kIndependent, "ranksum", {a, b}},
      {"diff with a tie at the top", Design::kIndependent, "diff", {top_a, top_b}},
      {"ranksum with a tie at the top", Design::kIndependent, "ranksum", {top_a, top_b}},
      {"diff at an offset of 10^6", Design::kIndependent, "diff", {far_a, far_b}},
      {"one-sample mean with zeros", Design::kOneSample, "mean", {d}},
      {"one-sample t less mu", Design::kOneSample, "t", {d}, 0.3},
      {"signedrank, Wilcoxon's zeros", Design::kOneSample, "signedrank", {d}},
      {"signedrank, Pratt's zeros", Design::kOneSample, "signedrank", {d}, 0, engine::ZeroMethod::kPratt},
      {"paired t", Design::kPaired, "t", {x, y}},
      {"paired signedrank", Design::kPaired, "signedrank", {x, y}},
  };
  for (const BelowCap &c : cases) {
    Options o;
    o.design = c.design;
    o.statistic = c.statistic;
    o.mu = c.mu;
    o.zeroMethod = c.zeros;
    o.exact = true;
    engine::detail::SumTails counted = Count(c.data, o);
    for (double *v : {&counted.greater, &counted.less, &counted.distance, &counted.total})
      *v = std::ldexp(*v, counted.exponent);  // a zero difference doubles every count
    struct Rule {
      Alternative alternative;
      TwoSided twoSided;
      double tail;
    };
    const Rule rules[] = {{Alternative::kGreater, TwoSided::kDistance, counted.greater},
                          {Alternative::kLess, TwoSided::kDistance, counted.less},
                          {Alternative::kTwoSided, TwoSided::kDistance, counted.distance},
                          {Alternative::kTwoSided, TwoSided::kDoubled, std::min(counted.greater, counted.less)}};
    for (const Rule &rule : rules) {
      o.alternative = rule.alternative;
      o.twoSided = rule.twoSided;
      const engine::Result enumerated = RunOn(c.data, o);
      ASSERT_FALSE(enumerated.counted);
      EXPECT_EQ(static_cast<double>(enumerated.evaluated), counted.total) << c.name;
      EXPECT_EQ(static_cast<double>(enumerated.extreme), rule.tail)
          << c.name << ", " << engine::Name(rule.alternative) << " " << engine::Name(rule.twoSided);
    }
  }
}

// The distribution of the Mann-Whitney U for sizes m, n (no ties) by the
// recursion on the sizes: the largest value is in group 1 (adding n to U)
// or in group 2.
std::vector<Int> MannWhitney(int m, int n) {
  std::map<std::pair<int, int>, std::vector<Int>> memo;
  std::function<const std::vector<Int> &(int, int)> f = [&](int i, int j) -> const std::vector<Int> & {
    auto found = memo.find({i, j});
    if (found != memo.end()) return found->second;
    std::vector<Int> out(static_cast<std::size_t>(i * j + 1), 0);
    if (i == 0 || j == 0) {
      out[0] = 1;
    } else {
      const std::vector<Int> with = f(i - 1, j), without = f(i, j - 1);
      for (std::size_t u = 0; u < with.size(); ++u) out[u + static_cast<std::size_t>(j)] += with[u];
      for (std::size_t u = 0; u < without.size(); ++u) out[u] += without[u];
    }
    return memo.emplace(std::make_pair(i, j), std::move(out)).first->second;
  };
  return f(m, n);
}

double Ratio(Int part, Int whole) { return static_cast<double>(part) / static_cast<double>(whole); }

// Upper, lower and two-sided (distance from centre, in doubled units) tails
// of a distribution over 0, 1, ... as p-values.
struct Ps {
  double greater, less, distance, doubled;
};
Ps Tails(const std::vector<Int> &dist, Int observed, Int twiceCentre) {
  Int all = 0, up = 0, down = 0, away = 0;
  const auto far = [&](Int v) { return v * 2 - twiceCentre < 0 ? twiceCentre - v * 2 : v * 2 - twiceCentre; };
  for (std::size_t v = 0; v < dist.size(); ++v) {
    const auto value = static_cast<Int>(v);
    all += dist[v];
    if (value >= observed) up += dist[v];
    if (value <= observed) down += dist[v];
    if (far(value) >= far(observed)) away += dist[v];
  }
  return {Ratio(up, all), Ratio(down, all), Ratio(away, all), std::min(1.0, 2 * Ratio(std::min(up, down), all))};
}

void ExpectPs(const std::vector<std::vector<double>> &data, Options o, const Ps &expected, const char *name) {
  o.exact = true;
  struct Rule {
    Alternative alternative;
    TwoSided twoSided;
    double p;
  };
  const Rule rules[] = {{Alternative::kGreater, TwoSided::kDistance, expected.greater},
                        {Alternative::kLess, TwoSided::kDistance, expected.less},
                        {Alternative::kTwoSided, TwoSided::kDistance, expected.distance},
                        {Alternative::kTwoSided, TwoSided::kDoubled, expected.doubled}};
  for (const Rule &rule : rules) {
    o.alternative = rule.alternative;
    o.twoSided = rule.twoSided;
    const engine::Result r = RunOn(data, o);
    EXPECT_TRUE(r.exact && r.counted) << name;
    EXPECT_NE(r.Method().find("exact by counting, all "), std::string::npos) << r.Method();
    EXPECT_NEAR(r.pvalue, rule.p, 1e-12 * rule.p)
        << name << ", " << engine::Name(rule.alternative) << " " << engine::Name(rule.twoSided);
  }
}

// Two groups of 40 and 37 distinct values: C(77, 37), about 1.3 * 10^22
// splits, each rank-sum tail against the U recursion, and against R 4's
// wilcox.test(x, y, exact = TRUE)$p.value for these data: 0.0104068267688
// (two-sided: twice the smaller tail) and 0.0052034133844 with alternative
// "greater".
TEST(Counting, RankSumBeyondTheCapAsTheMannWhitneyRecursion) {
  std::vector<double> x, y;
  std::mt19937 shuffle(7);
  std::vector<int> order(77);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), shuffle);
  for (int i = 0; i < 77; ++i) {
    // Group 1 leans upward: its values get a bonus before ranking.
    const double value = order[static_cast<std::size_t>(i)] + (i < 40 ? 9.5 : 0);
    (i < 40 ? x : y).push_back(value * 0.37);
  }
  Options o;
  o.statistic = "ranksum";
  int u = 0;  // pairs with x above y
  for (double a : x)
    for (double b : y) u += a > b;
  const Ps ps = Tails(MannWhitney(40, 37), u, 40 * 37);
  ExpectPs({x, y}, o, ps, "ranksum");
  EXPECT_NEAR(ps.doubled, 0.0104068267688, 1e-12);
  EXPECT_NEAR(ps.greater, 0.0052034133844, 1e-12);
  o.exact = true;
  const engine::Result r = RunOn({x, y}, o);
  EXPECT_EQ(r.evaluated, 0);                                  // past 2^53: the counts are doubles alone
  EXPECT_DOUBLE_EQ(r.exactTotal, 12928082062869540207410.0);  // Python's math.comb(77, 37)
  EXPECT_TRUE(r.hasEstimate && r.hasConfInt) << "Hodges-Lehmann needs no split";
}

// The signed rank for 30 differences (two of them zero, dropped as
// Wilcoxon's rule says) against the recursion on the number of ranks: rank
// n is positive (adding n to V) or negative.
TEST(Counting, SignedRankBeyondTheCapAsTheRankRecursion) {
  std::vector<double> d;
  for (int i = 1; i <= 28; ++i) d.push_back((i % 3 == 0 ? -1 : 1) * (i * 0.25 + 0.1 * (i % 2)));
  d.insert(d.begin() + 5, 0.0);
  d.insert(d.begin() + 17, 0.0);
  const int n = 28;
  std::vector<std::vector<Int>> dist{{1}};
  for (int k = 1; k <= n; ++k) {
    std::vector<Int> next(static_cast<std::size_t>(k * (k + 1) / 2 + 1), 0);
    for (std::size_t v = 0; v < dist.back().size(); ++v) {
      next[v] += dist.back()[v];
      next[v + static_cast<std::size_t>(k)] += dist.back()[v];
    }
    dist.push_back(std::move(next));
  }
  std::vector<double> magnitudes;
  for (double v : d)
    if (v != 0) magnitudes.push_back(std::fabs(v));
  std::sort(magnitudes.begin(), magnitudes.end());
  int positive = 0;  // V: the sum of the ranks of positive differences
  for (double v : d)
    if (v > 0)
      positive += static_cast<int>(std::lower_bound(magnitudes.begin(), magnitudes.end(), v) - magnitudes.begin()) + 1;
  Options o;
  o.design = Design::kOneSample;
  o.statistic = "signedrank";
  ExpectPs({d}, o, Tails(dist.back(), positive, n * (n + 1) / 2), "signedrank");
}

// Counts of subsets of size k (or of any size, k = -1) of the whole numbers
// v, by sum, formed over the distinct values: c copies of a value give
// C(c, j) subsets taking j of them.
std::map<int64_t, Int> ByDistinctValues(const std::vector<int64_t> &v, int k) {
  std::map<int64_t, int> copies;
  for (int64_t x : v) ++copies[x];
  std::map<std::pair<int, int64_t>, Int> table{{{0, 0}, 1}};  // (size, sum) -> count
  for (const auto &[value, c] : copies) {
    std::vector<Int> choose{1};
    for (int j = 1; j <= c; ++j) choose.push_back(choose.back() * (c - j + 1) / j);
    std::map<std::pair<int, int64_t>, Int> next;
    for (const auto &[key, count] : table)
      for (int j = 0; j <= c; ++j)
        next[{key.first + j, key.second + j * value}] += count * choose[static_cast<std::size_t>(j)];
    table = std::move(next);
  }
  std::map<int64_t, Int> out;
  for (const auto &[key, count] : table)
    if (k < 0 || key.first == k) out[key.second] += count;
  return out;
}

Ps TailsOf(const std::map<int64_t, Int> &dist, Int observed, Int numerator, Int denominator) {
  Int all = 0, up = 0, down = 0, away = 0;
  const auto far = [&](Int v) {
    return v * denominator - numerator < 0 ? numerator - v * denominator : v * denominator - numerator;
  };
  for (const auto &[value, count] : dist) {
    all += count;
    if (value >= observed) up += count;
    if (value <= observed) down += count;
    if (far(value) >= far(observed)) away += count;
  }
  return {Ratio(up, all), Ratio(down, all), Ratio(away, all), std::min(1.0, 2 * Ratio(std::min(up, down), all))};
}

// One-decimal data with many ties beyond the cap: t and diff on 16 + 15
// values (3 * 10^8 splits) with mu 0.3, and the one-sample mean and t on 26
// differences less mu 0.2 (6.7 * 10^7 sign patterns), against the table over
// distinct values in tenths.
TEST(Counting, DecimalDataBeyondTheCapAsTheDistinctValueTable) {
  std::mt19937 draw(11);
  std::uniform_int_distribution<int> tenths(0, 60);
  std::vector<double> x, y;
  for (int i = 0; i < 16; ++i) x.push_back(tenths(draw) / 10.0 + 0.8);
  for (int i = 0; i < 15; ++i) y.push_back(tenths(draw) / 10.0);
  std::vector<int64_t> whole;  // group 1 less mu, then group 2, in tenths
  for (double v : x) whole.push_back(std::llround(v * 10) - 3);
  for (double v : y) whole.push_back(std::llround(v * 10));
  const Int observed = std::accumulate(whole.begin(), whole.begin() + 16, Int{0});
  const Int total = std::accumulate(whole.begin(), whole.end(), Int{0});
  const Ps groups = TailsOf(ByDistinctValues(whole, 16), observed, total * 16, 31);
  for (const char *statistic : {"t", "diff"}) {
    Options o;
    o.statistic = statistic;
    o.mu = 0.3;
    ExpectPs({x, y}, o, groups, statistic);
  }

  std::vector<double> d;
  std::vector<int64_t> magnitudes;  // |d - mu| in tenths
  int64_t signedSum = 0;
  std::uniform_int_distribution<int> diff(-25, 40);
  for (int i = 0; i < 26; ++i) {
    const int t = diff(draw);
    d.push_back(t / 10.0);
    magnitudes.push_back(std::llabs(t - 2));
    signedSum += t - 2;
  }
  // The signed sum is 2 P - B, P the sum of the magnitudes kept positive.
  const int64_t all = std::accumulate(magnitudes.begin(), magnitudes.end(), int64_t{0});
  std::map<int64_t, Int> sums;
  for (const auto &[p, count] : ByDistinctValues(magnitudes, -1)) sums[2 * p - all] += count;
  std::map<int64_t, Int> shifted;  // Tails reads values >= 0: shift by all
  for (const auto &[s, count] : sums) shifted[s + all] = count;
  const Ps signs = TailsOf(shifted, signedSum + all, all, 1);
  for (const char *statistic : {"mean", "t"}) {
    Options o;
    o.design = Design::kOneSample;
    o.statistic = statistic;
    o.mu = 0.2;
    ExpectPs({d}, o, signs, statistic);
  }
}

// C(1400, 700), about 10^420 splits of three whole values: 200 zeros, 220
// ones and 980 twos (a tie past the 960 the counting takes together), the
// counts past the double range. Against the distribution over the numbers
// (a, b) of ones and twos in group 1, weighted C(200, 700 - a - b)
// C(220, a) C(980, b), formed in logarithms.
TEST(Counting, GroupSumsPastTheDoubleRange) {
  std::vector<double> pooled;
  for (const auto &[value, copies] : {std::pair{0.0, 200}, {1.0, 220}, {2.0, 980}})
    pooled.insert(pooled.end(), copies, value);
  std::shuffle(pooled.begin(), pooled.end(), std::mt19937(5));
  std::sort(pooled.begin(), pooled.begin() + 700);  // group 1 leans downward: its largest 300 trade places
  std::swap_ranges(pooled.begin() + 400, pooled.begin() + 700, pooled.begin() + 700);
  const std::vector<double> x(pooled.begin(), pooled.begin() + 700), y(pooled.begin() + 700, pooled.end());
  const int observed = static_cast<int>(std::accumulate(x.begin(), x.end(), 0.0));
  const auto logChoose = [](int n, int k) {
    return std::lgamma(n + 1.0L) - std::lgamma(k + 1.0L) - std::lgamma(n - k + 1.0L);
  };
  std::map<int, long double> logWeight;  // by group 1's sum a + 2 b
  for (int a = 0; a <= 220; ++a)
    for (int b = 0; b <= 700 - a; ++b) {
      if (700 - a - b > 200) continue;
      const long double w = logChoose(200, 700 - a - b) + logChoose(220, a) + logChoose(980, b);
      auto [at, fresh] = logWeight.emplace(a + 2 * b, w);
      if (!fresh) at->second = std::max(at->second, w) + std::log1p(std::exp(-std::fabs(at->second - w)));
    }
  long double top = -INFINITY;
  for (const auto &[sum, w] : logWeight) top = std::max(top, w);
  long double all = 0, up = 0, down = 0, away = 0;
  const int twiceCentre = 2 * 2180 * 700 / 1400;  // the sum of all values is 2180
  for (const auto &[sum, w] : logWeight) {
    const long double c = std::exp(w - top);
    all += c;
    if (sum >= observed) up += c;
    if (sum <= observed) down += c;
    if (std::abs(2 * sum - twiceCentre) >= std::abs(2 * observed - twiceCentre)) away += c;
  }
  const Ps expected{static_cast<double>(up / all), static_cast<double>(down / all), static_cast<double>(away / all),
                    std::min(1.0, static_cast<double>(2 * std::min(up, down) / all))};
  const std::vector<int64_t> scores(pooled.begin(), pooled.end());
  for (bool byLevels : {true, false}) {  // the run of 980 twos past the rescaling, counted over sums
    const engine::detail::SumTails t = CountBy(scores, 700, byLevels);
    EXPECT_NEAR(t.greater / t.total, expected.greater, 1e-12 * expected.greater) << byLevels;
    EXPECT_NEAR(t.less / t.total, expected.less, 1e-12 * expected.less) << byLevels;
    EXPECT_NEAR(t.distance / t.total, expected.distance, 1e-12 * expected.distance) << byLevels;
  }
  for (const char *statistic : {"t", "diff"}) {
    Options o;
    o.statistic = statistic;
    ExpectPs({x, y}, o, expected, statistic);
    o.exact = true;
    EXPECT_NEAR(RunOn({x, y}, o).exactTotalLog10, static_cast<double>(logChoose(1400, 700) / std::log(10.0L)), 1e-9);
  }
}

// Few distinct scores beyond the cap, both ways, against the table over
// distinct values in 128-bit integers: counts equal where every count is
// below 2^53, p-values within 10^-12 beyond. Group 1 is drawn leaning
// upward, then downward.
TEST(Counting, FewDistinctScoresBothWaysAsTheTable) {
  struct Case {
    const char *name;
    std::vector<std::pair<int64_t, int>> levels;  // value, copies
    int n1;
    bool bySums = true;  // the table over every sum fits
  };
  const Case cases[] = {
      {"two values", {{0, 30}, {1, 27}}, 25},
      {"three, negative and a gap", {{-7, 12}, {-2, 20}, {9, 15}}, 21},
      {"Likert mid-ranks doubled", {{9, 9}, {31, 13}, {57, 13}, {79, 9}, {95, 7}}, 26},
      {"a single copy among many", {{0, 1}, {3, 25}, {4, 30}, {10, 2}}, 28},
      {"group 1 the larger", {{1, 10}, {2, 14}, {3, 12}, {4, 9}, {5, 11}}, 40},
      {"few splits, whole counts", {{0, 5}, {2, 6}, {5, 7}}, 8},
      {"spread past any table", {{0, 20}, {1000000000000, 15}, {3000000000007, 10}}, 20, false},
  };
  for (const Case &c : cases) {
    std::vector<int64_t> pooled;
    for (const auto &[value, copies] : c.levels) pooled.insert(pooled.end(), static_cast<std::size_t>(copies), value);
    const auto n = static_cast<int>(pooled.size());
    const std::map<int64_t, Int> dist = ByDistinctValues(pooled, c.n1);
    Int splits = 0;
    for (const auto &[sum, count] : dist) splits += count;
    for (int lean : {1, -1}) {
      std::vector<int64_t> scores(pooled);
      std::shuffle(scores.begin(), scores.end(), std::mt19937(static_cast<unsigned>(n + lean)));
      // Group 1 takes a third of its members from the top (or bottom) values.
      std::sort(scores.begin(), scores.end(), [&](int64_t a, int64_t b) { return lean > 0 ? a > b : a < b; });
      std::shuffle(scores.begin() + c.n1 / 3, scores.end(), std::mt19937(static_cast<unsigned>(n)));
      const Int observed = std::accumulate(scores.begin(), scores.begin() + c.n1, Int{0});
      const Int total = std::accumulate(scores.begin(), scores.end(), Int{0});
      const Ps expected = TailsOf(dist, observed, total * c.n1, n);
      for (bool byLevels : {true, false}) {
        if (!byLevels && !c.bySums) continue;
        const std::string name = std::string(c.name) + (byLevels ? ", by levels" : ", by sums") +
                                 (lean > 0 ? ", up" : ", down");
        const engine::detail::SumTails t = CountBy(scores, c.n1, byLevels);
        const double all = std::ldexp(t.total, t.exponent);
        if (splits < (Int{1} << 53)) {
          EXPECT_EQ(all, static_cast<double>(splits)) << name;
          EXPECT_EQ(t.greater / t.total, expected.greater) << name;  // whole counts: one rounding each side
        } else {
          EXPECT_NEAR(all, static_cast<double>(splits), 1e-14 * all) << name;
        }
        EXPECT_NEAR(t.greater / t.total, expected.greater, 1e-12 * expected.greater) << name;
        EXPECT_NEAR(t.less / t.total, expected.less, 1e-12 * expected.less) << name;
        EXPECT_NEAR(t.distance / t.total, expected.distance, 1e-12 * expected.distance) << name;
      }
    }
  }
}

// 2^1100 sign patterns: counts past the double range, kept by powers of two.
TEST(Counting, SignPatternsPastTheDoubleRange) {
  std::vector<double> d(1100, 0.0);
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = (i % 7 == 0 ? -1.0 : 1.0) * static_cast<double>(i % 5 + 1);
  Options o;
  o.design = Design::kOneSample;
  o.statistic = "mean";
  o.exact = true;
  o.alternative = Alternative::kLess;
  const engine::Result r = RunOn({d}, o);
  EXPECT_TRUE(r.counted);
  EXPECT_TRUE(std::isinf(r.exactTotal));
  EXPECT_NEAR(r.exactTotalLog10, 1100 * std::log10(2.0), 1e-9);
  EXPECT_EQ(r.Method(), "exact by counting, all 1.4e331 sign patterns");
  EXPECT_GT(r.pvalue, 0.999);  // nearly every pattern's mean is below the observed, mostly positive one
  EXPECT_LE(r.pvalue, 1.0);
}

}  // namespace

namespace {

// The interval for a shift, counted, against the thresholds of every split
// (sign pattern) listed: data in whole units of 10^-decimals, group 1 (or
// the differences) less mu. A split S keeping k of group 1 has threshold
// (A_obs - A_S) / (n1 - k), A the group-1 sum; a pattern flipping the set F
// has the mean of the flipped values. At a shift d a side's p-value is
// (1 + #thresholds on its side of d) / N, so with j = floor(tail N) the
// lower end is the j-th smallest threshold and the upper the j-th largest
// (infinite for j = 0), at level 1 - sides j / N.
struct ShiftCase {
  const char *name;
  Design design;
  std::vector<std::vector<int64_t>> data;
  int decimals = 0;
  int64_t mu = 0;
};

std::vector<double> ListedThresholds(const ShiftCase &c, int64_t *total) {
  const double unit = std::pow(10.0, c.decimals);
  std::vector<double> thresholds;
  if (c.design == Design::kIndependent) {
    std::vector<int64_t> z;
    for (int64_t v : c.data[0]) z.push_back(v - c.mu);
    z.insert(z.end(), c.data[1].begin(), c.data[1].end());
    const int n = static_cast<int>(z.size()), n1 = static_cast<int>(c.data[0].size());
    const int64_t observed = std::accumulate(z.begin(), z.begin() + n1, int64_t{0});
    *total = 0;
    for (int mask = 0; mask < (1 << n); ++mask) {
      if (__builtin_popcount(static_cast<unsigned>(mask)) != n1) continue;
      ++*total;
      const int kept = __builtin_popcount(static_cast<unsigned>(mask & ((1 << n1) - 1)));
      if (kept == n1) continue;
      int64_t sum = 0;
      for (int i = 0; i < n; ++i)
        if (mask >> i & 1) sum += z[static_cast<std::size_t>(i)];
      thresholds.push_back(static_cast<double>(observed - sum) / (static_cast<double>(n1 - kept) * unit));
    }
  } else {
    std::vector<int64_t> u;
    for (std::size_t i = 0; i < c.data[0].size(); ++i)
      u.push_back(c.data[0][i] - (c.design == Design::kPaired ? c.data[1][i] : 0) - c.mu);
    const int n = static_cast<int>(u.size());
    *total = int64_t{1} << n;
    for (int mask = 1; mask < (1 << n); ++mask) {
      int64_t sum = 0;
      for (int i = 0; i < n; ++i)
        if (mask >> i & 1) sum += u[static_cast<std::size_t>(i)];
      thresholds.push_back(static_cast<double>(sum) / (__builtin_popcount(static_cast<unsigned>(mask)) * unit));
    }
  }
  std::sort(thresholds.begin(), thresholds.end());
  return thresholds;
}

TEST(Counting, ShiftIntervalAsTheListedThresholds) {
  const ShiftCase cases[] = {
      {"Likert-like ties, 7 against 9", Design::kIndependent, {{3, 5, 4, 4, 2, 5, 3}, {1, 2, 3, 2, 4, 2, 1, 3, 2}}},
      {"decimals and negatives less mu 0.5",
       Design::kIndependent,
       {{-150, 25, 200, -75, 125}, {50, -225, -100, 0, -50, 100}},
       2,
       50},
      {"group 1 the larger, 9 against 4", Design::kIndependent, {{-3, 0, 2, 2, -1, 4, 0, 1, -2}, {1, -4, 0, -2}}},
      {"one sample, zeros and ties", Design::kOneSample, {{2, 0, -1, 3, 3, 0, 1, -2, 4, 1, 2, 0}}},
      {"paired decimals less mu 0.3",
       Design::kPaired,
       {{31, 12, 44, 20, 55, 9, 37, 28, 49, -6, 17}, {5, 5, 14, 23, 5, 11, 5, -2, 30, 4, 17}},
       1,
       3},
      {"five differences: no end at 95%", Design::kOneSample, {{3, 1, 4, 1, 5}}},
  };
  for (const ShiftCase &c : cases) {
    int64_t total = 0;
    const std::vector<double> listed = ListedThresholds(c, &total);
    const auto count = static_cast<int64_t>(listed.size());
    const double unit = std::pow(10.0, c.decimals);
    std::vector<std::vector<double>> data;
    for (const auto &g : c.data) {
      data.emplace_back();
      for (int64_t v : g) data.back().push_back(static_cast<double>(v) / unit);
    }
    std::vector<std::span<const double>> groups(data.begin(), data.end());
    for (const int perMille : {950, 900, 800})
      for (const Alternative alternative : {Alternative::kTwoSided, Alternative::kGreater, Alternative::kLess}) {
        SCOPED_TRACE(testing::Message() << c.name << ", " << engine::Name(alternative) << " at " << perMille);
        Options o;
        o.design = c.design;
        o.statistic = c.design == Design::kIndependent ? "diff" : "mean";
        o.mu = static_cast<double>(c.mu) / unit;
        o.exact = true;
        o.confLevel = perMille / 1000.0;
        o.alternative = alternative;
        const engine::detail::Interval i = engine::detail::CountedShift(engine::detail::Prepare(groups, o), o, nullptr);
        const bool twoSided = alternative == Alternative::kTwoSided;
        const int64_t j = total * (1000 - perMille) / (twoSided ? 2000 : 1000);
        const double inf = std::numeric_limits<double>::infinity();
        const double low = alternative == Alternative::kLess || j == 0 ? -inf : listed[static_cast<std::size_t>(j - 1)];
        const double high = alternative == Alternative::kGreater || j == 0
                                ? inf
                                : listed[static_cast<std::size_t>(count - j)];
        ASSERT_TRUE(i.valid) << i.skipped;
        // Whole-number data: the same thresholds, to the bit; decimals: the
        // counted ones are formed from the key drop, rounded twice.
        const double tolerance = c.decimals == 0 ? 0 : 1e-13;
        for (const auto &[got, want] : {std::pair{i.low, low}, {i.high, high}}) {
          if (std::isinf(want)) EXPECT_EQ(got, want);
          else EXPECT_NEAR(got, want, tolerance * std::fabs(want)) << "ends " << i.low << " " << i.high;
        }
        EXPECT_DOUBLE_EQ(i.level, 1 - (twoSided ? 2 : 1) * static_cast<double>(j) / static_cast<double>(total));
        // Below the cap the run enumerates: the same thresholds, the same ends.
        const engine::Result enumerated = RunOn(data, o);
        ASSERT_FALSE(enumerated.counted);
        for (const auto &[got, want] :
             {std::pair{i.low + o.mu, enumerated.confLow}, {i.high + o.mu, enumerated.confHigh}})
          if (c.decimals == 0 || std::isinf(want)) EXPECT_EQ(got, want);
          else EXPECT_NEAR(got, want, 1e-13 * std::fabs(want));
      }
  }
}

}  // namespace

namespace {

// 2600 differences in -1..3 less mu 0.75, in hundredths: their sign
// patterns count at once (items x sums), but the interval's table of sizes
// and sums passes both counting limits, so it alone is skipped, naming them.
TEST(Counting, ShiftIntervalPastTheLimitsIsSkippedAlone) {
  std::vector<double> d;
  for (int i = 0; i < 2600; ++i) d.push_back(static_cast<double>((i * 7) % 5 - 1));
  Options o;
  o.design = Design::kOneSample;
  o.statistic = "mean";
  o.mu = 0.75;
  o.exact = true;
  const engine::Result r = RunOn({d}, o);
  EXPECT_TRUE(r.counted);
  EXPECT_GT(r.pvalue, 0.0);  // the mean is 1: p about 5 * 10^-19, counted all the same
  EXPECT_LT(r.pvalue, 1e-6);
  EXPECT_FALSE(r.hasConfInt);
  EXPECT_NE(r.estimateNote.find("interval skipped: counting it needs"), std::string::npos) << r.estimateNote;
  EXPECT_NE(r.estimateNote.find("past max_counting_cells and max_counting_table"), std::string::npos) << r.estimateNote;
}

}  // namespace
