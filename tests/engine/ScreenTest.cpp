// Screens against plain enumerations written here: every split of a few
// subjects, each variable's t compared in integer arithmetic (values are
// whole tenths), maxima and successive maxima taken the textbook way; and
// every variable's raw p against the driver run on that variable alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "Driver.h"
#include "Screen.h"

namespace {

using namespace quibrel::engine;
__extension__ using Int = __int128;

// Subjects x variables, variable-major, and each subject's group.
struct Data {
  int64_t subjects = 0;
  std::vector<double> values;
  std::vector<int32_t> groups;
  int64_t Variables() const { return static_cast<int64_t>(values.size()) / subjects; }
  std::vector<double> Column(int64_t v) const {
    return {values.begin() + v * subjects, values.begin() + (v + 1) * subjects};
  }
  ScreenData View() const { return {values, subjects, groups, {}}; }
};

// |t| of a split of two groups of fixed sizes as the exact fraction D^2 / W
// (W = 0: infinite): t^2 is that times a constant of the sizes alone.
struct Spread {
  Int d2 = 0, w = 1;
};
// a >= b
bool AtLeast(const Spread &a, const Spread &b) {
  if (b.w == 0) return a.w == 0 && a.d2 >= b.d2;
  if (a.w == 0) return true;
  return a.d2 * b.w >= b.d2 * a.w;
}

Spread SpreadOf(const std::vector<int64_t> &x, const std::vector<char> &inGroup1) {
  Int s1 = 0, s2 = 0, q = 0, n1 = 0, n2 = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    (inGroup1[i] ? s1 : s2) += x[i];
    (inGroup1[i] ? n1 : n2) += 1;
    q += Int{x[i]} * x[i];
  }
  const Int d = n2 * s1 - n1 * s2;
  return {d * d, n1 * n2 * q - n2 * s1 * s1 - n1 * s2 * s2};
}

// Every split of the subjects into groups of the data's sizes, as group-1 flags.
std::vector<std::vector<char>> AllSplits(const std::vector<int32_t> &groups) {
  const auto n = groups.size();
  const auto n1 = static_cast<std::size_t>(std::count(groups.begin(), groups.end(), 0));
  std::vector<char> flags(n, 0);
  std::fill(flags.begin(), flags.begin() + static_cast<std::ptrdiff_t>(n1), 1);
  std::vector<std::vector<char>> out;
  std::sort(flags.begin(), flags.end());
  do out.push_back(flags);
  while (std::next_permutation(flags.begin(), flags.end()));
  return out;
}

struct Expected {
  std::vector<double> raw, singleStep, stepDown, bh, by;
};

