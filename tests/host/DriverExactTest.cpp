// The driver's exact p-values against a plain enumeration in integer
// arithmetic: every fixture holds values that are whole multiples of
// 1/scale, so the reference compares statistics exactly (as fractions, no
// rounding at all) and a split that ties in exact arithmetic counts however
// the driver summed it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "Estimates.h"
#include "PermutationTest.h"

namespace {

using quibrel::host::Alternative;
using quibrel::host::Design;
using Int = __int128;

// A statistic as an exact fraction sign * num / den with den >= 0 (den 0:
// infinite, num 0 too: undefined).
struct Fraction {
  Int num = 0, den = 1;
};

// a >= b for fractions with den >= 0; infinities ordered by sign.
int Compare(const Fraction &a, const Fraction &b) {
  const auto sign = [](Int v) { return (v > 0) - (v < 0); };
  if (a.den == 0 || b.den == 0) {
    // When either side is infinite, finite values collapse to 0 and infinities to 2 or -2, so plus
    // infinity beats a finite value and two infinities of one sign tie. An undefined 0/0 also
    // becomes 0 and ties with a finite value.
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
  // With d zero on both sides the two tie whatever their w, so 0/0 counts as t = 0.
  if (s == 0) return 0;
  // |t_a| vs |t_b|: d_a^2 / w_a vs d_b^2 / w_b, w = 0 meaning infinite.
  int magnitude;
  if (a.w == 0 || b.w == 0)
    magnitude = (a.w == 0) - (b.w == 0);
  else {
    const Int l = a.d * a.d * b.w, r = b.d * b.d * a.w;
    magnitude = (l > r) - (l < r);
  }
  // The sign reverses the order for negative values: d = -4 against -2, both with w = 1, gives 16
  // > 4, magnitude 1 and the result -1.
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

// Dividing by 10 makes values such as 0.3 that a double can't hold exactly, so sums that tie as
// integers can differ in their last bits as doubles.
std::vector<double> Scaled(const std::vector<int64_t> &v, double scale) {
  std::vector<double> out;
  for (int64_t x : v) out.push_back(static_cast<double>(x) / scale);
  return out;
}

// Counts the splits at least as extreme as the observed one, exactly.
int64_t ReferenceExtreme(const Case &c, int64_t *total) {
  // Group 1 comes first in the pool, so positions 0 to n1 - 1 are the observed split.
  std::vector<int64_t> pooled;
  for (const auto &g : c.groups) pooled.insert(pooled.end(), g.begin(), g.end());
  const auto n = static_cast<int>(pooled.size()), n1 = static_cast<int>(c.groups[0].size()), n2 = n - n1;
  const std::string statistic = c.statistic;
  // The 1e12 cases need 128 bits: six squares near 1e24, multiplied by n1 = 6, reach about 3.6e25,
  // while a 64-bit integer ends near 9.2e18.
  Int sumAll = 0, squaresAll = 0;
  for (int64_t v : pooled) sumAll += v, squaresAll += Int{v} * v;
  const auto evaluate = [&](const std::vector<int> &chosen) {
    Int s1 = 0, q1 = 0;
    for (int i : chosen) s1 += pooled[i], q1 += Int{pooled[i]} * pooled[i];
    const Int s2 = sumAll - s1, q2 = squaresAll - q1;
    TValue t;
    // For {1, 1, 1} against {2, 2, 2}, s1 = 3, s2 = 6, q1 = 3 and q2 = 12 give d = 3 * 3 - 6 * 3 =
    // -9 and w = (9 - 9) * 3 + (36 - 36) * 3 = 0, an infinite t below zero.
    t.d = s1 * n2 - s2 * n1;  // n1 n2 (m1 - m2)
    t.w = (q1 * n1 - s1 * s1) * n2 + (q2 * n2 - s2 * s2) * n1;  // n1 n2 W
    return t;
  };
  std::vector<int> first(n1);
  std::iota(first.begin(), first.end(), 0);
  const TValue observed = evaluate(first);
  // The two-sided test folds d to its absolute value on both sides before comparing; w is built
  // from sums of squares about the mean and can't be negative.
  const auto extreme = [&](const TValue &v) {
    int cmp;
    if (statistic == "diff") {
      const Fraction a{v.d, 1}, b{observed.d, 1};
      if (c.alternative == Alternative::kTwoSided)
        cmp = Compare({v.d < 0 ? -v.d : v.d, 1}, {observed.d < 0 ? -observed.d : observed.d, 1});
      else
        cmp = Compare(a, b);
    } else {
      if (c.alternative == Alternative::kTwoSided)
        cmp = CompareT({v.d < 0 ? -v.d : v.d, v.w}, {observed.d < 0 ? -observed.d : observed.d, observed.w});
      else
        cmp = CompareT(v, observed);
    }
    // A tie counts in both directions, so the observed split is counted under each alternative.
    return c.alternative == Alternative::kLess ? cmp <= 0 : cmp >= 0;
  };
  int64_t count = 0, splits = 0;
  std::vector<int> chosen(first);
  while (true) {
    ++splits;
    count += extreme(evaluate(chosen));
    // Steps to the next combination in lexicographic order: the rightmost position below its
    // largest value n - n1 + i goes up by one and those after it follow on. With n = 5 and n1 = 2,
    // {0, 4} becomes {1, 2}, and after {3, 4} i reaches -1 and the loop ends.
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
  // The squares near 1e24 lie far beyond 2^53, so summing raw squares in doubles would lose the
  // small differences these cases depend on.
  const int64_t big = 1000000000000;  // 1e12: still whole in a double
  std::vector<int64_t> far1, far2;
  for (int64_t v : {3, 1, 4, 1, 5, 9}) far1.push_back(big + v);
  for (int64_t v : {2, 6, 5, 3, 5}) far2.push_back(big + v);
  // Both groups hold the same five values in a different order, so the observed difference is
  // exactly zero and the two-sided cases must count all 252 splits. Adding tenths in another order
  // can leave a tiny nonzero difference in doubles.
  const std::vector<int64_t> tenths{1, 2, 7, 4, 13}, reversed{13, 4, 7, 2, 1};
  std::vector<Case> cases;
  for (auto alternative : {Alternative::kTwoSided, Alternative::kGreater, Alternative::kLess})
    for (const char *statistic : {"t", "diff"}) {
      const std::string suffix = std::string("_") + statistic + "_" + quibrel::host::Name(alternative);
      cases.push_back({"offset1e9" + suffix, {offset1, offset2}, 1, statistic, alternative});
      cases.push_back({"offset1e12" + suffix, {far1, far2}, 1, statistic, alternative});
      cases.push_back({"constantGroups" + suffix, {{1, 1, 1}, {2, 2, 2}}, 1, statistic, alternative});
      cases.push_back({"sameValuesReversed" + suffix, {tenths, reversed}, 10, statistic, alternative});
      cases.push_back({"decimalTies" + suffix, {{1, 3, 3, 7}, {3, 1, 2, 9, 3}}, 10, statistic, alternative});
    }
  // GoogleTest accepts just letters, digits and underscores in parameter names, so a hyphen from
  // the alternative's name has to go.
  for (auto &c : cases)
    std::replace(c.name.begin(), c.name.end(), '-', '_');
  return cases;
}

class ExactSplits : public testing::TestWithParam<Case> {};

TEST_P(ExactSplits, CountsEverySplitThatTiesInExactArithmetic) {
  const Case &c = GetParam();
  int64_t total = 0;
  const int64_t expected = ReferenceExtreme(c, &total);
  std::vector<std::vector<double>> data;
  for (const auto &g : c.groups) data.push_back(Scaled(g, c.scale));
  // The spans point into data, which must be complete before they are made and must outlive
  // RunTest.
  std::vector<std::span<const double>> groups(data.begin(), data.end());
  quibrel::host::Options o;
  o.statistic = c.statistic;
  o.alternative = c.alternative;
  o.exact = true;
  const auto r = quibrel::host::RunTest(groups, o);
  // Checked apart from the tail count, so a run that skips or repeats splits fails even if the
  // extreme ones happen to agree. The offset cases have C(11, 5) = 462.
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
    // A common offset leaves t unchanged, so the reference works on the small integers: sums 30
    // and 12, means 5 and 2.4, w = 46 + 21.2 = 67.2, and t about 1.571 with 6 + 5 - 2 = 9 degrees
    // of freedom.
    long double s1 = 0, s2 = 0, q1 = 0, q2 = 0;
    for (auto v : a) s1 += v, q1 += v * v;
    for (auto v : b) s2 += v, q2 += v * v;
    const long double m1 = s1 / 6, m2 = s2 / 5, w = (q1 - s1 * s1 / 6) + (q2 - s2 * s2 / 5);
    const long double t = (m1 - m2) / std::sqrt(w / 9 * (1.0L / 6 + 1.0L / 5));
    std::vector<double> x, y;
    for (auto v : a) x.push_back(static_cast<double>(offset + v));
    for (auto v : b) y.push_back(static_cast<double>(offset + v));
    const std::span<const double> groups[] = {x, y};
    quibrel::host::Options o;
    o.resamples = 99;
    const auto r = quibrel::host::RunTest(groups, o);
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
  // A count equal to the limit is returned and a larger one gives -1: C(6, 3) = 20 passes with
  // limit 20 and not with 19. Under the largest limit the count itself could overflow, yet C(60,
  // 30) must come back whole. {3, 3, 3} has 9! / (3!)^3 = 1680 splits, and an empty group leaves
  // one.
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
  for (const Row &row : rows) EXPECT_EQ(quibrel::host::CountSplits(row.sizes, row.limit), row.expected);
}

TEST(Refusals, UndefinedAndOutOfRangeInputsAreClearErrors) {
  const std::vector<double> same{2, 2, 2}, other{1, 2, 3}, withNaN{1, NAN, 3}, withInf{1, INFINITY};
  struct Row {
    std::vector<std::vector<double>> groups;
    quibrel::host::Options options;
    const char *fragment;
  };
  quibrel::host::Options t, exactHuge, paired, kLess, zeroResamples, badLevel;
  exactHuge.exact = true;
  paired.design = Design::kPaired;
  kLess.alternative = Alternative::kLess;
  zeroResamples.resamples = 0;
  zeroResamples.exact = true;  // checked whatever the method
  badLevel.confLevel = 1;
  std::vector<double> many(40, 0.0);
  std::iota(many.begin(), many.end(), 0.0);
  const Row rows[] = {
      {{same, same}, t, "all values are equal"},
      {{other, withNaN}, t, "missing value"},
      {{other, withInf}, t, "infinite"},
      {{many, many}, exactHuge, "splits, more than the 1000000"},
      {{other, {1, 2}}, paired, "differ in length"},
      {{other, other, other}, kLess, "only the two-sided"},
      {{other, other}, zeroResamples, "resamples must be"},
      {{other, other}, badLevel, "confidence level"},
      {{other, {}}, t, "no values"},
  };
  for (const Row &row : rows) {
    std::vector<std::span<const double>> groups(row.groups.begin(), row.groups.end());
    // Reaching ADD_FAILURE means RunTest returned. An exception of another type isn't caught here
    // and fails the test through GoogleTest.
    try {
      quibrel::host::RunTest(groups, row.options);
      ADD_FAILURE() << "accepted: " << row.fragment;
    } catch (const quibrel::host::TestError &e) {
      EXPECT_NE(std::string(e.what()).find(row.fragment), std::string::npos) << e.what();
    }
  }
}

// The refusal states the count the exact mode would need. Expected counts from
// Python's math.comb (exact integers): every digit while it fits in 128 bits,
// C(130, 65) just under 2^127; beyond, three significant digits and the power.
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
    // The counter runs on across the groups, giving the distinct finite values 1, 2, 3 and so on,
    // so the number of splits is the reason to refuse.
    double next = 0;
    for (int64_t size : row.sizes) {
      data.emplace_back(static_cast<std::size_t>(size));
      for (double &v : data.back()) v = ++next;
    }
    std::vector<std::span<const double>> groups(data.begin(), data.end());
    quibrel::host::Options o;
    o.exact = true;
    // A single size switches to the one-sample design, whose exact count is 2^n sign patterns:
    // 2^40 = 1099511627776.
    if (row.sizes.size() == 1) o.design = Design::kOneSample;
    try {
      quibrel::host::RunTest(groups, o);
      ADD_FAILURE() << "enumerated: " << row.fragment;
    } catch (const quibrel::host::TestError &e) {
      EXPECT_NE(std::string(e.what()).find(row.fragment), std::string::npos) << e.what();
    }
  }
}

TEST(MissingValues, OmittedOnRequestAndCounted) {
  // The NaNs sit at different indexes and each costs its own group one value, leaving three and
  // two. Counting them would give C(7, 3) = 35 splits instead of 10.
  const std::vector<double> x{1, NAN, 3, 4}, y{NAN, 2, 5};
  const std::span<const double> groups[] = {x, y};
  quibrel::host::Options o;
  o.missing = quibrel::host::Missing::kOmit;
  o.statistic = "diff";
  o.exact = true;
  const auto r = quibrel::host::RunTest(groups, o);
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
  // Eighths are exact in binary, so x and y carry no rounding: 188 / 8.0 is 23.5. The first pot
  // gives d = 188 - 139 = 49.
  for (int i = 0; i < 15; ++i) {
    d.push_back(cross[i] - self[i]);
    x.push_back(cross[i] / 8.0);
    y.push_back(self[i] / 8.0);
  }
  int64_t observed = 0;
  for (int64_t v : d) observed += v;
  for (auto alternative : {Alternative::kTwoSided, Alternative::kGreater, Alternative::kLess}) {
    int64_t count = 0;
    // Bit i of pattern flips the sign of d[i]. Pattern 0 flips nothing and gives the observed sum,
    // so the count is at least 1.
    for (int64_t pattern = 0; pattern < (1 << 15); ++pattern) {
      int64_t s = 0;
      for (int i = 0; i < 15; ++i) s += (pattern >> i & 1) ? -d[i] : d[i];
      count += alternative == Alternative::kTwoSided ? std::llabs(s) >= std::llabs(observed)
               : alternative == Alternative::kGreater ? s >= observed
                                                      : s <= observed;
    }
    // Mean and t share one expected count: flipping signs leaves the sum of squares unchanged, so
    // t rises with the sum and orders the patterns just as the mean does.
    for (const char *statistic : {"mean", "t"}) {
      const std::span<const double> groups[] = {x, y};
      quibrel::host::Options o;
      o.design = Design::kPaired;
      o.statistic = statistic;
      o.alternative = alternative;
      o.exact = true;
      const auto r = quibrel::host::RunTest(groups, o);
      EXPECT_EQ(r.evaluated, 32768);
      EXPECT_EQ(r.extreme, count) << statistic << " " << quibrel::host::Name(alternative);
    }
  }
}

// The rank-sum interval's order statistics against the U distribution
// counted by brute force over every subset.
TEST(HodgesLehmann, ShiftIntervalUsesTheExactRankSumQuantile) {
  const std::vector<double> x{1.83, 0.50, 1.62, 2.48, 1.68, 1.88, 1.55, 3.06, 1.30},
      y{0.878, 0.647, 0.598, 2.05, 1.06, 1.29, 1.06, 3.14, 1.29};  // tie-free differences suffice
  const int m = 9, n = 9;
  std::vector<int64_t> counts(m * n + 1);
  // A mask with nine of its 18 bits set is one choice of ranks, C(18, 9) = 48620 in total.
  // Subtracting the smallest rank sum, 45, maps ranks 1 to 9 to U = 0 and ranks 10 to 18 to U =
  // 81, the last counter.
  for (int mask = 0; mask < (1 << (m + n)); ++mask) {
    if (__builtin_popcount(mask) != m) continue;
    int rankSum = 0;
    for (int i = 0; i < m + n; ++i)
      if (mask >> i & 1) rankSum += i + 1;
    ++counts[rankSum - m * (m + 1) / 2];
  }
  const double total = std::accumulate(counts.begin(), counts.end(), 0.0);
  int64_t qu = 0;
  // Stops at the smallest U whose cumulative probability reaches 0.025. U = 0 has probability
  // 1/48620, so qu ends at 1 or more and qu - 1 below is a valid index.
  for (double cumulative = 0;; ++qu) {
    cumulative += counts[qu];
    if (cumulative / total >= 0.025) break;
  }
  std::vector<double> differences;
  for (double a : x)
    for (double b : y) differences.push_back(a - b);
  std::sort(differences.begin(), differences.end());
  const auto i = quibrel::host::detail::HodgesLehmannShift(x, y, Alternative::kTwoSided, 0.95);
  ASSERT_TRUE(i.valid);
  // The two ends lie equally far from either side of the sorted differences: a qu of 18 would pick
  // indexes 17 and 63, the 18th smallest and the 18th largest of 81.
  EXPECT_EQ(i.low, differences[qu - 1]);
  EXPECT_EQ(i.high, differences[m * n - qu]);
  EXPECT_EQ(i.estimate, (differences[40]));  // 81 differences: the 41st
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
  // A set bit puts a position in group 1, and x fills the low n1 bits, so the observed split is
  // the mask (1 << n1) - 1.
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
    // The 1e-9 slack keeps rounding from dropping a split equal to the observed one. The observed
    // split counts in both tails, so neither p-value can be zero.
    greater += d >= observed - 1e-9;
    less += d <= observed + 1e-9;
  }
  return {static_cast<double>(greater) / total, static_cast<double>(less) / total};
}

TEST(ShiftInterval, InvertsTheExactTestAtBothEnds) {
  const std::vector<double> x{7.1, 9.4, 8.8, 10.2, 9.9, 8.1}, y{6.2, 7.7, 8.0, 6.9, 7.3, 8.5};
  const std::span<const double> groups[] = {x, y};
  for (double level : {0.9, 0.95}) {
    quibrel::host::Options o;
    o.statistic = "diff";
    o.exact = true;
    o.confLevel = level;
    const auto r = quibrel::host::RunTest(groups, o);
    ASSERT_TRUE(r.hasConfInt);
    // At level 0.95 tail is 0.025, and 0.025 * 924 = 23.1, so a shift is inside when at least 24
    // of the 924 splits count. The step delta is well above the 1e-9 slack in ShiftedPValues, so
    // crossing an end can change the count.
    const double tail = (1 - level) / 2, delta = 1e-6;
    // Raising the shift lowers the observed difference and so raises the upper-tail p-value. The
    // lower end is therefore tested with first and the upper end, in mirror image, with second.
    EXPECT_GT(ShiftedPValues(x, y, r.confLow + delta).first, tail) << "inside, just above the lower end";
    EXPECT_LE(ShiftedPValues(x, y, r.confLow - delta).first, tail) << "outside, just below it";
    EXPECT_GT(ShiftedPValues(x, y, r.confHigh - delta).second, tail);
    EXPECT_LE(ShiftedPValues(x, y, r.confHigh + delta).second, tail);
    EXPECT_LT(r.confLow, r.estimate);
    EXPECT_GT(r.confHigh, r.estimate);
  }
}

}  // namespace

