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
  for (int64_t j = 1; j < V; ++j)
    e.stepDown[order[j]] = std::max(e.stepDown[order[j]], e.stepDown[order[j - 1]]);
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
    EXPECT_GE(Adjusted(r, v, Adjustment::kMaxTStepDown), r.variables[v].pvalue);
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
                    Case{"one-sample signedrank large", Design::kOneSample, 1, "signedrank", Engine::kLarge,
                         false, 20}),
    [](const testing::TestParamInfo<Case> &info) {
      std::string name = info.param.name;
      std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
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