// Two-sided t screen by the book: raw counts, maxima over all variables,
// successive maxima in order of observed |t| made monotone, and BH / BY.
Expected Enumerate(const Data &data) {
  const int64_t V = data.Variables();
  std::vector<std::vector<int64_t>> tenths(static_cast<std::size_t>(V));
  for (int64_t v = 0; v < V; ++v)
    for (double x : data.Column(v)) tenths[static_cast<std::size_t>(v)].push_back(std::llround(x * 10));
  std::vector<char> observedSplit(data.groups.size());
  for (std::size_t i = 0; i < data.groups.size(); ++i) observedSplit[i] = data.groups[i] == 0;
  std::vector<Spread> observed;
  for (const auto &x : tenths) observed.push_back(SpreadOf(x, observedSplit));
  std::vector<int64_t> order(static_cast<std::size_t>(V));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
    return AtLeast(observed[a], observed[b]) && !AtLeast(observed[b], observed[a]);
  });
  const auto splits = AllSplits(data.groups);
  std::vector<int64_t> raw(static_cast<std::size_t>(V)), single(raw), down(raw);
  for (const auto &split : splits) {
    std::vector<Spread> t;
    for (const auto &x : tenths) t.push_back(SpreadOf(x, split));
    for (int64_t i = 0; i < V; ++i) {
      raw[i] += AtLeast(t[i], observed[i]);
      single[i] += std::any_of(t.begin(), t.end(), [&](const Spread &s) { return AtLeast(s, observed[i]); });
      // Successive maxima: over the variable and those after it in observed order.
      const auto at = std::find(order.begin(), order.end(), i) - order.begin();
      bool hit = false;
      for (auto j = at; j < V; ++j) hit = hit || AtLeast(t[order[j]], observed[i]);
      down[i] += hit;
    }
  }
  Expected e;
  const auto total = static_cast<double>(splits.size());
  for (int64_t i = 0; i < V; ++i) {
    e.raw.push_back(raw[i] / total);
    e.singleStep.push_back(single[i] / total);
    e.stepDown.push_back(down[i] / total);
  }
  for (int64_t j = 1; j < V; ++j) e.stepDown[order[j]] = std::max(e.stepDown[order[j]], e.stepDown[order[j - 1]]);
  // BH and BY: p_(i) m / i (times sum 1/k for BY), the smallest from i on, capped at 1.
  std::vector<int64_t> byP(static_cast<std::size_t>(V));
  std::iota(byP.begin(), byP.end(), 0);
  std::stable_sort(byP.begin(), byP.end(), [&](int64_t a, int64_t b) { return e.raw[a] < e.raw[b]; });
  double harmonic = 0;
  for (int64_t k = 1; k <= V; ++k) harmonic += 1.0 / static_cast<double>(k);
  e.bh.assign(static_cast<std::size_t>(V), 0);
  e.by = e.bh;
  for (int64_t i = 0; i < V; ++i) {
    double bh = 1, by = 1;
    for (int64_t j = i; j < V; ++j) {
      bh = std::min(bh, e.raw[byP[j]] * static_cast<double>(V) / static_cast<double>(j + 1));
      by = std::min(by, e.raw[byP[j]] * static_cast<double>(V) * harmonic / static_cast<double>(j + 1));
    }
    e.bh[byP[i]] = bh;
    e.by[byP[i]] = by;
  }
  return e;
}

double Adjusted(const ScreenResult &r, int64_t v, Adjustment a) {
  return r.variables[static_cast<std::size_t>(v)].adjusted[static_cast<std::size_t>(a)];
}

// 4 + 4 subjects, five variables: b repeats a and c is 2a + 3 (their |t|
// tie with a's in every split, in exact arithmetic only for c), d has tied
// values, e is noise.
Data Small() {
  Data d;
  d.subjects = 8;
  d.groups = {0, 1, 0, 1, 0, 1, 0, 1};
  const std::vector<double> a = {5.1, 3.2, 6.4, 2.9, 4.8, 3.3, 5.9, 4.1};
  std::vector<double> c;
  for (double x : a) c.push_back(2 * x + 3);
  const std::vector<double> dd = {1.0, 1.0, 2.0, 1.0, 2.0, 1.0, 2.0, 2.0};
  const std::vector<double> e = {0.3, 0.7, 0.1, 0.9, 0.4, 0.2, 0.8, 0.6};
  for (const auto &column : {a, a, c, dd, e}) d.values.insert(d.values.end(), column.begin(), column.end());
  return d;
}

// 4 + 4 subjects, 23 variables of a few tenths each: many ties among the
// maxima, and more places than the successive maxima cut into stretches.
Data Many() {
  Data d;
  d.subjects = 8;
  d.groups = {1, 0, 0, 1, 1, 0, 0, 1};
  std::mt19937 random(7);
  std::uniform_int_distribution<int> tenths(0, 6);
  for (int i = 0; i < 23 * 8; ++i) d.values.push_back(tenths(random) / 10.0);
  return d;
}

// 4 + 4 subjects, 400 variables: Many's kind of tenths, every fifth a copy
// of the one before and every seventh 2x + 3 of it (ties in exact arithmetic
// only), so that the successive maxima run over several runs of places and
// many resampled statistics sit on a threshold or on the largest after them.
Data Wide() {
  Data d;
  d.subjects = 8;
  d.groups = {1, 0, 0, 1, 1, 0, 0, 1};
  std::mt19937 random(11);
  std::uniform_int_distribution<int> tenths(0, 6);
  for (int v = 0; v < 400; ++v)
    for (int i = 0; i < 8; ++i) {
      const double before = v > 0 ? d.values[static_cast<std::size_t>((v - 1) * 8 + i)] : 0;
      d.values.push_back(v % 5 == 4 ? before : v % 7 == 6 ? 2 * before + 3 : tenths(random) / 10.0);
    }
  return d;
}