namespace {

// A shift mu of group 1 is the test of group 1 - mu: the same splits count,
// and the estimate and interval move by mu.
TEST(Shift, MuTestsGroupOneMinusMu) {
  const std::vector<double> x{7.1, 9.4, 8.8, 10.2, 9.9, 8.1}, y{6.2, 7.7, 8.0, 6.9, 7.3, 8.5};
  std::vector<double> shifted;
  for (double v : x) shifted.push_back(v - 1.5);
  for (const char *statistic : {"diff", "t", "ranksum", "median"}) {
    quibrel::host::Options o;
    o.statistic = statistic;
    o.exact = true;
    const std::span<const double> moved[] = {shifted, y};
    const auto expected = quibrel::host::RunTest(moved, o);
    o.mu = 1.5;
    const std::span<const double> raw[] = {x, y};
    const auto r = quibrel::host::RunTest(raw, o);
    EXPECT_EQ(r.extreme, expected.extreme) << statistic;
    EXPECT_NEAR(r.observed, expected.observed, 1e-12) << statistic;
    if (std::string(statistic) == "diff") {
      // The expected run saw data already moved down by 1.5, so its estimate and interval ends
      // need 1.5 added to return to the scale of x.
      EXPECT_NEAR(r.estimate, expected.estimate + 1.5, 1e-12);
      EXPECT_NEAR(r.confLow, expected.confLow + 1.5, 1e-12);
      EXPECT_NEAR(r.confHigh, expected.confHigh + 1.5, 1e-12);
    }
  }
}

}  // namespace
