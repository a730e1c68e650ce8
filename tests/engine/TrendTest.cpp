// The trend statistics (jt, lbl) against a plain enumeration written here:
// every relabelling of the pooled values into groups of the observed sizes,
// the statistic in integers (values in whole eighths), p as a count over
// the relabellings, the two-sided distance compared exactly as a fraction.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "Driver.h"
#include "Screen.h"
#include "Strata.h"

namespace {

using namespace quibrel::engine;
__extension__ using Int = __int128;
using Data = std::vector<std::vector<double>>;

// Eighths, tied within and across groups; 9! / (3! 2! 4!) = 1260 splits.
const Data kGroups{{1.25, 2.5, 2.5}, {2.5, 3.125}, {1.875, 3.125, 4.0, 2.5}};

struct Counts {
  int64_t greater = 0, less = 0, distance = 0, total = 0;
  Int observed = 0;  // the observed statistic in integers (2J, or T in eighths x score units)
  Int centre = 0;    // times `scale`: distances are |scale * stat - centre|
  Int scale = 1;
};

// Every relabelling, in integers: stat(labels) for jt is 2J (pairs in
// increasing group order count 2, ties 1); for lbl, T = sum score(label) y.
template <typename Statistic>
Counts Enumerate(const Data &data, Statistic statistic, Int scale, Int centre) {
  std::vector<int64_t> y;
  std::vector<int> labels;
  for (std::size_t j = 0; j < data.size(); ++j)
    for (double v : data[j]) y.push_back(std::llround(v * 8)), labels.push_back(static_cast<int>(j));
  Counts c;
  c.scale = scale;
  c.centre = centre;
  c.observed = statistic(y, labels);
  const auto far = [&](Int s) { return s * scale - centre < 0 ? centre - s * scale : s * scale - centre; };
  std::vector<int> l(labels);  // sorted: the first arrangement
  do {
    const Int s = statistic(y, l);
    c.greater += s >= c.observed;
    c.less += s <= c.observed;
    c.distance += far(s) >= far(c.observed);
    ++c.total;
  } while (std::next_permutation(l.begin(), l.end()));
  return c;
}

Int TwiceJ(const std::vector<int64_t> &y, const std::vector<int> &labels) {
  Int twice = 0;
  for (std::size_t a = 0; a < y.size(); ++a)
    for (std::size_t b = 0; b < y.size(); ++b)
      if (labels[a] < labels[b]) twice += y[a] < y[b] ? 2 : y[a] == y[b] ? 1 : 0;
  return twice;
}

Result RunGroups(const Data &data, Options o) {
  const std::vector<std::span<const double>> groups(data.begin(), data.end());
  return RunTest(groups, o);
}

struct Row {
  Alternative alternative;
  TwoSided rule;
};
const Row kRows[] = {{Alternative::kGreater, TwoSided::kDistance},
                     {Alternative::kLess, TwoSided::kDistance},
                     {Alternative::kTwoSided, TwoSided::kDistance},
                     {Alternative::kTwoSided, TwoSided::kDoubled}};

void ExpectExact(const Data &data, Options o, const Counts &want) {
  for (const Row &row : kRows) {
    SCOPED_TRACE(testing::Message() << Name(row.alternative) << " " << Name(row.rule));
    o.exact = true;
    o.alternative = row.alternative;
    o.twoSided = row.rule;
    const Result r = RunGroups(data, o);
    const int64_t extreme = row.alternative == Alternative::kGreater ? want.greater
                            : row.alternative == Alternative::kLess  ? want.less
                            : row.rule == TwoSided::kDistance        ? want.distance
                                                                     : std::min(want.greater, want.less);
    const double factor = row.rule == TwoSided::kDoubled && row.alternative == Alternative::kTwoSided ? 2 : 1;
    EXPECT_FALSE(r.counted);
    EXPECT_EQ(r.evaluated, want.total);
    EXPECT_EQ(r.extreme, extreme);
    EXPECT_DOUBLE_EQ(r.pvalue, std::min(1.0, factor * static_cast<double>(extreme) / want.total));
  }
}

TEST(Trend, JonckheereTerpstraCountsEveryRelabelling) {
  // 2 E[J] = sum over pairs of groups of n_i n_j = 3*2 + 3*4 + 2*4 = 26.
  const Counts want = Enumerate(kGroups, TwiceJ, 1, 26);
  ASSERT_EQ(want.total, 1260);
  Options o;
  o.statistic = "jt";
  ExpectExact(kGroups, o, want);
  o.exact = true;
  const Result r = RunGroups(kGroups, o);
  EXPECT_EQ(r.observed, static_cast<double>(want.observed) / 2);
  EXPECT_EQ(r.nullCentre, 13);
  EXPECT_FALSE(r.upperTailOnly);
  // The groups in reverse order: J becomes its mirror, the tails swap.
  const Data reversed(kGroups.rbegin(), kGroups.rend());
  o.alternative = Alternative::kLess;
  EXPECT_EQ(RunGroups(reversed, o).extreme, want.greater);
}

TEST(Trend, LinearByLinearCountsEveryRelabelling) {
  // Scores as given, unevenly spaced and negative, and the default 1, 2, 3.
  for (const std::vector<double> &scores : {std::vector<double>{-1, 0.5, 4}, std::vector<double>{}}) {
    const std::vector<Int> twice = scores.empty() ? std::vector<Int>{2, 4, 6}
                                                  : std::vector<Int>{-2, 1, 8};  // scores doubled: whole
    const auto t = [&](const std::vector<int64_t> &y, const std::vector<int> &labels) {
      Int sum = 0;
      for (std::size_t a = 0; a < y.size(); ++a) sum += twice[labels[a]] * y[a];
      return sum;
    };
    // E[T] = sum(score) sum(y) / N: distances compared as N T - sum(score) sum(y).
    Int n = 0, scoreSum = 0, ySum = 0, ySquares = 0, scoreSquares = 0;
    for (std::size_t j = 0; j < kGroups.size(); ++j)
      for (double v : kGroups[j]) {
        const Int y = std::llround(v * 8);
        ++n, scoreSum += twice[j], ySum += y, ySquares += y * y, scoreSquares += twice[j] * twice[j];
      }
    const Counts want = Enumerate(kGroups, t, n, scoreSum * ySum);
    SCOPED_TRACE(scores.empty() ? "default scores" : "scores given");
    Options o;
    o.statistic = "lbl";
    o.scores = scores;
    ExpectExact(kGroups, o, want);
    // Z with the permutation moments: Var T = S_g S_y / (N - 1).
    const auto ld = [](Int v) { return static_cast<long double>(v); };
    const long double sg = ld(scoreSquares) - ld(scoreSum) * ld(scoreSum) / ld(n),
                      sy = ld(ySquares) - ld(ySum) * ld(ySum) / ld(n);
    const long double z = (ld(want.observed) - ld(scoreSum) * ld(ySum) / ld(n)) / std::sqrt(sg * sy / ld(n - 1));
    o.exact = true;
    const Result r = RunGroups(kGroups, o);
    EXPECT_NEAR(r.observed, static_cast<double>(z), 1e-13);
    EXPECT_EQ(r.nullCentre, 0);
  }
}

// Asymptotic: jt's z uses Var J with ties, which must be the variance of the
// enumerated distribution itself; lbl's is its own Z. Both p from the normal law.
TEST(Trend, AsymptoticUsesTheEnumeratedMoments) {
  std::vector<int64_t> y;
  std::vector<int> labels;
  for (std::size_t j = 0; j < kGroups.size(); ++j)
    for (double v : kGroups[j]) y.push_back(std::llround(v * 8)), labels.push_back(static_cast<int>(j));
  long double sum = 0, squares = 0, count = 0;
  std::vector<int> l(labels);
  do {
    const auto j = static_cast<long double>(TwiceJ(y, l)) / 2;
    sum += j, squares += j * j, count += 1;
  } while (std::next_permutation(l.begin(), l.end()));
  const long double mean = sum / count, variance = squares / count - mean * mean;
  const long double z = (static_cast<long double>(TwiceJ(y, labels)) / 2 - mean) / std::sqrt(variance);
  Options o;
  o.statistic = "jt";
  o.asymptotic = true;
  o.alternative = Alternative::kGreater;
  const Result r = RunGroups(kGroups, o);
  EXPECT_TRUE(r.asymptotic);
  EXPECT_NEAR(r.approximate, static_cast<double>(z), 1e-12);
  EXPECT_NEAR(r.pvalue, std::erfc(static_cast<double>(z) / std::sqrt(2.0)) / 2, 1e-15);
  o.statistic = "lbl";
  o.alternative = Alternative::kTwoSided;
  const Result l2 = RunGroups(kGroups, o);
  EXPECT_EQ(l2.approximate, l2.observed);
  EXPECT_NEAR(l2.pvalue, std::erfc(std::fabs(l2.observed) / std::sqrt(2.0)), 1e-15);
}

// Both engines: the same answer on one thread and on two, near the exact p;
// a common offset of 10^9 (eighths stay exact) moves nothing.
TEST(Trend, MonteCarloOnEitherEngineAndAnyThreads) {
  for (const char *statistic : {"jt", "lbl"}) {
    Options o;
    o.statistic = statistic;
    o.exact = true;
    const Result exact = RunGroups(kGroups, o);
    Data offset = kGroups;
    for (auto &g : offset)
      for (double &v : g) v += 1e9;
    for (Engine engine : {Engine::kLibrary, Engine::kLarge}) {
      SCOPED_TRACE(testing::Message() << statistic << " " << Name(engine));
      o.exact = false;
      o.engine = engine;
      o.resamples = 20000;
      o.stream = 3;
      o.threads = 1;
      const Result one = RunGroups(kGroups, o);
      o.threads = 2;
      const Result two = RunGroups(kGroups, o), moved = RunGroups(offset, o);
      EXPECT_EQ(one.extreme, two.extreme);
      EXPECT_EQ(std::bit_cast<uint64_t>(one.pvalue), std::bit_cast<uint64_t>(two.pvalue));
      EXPECT_EQ(moved.extreme, one.extreme);
      EXPECT_NEAR(moved.observed, exact.observed, 1e-12 * std::max(1.0, std::fabs(exact.observed)));
      const double p = exact.pvalue;
      EXPECT_NEAR(static_cast<double>(one.extreme) / 20000, p, 4 * std::sqrt(p * (1 - p) / 20000) + 1e-4);
    }
  }
}

// Evaluation is O(N log N) a resample: 2 * 10^5 values, 20 resamples, in
// well under a second (the pairwise count would take minutes).
TEST(Trend, JonckheereTerpstraScalesToLargeGroups) {
  Data large(4);
  for (int i = 0; i < 200000; ++i) large[i % 4].push_back(static_cast<double>((i * 7919) % 1000) + (i % 4) * 50.0);
  Options o;
  o.statistic = "jt";
  o.resamples = 20;
  o.alternative = Alternative::kGreater;
  const Result r = RunGroups(large, o);
  EXPECT_EQ(r.extreme, 0);  // a clear trend: no resample reaches it
}

TEST(Trend, Refusals) {
  struct Case {
    const char *statistic;
    std::vector<double> scores;
    double mu;
    const char *says;
  } cases[] = {
      {"lbl", {1, 2}, 0, "lbl: 2 group scores for 3 groups"},
      {"lbl", {2, 2, 2}, 0, "every group score is equal"},
      {"lbl", {1, NAN, 3}, 0, "group score 2 is not a finite number"},
      {"jt", {1, 2, 3}, 0, "group scores apply to the lbl statistic only (not to jt)"},
      {"kruskal", {1, 2, 3}, 0, "group scores apply to the lbl statistic only"},
      {"jt", {}, 0.5, "mu applies to one or two groups"},
  };
  for (const Case &c : cases) {
    Options o;
    o.statistic = c.statistic;
    o.scores = c.scores;
    o.mu = c.mu;
    try {
      RunGroups(kGroups, o);
      ADD_FAILURE() << "not refused: " << c.says;
    } catch (const TestError &e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  // mu for two groups, which would shift group 1 for t.
  Options o;
  o.statistic = "lbl";
  o.mu = 1;
  const Data two(kGroups.begin(), kGroups.begin() + 2);
  EXPECT_THROW(RunGroups(two, o), OptionError);
  // A trend within blocks (jt) and in a screen are refused.
  o = {};
  o.statistic = "jt";
  const std::vector<int32_t> labels{1, 2, 1, 2};
  const std::span<const double> g[] = {kGroups[0], kGroups[2]};
  const std::span<const int32_t> b[] = {std::span(labels).first(3), labels};
  try {
    RunBlocked(g, b, o);
    ADD_FAILURE() << "jt within blocks";
  } catch (const OptionError &e) {
    EXPECT_NE(std::string(e.what()).find("jt statistic is not tested within blocks"), std::string::npos) << e.what();
  }
  ScreenOptions screen;
  screen.test.statistic = "jt";
  const std::vector<double> values{1, 2, 3, 4, 5, 6};
  const std::vector<int32_t> groups{0, 0, 1, 1, 2, 2};
  ScreenData data;
  data.values = values;
  data.subjects = 6;
  data.groups = groups;
  EXPECT_THROW(RunScreen(data, screen), OptionError);
}

}  // namespace