TEST(ScreenTest, ExactAdjustmentsMatchPlainEnumeration) {
  for (const Data &data : {Small(), Many(), Wide()}) {
    const Expected want = Enumerate(data);
    ScreenOptions o;
    o.test.exact = true;
    // Every adjustment, and the step-down maxima alone (a path of their own).
    for (const char *adjustments : {"all", "maxT-step-down"}) {
      o.adjustments = ParseAdjustments(adjustments);
      const bool all = std::string(adjustments) == "all";
      for (int threads : {1, 2, 3}) {
        o.test.threads = threads;
        const ScreenResult r = RunScreen(data.View(), o);
        ASSERT_EQ(r.evaluated, 70);
        for (int64_t v = 0; v < data.Variables(); ++v) {
          SCOPED_TRACE(testing::Message() << adjustments << " threads " << threads << " variable " << v);
          EXPECT_DOUBLE_EQ(r.variables[v].pvalue, want.raw[v]);
          EXPECT_DOUBLE_EQ(Adjusted(r, v, Adjustment::kMaxTStepDown), want.stepDown[v]);
          if (!all) continue;
          EXPECT_DOUBLE_EQ(Adjusted(r, v, Adjustment::kMaxTSingleStep), want.singleStep[v]);
          EXPECT_DOUBLE_EQ(Adjusted(r, v, Adjustment::kBH), want.bh[v]);
          EXPECT_DOUBLE_EQ(Adjusted(r, v, Adjustment::kBY), want.by[v]);
          // min-P is at least the raw p and at most 1.
          EXPECT_GE(Adjusted(r, v, Adjustment::kMinPStepDown), want.raw[v]);
          EXPECT_LE(Adjusted(r, v, Adjustment::kMinPStepDown), 1.0);
        }
      }
    }
  }
}

// Random data with ties (one decimal) so that many resampled sums sit on
// the observed one: each variable's raw p must be the driver's on that
// variable alone, for every engine and design.
struct Case {
  const char *name;
  Design design;
  int k;
  const char *statistic;
  Engine engine;
  bool exact;
  int64_t perGroup;
};

class ScreenAloneTest : public testing::TestWithParam<Case> {};

TEST_P(ScreenAloneTest, EachVariableAsTheDriverAlone) {
  const Case c = GetParam();
  std::mt19937_64 random(7);
  std::uniform_int_distribution<int> tenths(0, 30);
  Data data;
  const int groups = c.design == Design::kIndependent ? c.k : c.design == Design::kPaired ? 2 : 1;
  for (int g = 0; g < groups; ++g)
    for (int64_t i = 0; i < c.perGroup; ++i) data.groups.push_back(g);
  data.subjects = static_cast<int64_t>(data.groups.size());
  const int64_t V = 6;
  for (int64_t v = 0; v < V; ++v)
    for (int64_t i = 0; i < data.subjects; ++i)
      data.values.push_back(static_cast<double>(tenths(random) + (data.groups[i] == 0 ? v : 0)) / 10.0);
  ScreenOptions o;
  o.test.design = c.design;
  o.test.statistic = c.statistic;
  o.test.engine = c.engine;
  o.test.exact = c.exact;
  o.test.resamples = 999;
  o.test.stream = 5;
  o.test.threads = 2;
  // A difference of medians has no moments to standardise it by for max-T.
  const Adjustment checked = std::string(c.statistic) == "median" ? Adjustment::kMinPStepDown
                                                                  : Adjustment::kMaxTStepDown;
  o.adjustments = {checked};
  const ScreenResult r = RunScreen(data.View(), o);
  for (int64_t v = 0; v < V; ++v) {
    const std::vector<double> column = data.Column(v);
    std::vector<std::span<const double>> spans;
    for (int g = 0; g < groups; ++g)
      spans.emplace_back(column.data() + g * c.perGroup, static_cast<std::size_t>(c.perGroup));
    Options alone = o.test;
    alone.threads = 1;
    const Result want = RunTest(spans, alone);
    SCOPED_TRACE(testing::Message() << c.name << " variable " << v);
    EXPECT_EQ(r.variables[v].extreme, want.extreme);
    EXPECT_EQ(r.variables[v].pvalue, want.pvalue);
    EXPECT_EQ(r.variables[v].observed, want.observed);
    EXPECT_GE(Adjusted(r, v, checked), r.variables[v].pvalue);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Designs, ScreenAloneTest,
    testing::Values(Case{"t library", Design::kIndependent, 2, "t", Engine::kLibrary, false, 12},
                    Case{"t large", Design::kIndependent, 2, "t", Engine::kLarge, false, 12},
                    Case{"diff exact", Design::kIndependent, 2, "diff", Engine::kAuto, true, 6},
                    Case{"ranksum large", Design::kIndependent, 2, "ranksum", Engine::kLarge, false, 9},
                    Case{"welch library", Design::kIndependent, 2, "welch", Engine::kLibrary, false, 10},
                    Case{"median large", Design::kIndependent, 2, "median", Engine::kLarge, false, 10},
                    Case{"F library", Design::kIndependent, 3, "F", Engine::kLibrary, false, 7},
                    Case{"kruskal exact", Design::kIndependent, 3, "kruskal", Engine::kAuto, true, 4},
                    Case{"paired t library", Design::kPaired, 2, "t", Engine::kLibrary, false, 15},
                    Case{"paired mean exact", Design::kPaired, 2, "mean", Engine::kAuto, true, 12},
                    Case{"one-sample signedrank large", Design::kOneSample, 1, "signedrank", Engine::kLarge, false,
                         20}),
    [](const testing::TestParamInfo<Case> &info) {
      std::string name = info.param.name;
      std::replace_if(
          name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
      return name;
    });

// Missing values omitted: a variable is tested on its own subjects under
// every split of all of them. Independent groups: its t by value, against
// the plain count; pairs: each pattern of the other pairs repeats the
// variable's own patterns evenly, so its p is the driver's on its pairs.
TEST(ScreenTest, MissingValuesPerVariable) {
  Data data = Small();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  data.values[4 * 8 + 2] = nan;  // variable e, subject 3
  ScreenOptions o;
  o.test.exact = true;
  o.test.missing = Missing::kOmit;
  // mu shifts group 1's own subjects, wherever a split puts them.
  for (const double mu : {0.0, 0.5}) {
    o.test.mu = mu;
    const ScreenResult shifted = RunScreen(data.View(), o);
    std::vector<int64_t> x;
    std::vector<int32_t> present;
    for (int64_t i = 0; i < 8; ++i)
      if (i != 2)
        x.push_back(std::llround(data.values[4 * 8 + i] * 10) - (data.groups[i] == 0 ? std::llround(mu * 10) : 0)),
            present.push_back(static_cast<int32_t>(i));
    std::vector<char> observed;
    for (int32_t i : present) observed.push_back(data.groups[i] == 0);
    const Spread t0 = SpreadOf(x, observed);
    int64_t count = 0, splits = 0;
    for (const auto &split : AllSplits(data.groups)) {
      std::vector<char> mine;
      for (int32_t i : present) mine.push_back(split[i]);
      count += AtLeast(SpreadOf(x, mine), t0);
      ++splits;
    }
    SCOPED_TRACE(mu);
    EXPECT_DOUBLE_EQ(shifted.variables[4].pvalue, static_cast<double>(count) / static_cast<double>(splits));
    EXPECT_EQ(shifted.variables[4].groups[0].n, 3);
    EXPECT_EQ(shifted.variables[4].groups[0].dropped, 1);
  }
  o.test.mu = 0;
  const ScreenResult r = RunScreen(data.View(), o);
  // F is t squared for two groups: evaluated group by group as sizes
  // change, it must count what the sum and size products count for |t|.
  ScreenOptions f = o;
  f.test.statistic = "F";
  const ScreenResult rf = RunScreen(data.View(), f);
  EXPECT_DOUBLE_EQ(rf.variables[4].pvalue, r.variables[4].pvalue);
  // The complete variables are untouched by another's missing value.
  const Expected whole = Enumerate(Small());
  for (int64_t v = 0; v < 4; ++v) EXPECT_DOUBLE_EQ(r.variables[v].pvalue, whole.raw[v]);

  Data pairs;
  pairs.groups = {0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1};
  pairs.subjects = 14;
  pairs.values = {5.1, 3.2, 6.4, 2.9, 4.8, 3.3, 5.9, 4.1, 3.0, 5.2, 2.2, 4.0, 3.1, 3.8,
                  1.2, 2.5, nan, 0.4, 3.3, 1.1, 0.9, 1.0, 1.9, 2.0, 0.1, 2.8, 1.4, 0.2};
  ScreenOptions paired = o;
  paired.test.design = Design::kPaired;
  const ScreenResult rp = RunScreen(pairs.View(), paired);
  std::vector<double> x, y;
  for (int64_t i = 0; i < 7; ++i)
    if (i != 2) x.push_back(pairs.values[14 + i]), y.push_back(pairs.values[14 + 7 + i]);
  const std::vector<std::span<const double>> spans = {x, y};
  Options alone = paired.test;
  alone.missing = Missing::kRaise;
  const Result want = RunTest(spans, alone);
  EXPECT_DOUBLE_EQ(rp.variables[1].pvalue, want.pvalue);
  EXPECT_DOUBLE_EQ(rp.variables[1].observed, want.observed);
}

// Standardised maxima by the book. Each variable's scores on its present
// subjects (whole numbers: doubled mid-ranks, or hundredths), every split
// of all subjects (or every sign pattern), and on each: the variable's own
// statistic as an exact fraction (its raw p), and its group-1 sum (or signed
// sum) standardised by the permutation mean and variance of its own present
// scores under that split's group sizes (the maxima).
struct Outcome {
  Int num = 0, den = 1;  // own statistic, oriented by the alternative
  double z = -std::numeric_limits<double>::infinity();
  bool defined = false;
};

Outcome Evaluate(const std::vector<Int> &u, const std::vector<char> &flag, bool signs, bool ranks, Alternative side) {
  Outcome o;
  const auto orient = [&](double z) {
    return side == Alternative::kGreater ? z : side == Alternative::kLess ? -z : std::fabs(z);
  };
  Int total = 0, squares = 0, s1 = 0, n1 = 0;
  const auto n = static_cast<Int>(u.size());
  for (std::size_t i = 0; i < u.size(); ++i) {
    total += u[i];
    squares += u[i] * u[i];
    if (flag[i]) s1 += u[i], ++n1;
  }
  if (signs) {
    const Int key = total - 2 * s1;  // flagged subjects negated
    o.num = side == Alternative::kTwoSided ? (key < 0 ? -key : key) : side == Alternative::kLess ? -key : key;
    o.z = orient(static_cast<double>(key) / std::sqrt(static_cast<double>(squares)));
    o.defined = true;
    return o;
  }
  const Int n2 = n - n1;
  if (n1 == 0 || n2 == 0) return o;
  if (ranks) {  // doubled ranks: 2U = S1 - n1 (n1 + 1), its centre n1 n2
    const Int twiceU = s1 - n1 * (n1 + 1), centred = twiceU - n1 * n2;
    o.num = side == Alternative::kTwoSided ? (centred < 0 ? -centred : centred)
            : side == Alternative::kLess   ? -twiceU
                                           : twiceU;
  } else {  // difference of means: (n2 S1 - n1 S2) / (n1 n2)
    const Int d = n2 * s1 - n1 * (total - s1);
    o.num = side == Alternative::kTwoSided ? (d < 0 ? -d : d) : side == Alternative::kLess ? -d : d;
    o.den = n1 * n2;
  }
  const auto N = static_cast<double>(n), N1 = static_cast<double>(n1), N2 = static_cast<double>(n2);
  const double spread = static_cast<double>(squares) - static_cast<double>(total) * static_cast<double>(total) / N;
  o.z = orient((static_cast<double>(s1) - N1 * static_cast<double>(total) / N) /
               std::sqrt(N1 * N2 / (N * (N - 1)) * spread));
  o.defined = true;
  return o;
}

Expected EnumerateStandardised(const Data &data, bool signs, bool ranks, Alternative side) {
  const int64_t V = data.Variables();
  std::vector<std::vector<char>> labellings;
  std::vector<char> observedFlags(static_cast<std::size_t>(data.subjects), 0);
  if (signs) {
    for (int64_t pattern = 0; pattern < (int64_t{1} << data.subjects); ++pattern) {
      std::vector<char> f;
      for (int64_t i = 0; i < data.subjects; ++i) f.push_back(static_cast<char>(pattern >> i & 1));
      labellings.push_back(f);
    }
  } else {
    labellings = AllSplits(data.groups);
    for (std::size_t i = 0; i < observedFlags.size(); ++i) observedFlags[i] = data.groups[i] == 0;
  }
  // Scores of each variable's present subjects: hundredths, or doubled
  // mid-ranks (of |x|, signed, for sign flips).
  std::vector<std::vector<Int>> scores(static_cast<std::size_t>(V));
  std::vector<std::vector<int64_t>> present(static_cast<std::size_t>(V));
  for (int64_t v = 0; v < V; ++v) {
    const std::vector<double> x = data.Column(v);
    for (int64_t i = 0; i < data.subjects; ++i)
      if (!std::isnan(x[i])) present[v].push_back(i);
    for (int64_t i : present[v]) {
      if (!ranks) {
        scores[v].push_back(std::llround(x[i] * 100));
        continue;
      }
      const double a = signs ? std::fabs(x[i]) : x[i];
      Int below = 0, equal = 0;
      for (int64_t j : present[v]) {
        const double b = signs ? std::fabs(x[j]) : x[j];
        below += b < a;
        equal += b == a;
      }
      const Int rank = 2 * below + equal + 1;
      scores[v].push_back(signs && x[i] < 0 ? -rank : rank);
    }
  }
  const auto outcomes = [&](const std::vector<char> &flags) {
    std::vector<Outcome> out;
    for (int64_t v = 0; v < V; ++v) {
      std::vector<char> mine;
      for (int64_t i : present[v]) mine.push_back(flags[i]);
      out.push_back(Evaluate(scores[v], mine, signs, ranks, side));
    }
    return out;
  };
  const std::vector<Outcome> observed = outcomes(observedFlags);
  const auto reaches = [](double z, double floor) { return z >= floor - 1e-9 * std::max(1.0, std::fabs(floor)); };
  std::vector<int64_t> order(static_cast<std::size_t>(V));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return observed[a].z > observed[b].z; });
  std::vector<int64_t> raw(static_cast<std::size_t>(V)), single(raw), down(raw);
  for (const auto &flags : labellings) {
    const std::vector<Outcome> now = outcomes(flags);
    for (int64_t i = 0; i < V; ++i) {
      raw[i] += now[i].defined && now[i].num * observed[i].den >= observed[i].num * now[i].den;
      double largest = -std::numeric_limits<double>::infinity();
      for (const Outcome &o : now) largest = std::max(largest, o.z);
      single[i] += reaches(largest, observed[i].z);
      const auto at = std::find(order.begin(), order.end(), i) - order.begin();
      largest = -std::numeric_limits<double>::infinity();
      for (auto j = at; j < V; ++j) largest = std::max(largest, now[order[j]].z);
      down[i] += reaches(largest, observed[i].z);
    }
  }
  Expected e;
  const auto total = static_cast<double>(labellings.size());
  for (int64_t i = 0; i < V; ++i) {
    e.raw.push_back(static_cast<double>(raw[i]) / total);
    e.singleStep.push_back(static_cast<double>(single[i]) / total);
    e.stepDown.push_back(static_cast<double>(down[i]) / total);
  }
  for (int64_t j = 1; j < V; ++j) e.stepDown[order[j]] = std::max(e.stepDown[order[j]], e.stepDown[order[j - 1]]);
  return e;
}

// 5 + 5 subjects, decimals and ties. 'separated' has two values missing and
// its 8 others perfectly separated; 'small' and 'large' differ in scale by
// a hundred; 'holed' misses one value.
Data Mixed() {
  Data d;
  d.subjects = 10;
  d.groups = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  d.values = {8.5,  9.1,  nan,  7.9,  8.8,   2.3,  nan,   3.1,  1.4,  2.7,    // separated
              5.2,  4.1,  6.3,  4.1,  5.0,   3.9,  4.4,   5.2,  2.8,  3.3,    // ties
              0.12, 0.07, 0.25, 0.1,  0.3,   0.05, 0.18,  0.02, 0.2,  0.15,   // small
              12.0, nan,  14.5, 11.0, 13.25, 10.5, 12.75, 9.0,  11.5, 10.0,   // holed
              30.0, 70.0, 10.0, 90.0, 40.0,  20.0, 80.0,  60.0, 50.0, 45.0};  // large noise
  return d;
}

// 7 differences, one sample: decimals, ties of |x|, scales a hundred apart,
// and two variables missing a value.
Data Differences() {
  Data d;
  d.subjects = 7;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  d.values = {1.2,  2.5,   nan,  0.4,  3.3,  1.1,  0.9,   //
              -0.5, 1.5,   2.25, -1.0, 0.75, 1.5,  2.0,   //
              10.5, -3.0,  80.0, 65.0, -2.5, 70.0, 95.0,  //
              0.03, -0.02, 0.04, nan,  0.01, 0.35, -0.05};
  return d;
}

// Complete data, no ties: every variable's standardisation is one map,
// under which today's maxima stand to the bit.
Data Untied() {
  Data d;
  d.subjects = 8;
  d.groups = {0, 1, 0, 1, 0, 1, 0, 1};
  d.values = {5.1,  3.2,  6.4,  2.9,  4.8, 3.3,  5.9, 4.1,  //
              0.3,  0.7,  0.1,  0.9,  0.4, 0.2,  0.8, 0.6,  //
              12.5, 11.0, 14.0, 10.5, 9.5, 13.0, 8.0, 7.5};
  return d;
}

// max-T over variables whose null distributions differ (missing values,
// scales, tied scores) compares each one standardised by its own
// permutation moments; raw p-values stay each variable's own.
TEST(ScreenTest, MaxTComparesStandardisedStatistics) {
  struct StandardCase {
    const char *name;
    Data data;
    Design design;
    const char *statistic;
    Alternative side;
  };
  const std::vector<StandardCase> cases = {
      {"ranksum, missing values", Mixed(), Design::kIndependent, "ranksum", Alternative::kTwoSided},
      {"ranksum greater, missing values", Mixed(), Design::kIndependent, "ranksum", Alternative::kGreater},
      {"diff less, missing values", Mixed(), Design::kIndependent, "diff", Alternative::kLess},
      {"diff, complete",
       [] {
         Data d = Mixed();
         d.values.erase(d.values.begin(), d.values.begin() + 10);
         d.values.erase(d.values.begin() + 20, d.values.begin() + 30);
         return d;
       }(),
       Design::kIndependent, "diff", Alternative::kTwoSided},
      {"ranksum, complete, untied", Untied(), Design::kIndependent, "ranksum", Alternative::kTwoSided},
      {"mean, missing values", Differences(), Design::kOneSample, "mean", Alternative::kTwoSided},
      {"signedrank greater, missing values", Differences(), Design::kOneSample, "signedrank", Alternative::kGreater},
  };
  for (const StandardCase &c : cases) {
    const bool signs = c.design == Design::kOneSample;
    const std::string statistic = c.statistic;
    const Expected want = EnumerateStandardised(c.data, signs, statistic != "diff" && statistic != "mean", c.side);
    ScreenOptions o;
    o.test.design = c.design;
    o.test.statistic = c.statistic;
    o.test.alternative = c.side;
    o.test.exact = true;
    o.test.missing = Missing::kOmit;
    for (const char *adjustments : {"all", "maxT-step-down"}) {
      o.adjustments = ParseAdjustments(adjustments);
      for (int threads : {1, 2}) {
        o.test.threads = threads;
        const ScreenResult r = RunScreen(c.data.View(), o);
        for (int64_t v = 0; v < c.data.Variables(); ++v) {
          SCOPED_TRACE(testing::Message()
                       << c.name << ", " << adjustments << ", threads " << threads << ", variable " << v);
          // Shares of whole counts: equal to the bit.
          EXPECT_EQ(r.variables[v].pvalue, want.raw[v]);
          EXPECT_EQ(Adjusted(r, v, Adjustment::kMaxTStepDown), want.stepDown[v]);
          if (std::string(adjustments) == "all") {
            EXPECT_EQ(Adjusted(r, v, Adjustment::kMaxTSingleStep), want.singleStep[v]);
          }
        }
      }
    }
  }
  // Unstandardised, the separated variable's U could never reach the
  // complete ones' largest: its max-T p would be 1.
  ScreenOptions o;
  o.test.statistic = "ranksum";
  o.test.exact = true;
  o.test.missing = Missing::kOmit;
  EXPECT_LT(Adjusted(RunScreen(Mixed().View(), o), 0, Adjustment::kMaxTSingleStep), 0.2);
}

TEST(ScreenTest, UndefinedVariablesAreNotedAndLeftOut) {
  Data data = Small();
  std::fill(data.values.begin() + 4 * 8, data.values.end(), 2.5);  // e constant
  ScreenOptions o;
  o.test.exact = true;
  const ScreenResult r = RunScreen(data.View(), o);
  EXPECT_TRUE(std::isnan(r.variables[4].pvalue));
  EXPECT_NE(r.variables[4].note.find("all values are equal"), std::string::npos);
  Data four = Small();
  four.values.resize(4 * 8);
  const Expected want = Enumerate(four);
  for (int64_t v = 0; v < 4; ++v) EXPECT_DOUBLE_EQ(Adjusted(r, v, Adjustment::kMaxTStepDown), want.stepDown[v]);
}

TEST(ScreenTest, Refusals) {
  const Data data = Small();
  struct Refusal {
    const char *why;
    ScreenOptions options;
    Data data;
    const char *message;
  };
  std::vector<Refusal> cases;
  const ScreenOptions plain;
  {
    Data missing = data;
    missing.values[8 + 2] = std::numeric_limits<double>::quiet_NaN();
    cases.push_back({"missing value", plain, missing, "variable 2 has a missing value (NaN) for subject 3"});
  }
  {
    ScreenOptions doubled;
    doubled.test.twoSided = TwoSided::kDoubled;
    cases.push_back({"doubled two-sided", doubled, data, "doubled two-sided rule does not apply"});
  }
  {
    ScreenOptions many;
    many.adjustments = ParseAdjustments("minP-step-down");
    many.test.resamples = kMaxMinPStatistics / 5 + 1;
    cases.push_back({"min-P beyond its cap", many, data, "max_minp_statistics"});
  }
  {
    ScreenOptions negative;
    negative.test.threads = -1;
    cases.push_back({"negative threads", negative, data, "threads must not be negative"});
  }
  {
    Data ragged = data;
    ragged.values.pop_back();
    cases.push_back({"values not a whole number of variables", plain, ragged, "do not make whole variables"});
  }
  {
    Data labels = data;
    labels.groups.pop_back();
    cases.push_back({"labels for fewer subjects", plain, labels, "group labels for 8 subjects"});
  }
  {
    ScreenOptions median;
    median.test.statistic = "median";
    cases.push_back({"median under max-T", median, data, "minP-step-down, BH or BY"});
  }
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    try {
      RunScreen(c.data.View(), c.options);
      ADD_FAILURE() << "not refused";
    } catch (const TestError &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(ParseAdjustments("maxT,BH"), OptionError);
  EXPECT_TRUE(ParseAdjustments("none").empty());
  EXPECT_THROW(ParseAdjustments("none,BH"), OptionError);
}

}  // namespace
