// Association tests (pearson, spearman, kendall) against a plain model
// written here: every fixture holds whole tenths, the statistics are formed
// the textbook way in integers (n sum x y - sum x sum y; doubled mid-ranks;
// concordant less discordant pairs), so that orders that tie in exact
// arithmetic tie here whatever the driver's summation order. Resamples of
// the library engine are checked against the exported routines' own loop
// (InitRan3, then one Melange a resample).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "Driver.h"
#include "Quibrel1.h"
#include "quibrel_engine.h"

namespace {

using namespace quibrel::engine;
__extension__ using Int = __int128;

enum class Stat { kPearson, kSpearman, kKendall };
const char *NameOf(Stat s) { return s == Stat::kPearson ? "pearson" : s == Stat::kSpearman ? "spearman" : "kendall"; }

int Sign(Int v) { return (v > 0) - (v < 0); }

// The statistic of (x_i, y_perm[i]) for every perm, as a whole number that
// orders perms as the statistic does, and the statistic itself.
class Model {
 public:
  Model(Stat stat, const std::vector<int64_t> &x, const std::vector<int64_t> &y) : stat_(stat) {
    a_ = stat == Stat::kSpearman ? DoubledRanks(x) : x;
    b_ = stat == Stat::kSpearman ? DoubledRanks(y) : y;
    const auto n = static_cast<Int>(a_.size());
    for (std::size_t i = 0; i < a_.size(); ++i)
      sa_ += a_[i], sb_ += b_[i], saa_ += Int{a_[i]} * a_[i], sbb_ += Int{b_[i]} * b_[i];
    if (stat == Stat::kKendall) {
      const auto tied = [](const std::vector<int64_t> &v) {
        Int pairs = 0;
        for (std::size_t i = 0; i < v.size(); ++i)
          for (std::size_t j = i + 1; j < v.size(); ++j) pairs += v[i] == v[j];
        return pairs;
      };
      const Int n0 = n * (n - 1) / 2;
      scale_ = std::sqrt(static_cast<long double>(n0 - tied(a_)) * static_cast<long double>(n0 - tied(b_)));
    } else {
      scale_ = std::sqrt(static_cast<long double>(n * saa_ - sa_ * sa_) *
                         static_cast<long double>(n * sbb_ - sb_ * sb_));
    }
  }

  Int Key(const std::vector<int32_t> &perm) const {
    const std::size_t n = a_.size();
    Int key = 0;
    if (stat_ == Stat::kKendall) {
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) key += Sign(a_[i] - a_[j]) * Sign(b_[perm[i]] - b_[perm[j]]);
      return key;
    }
    for (std::size_t i = 0; i < n; ++i) key += Int{a_[i]} * b_[perm[i]];
    return static_cast<Int>(n) * key - sa_ * sb_;
  }
  double Value(Int key) const { return static_cast<double>(static_cast<long double>(key) / scale_); }

 private:
  // 2 x mid-rank: 2 (values below) + (values equal) + 1, a whole number.
  static std::vector<int64_t> DoubledRanks(const std::vector<int64_t> &v) {
    std::vector<int64_t> out;
    for (int64_t a : v) {
      int64_t below = 0, equal = 0;
      for (int64_t b : v) below += b < a, equal += b == a;
      out.push_back(2 * below + equal + 1);
    }
    return out;
  }
  Stat stat_;
  std::vector<int64_t> a_, b_;
  Int sa_ = 0, sb_ = 0, saa_ = 0, sbb_ = 0;
  long double scale_ = 1;
};

bool Extreme(Alternative alternative, Int key, Int observed) {
  switch (alternative) {
    case Alternative::kGreater:
      return key >= observed;
    case Alternative::kLess:
      return key <= observed;
    default:
      return (key < 0 ? -key : key) >= (observed < 0 ? -observed : observed);
  }
}

std::vector<int32_t> Identity(std::size_t n) {
  std::vector<int32_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// Extreme orders among all n! (lexicographic enumeration).
int64_t ExactExtreme(const Model &model, std::size_t n, Alternative alternative) {
  std::vector<int32_t> perm = Identity(n);
  const Int observed = model.Key(perm);
  int64_t extreme = 0;
  do extreme += Extreme(alternative, model.Key(perm), observed);
  while (std::next_permutation(perm.begin(), perm.end()));
  return extreme;
}

std::vector<double> Tenths(const std::vector<int64_t> &v, double scale = 10, double offset = 0) {
  std::vector<double> out;
  for (int64_t a : v) out.push_back(offset + static_cast<double>(a) / scale);
  return out;
}

Result Associate(const std::vector<double> &x, const std::vector<double> &y, Options o) {
  o.design = Design::kAssociation;
  const std::span<const double> groups[] = {x, y};
  return RunTest(groups, o);
}

struct Fixture {
  const char *name;
  std::vector<int64_t> x, y;  // multiples of 1 / scale
  double scale = 10;
  double offset = 0;  // added to x and y: tests the centring
};

// Small samples with ties in x, in y and in both; one far from zero (in
// eighths, so that offset values stay exact in binary).
const Fixture kFixtures[] = {
    {"n5 ties", {12, 15, 15, 9, 20}, {30, 31, 29, 31, 40}},
    {"n6 ties both", {1, 2, 2, 3, 3, 3}, {5, 5, 7, 6, 7, 9}},
    {"n7 negative", {-4, 7, 7, 0, 13, -4, 2}, {11, -3, 5, 5, 0, 20, 5}},
    {"n6 offset", {103, 101, 108, 101, 110, 104}, {52, 57, 57, 60, 55, 61}, 8, 1048576},
    {"n7 two levels", {0, 0, 0, 1, 1, 1, 1}, {3, 1, 3, 1, 3, 3, 1}},
};

TEST(Association, ExactPAndObservedAgainstTheTextbookInIntegers) {
  for (const Fixture &f : kFixtures)
    for (Stat stat : {Stat::kPearson, Stat::kSpearman, Stat::kKendall}) {
      SCOPED_TRACE(testing::Message() << f.name << " " << NameOf(stat));
      const Model model(stat, f.x, f.y);
      const std::size_t n = f.x.size();
      const double observed = model.Value(model.Key(Identity(n)));
      int64_t orders = 1;
      for (std::size_t i = 2; i <= n; ++i) orders *= static_cast<int64_t>(i);
      for (Alternative alternative : {Alternative::kTwoSided, Alternative::kGreater, Alternative::kLess}) {
        Options o;
        o.statistic = NameOf(stat);
        o.alternative = alternative;
        o.exact = true;
        const Result r = Associate(Tenths(f.x, f.scale, f.offset), Tenths(f.y, f.scale, f.offset), o);
        EXPECT_EQ(r.evaluated, orders);
        EXPECT_EQ(r.extreme, ExactExtreme(model, n, alternative)) << Name(alternative);
        EXPECT_NEAR(r.observed, observed, 1e-12);
        EXPECT_EQ(r.estimate, r.observed);
        EXPECT_EQ(r.nullCentre, 0);
      }
    }
}

// Pearson at extreme scales (x times 2^700, y times 2^-700, both far out
// together; 1e300 and 1e-300 values): r, its interval and the exact count
// as at scale 1, where sums of squares would overflow or vanish if formed
// as they stand.
TEST(Association, PearsonAtExtremeScales) {
  const Fixture &f = kFixtures[2];
  Options o;
  o.exact = true;
  const Result plain = Associate(Tenths(f.x), Tenths(f.y), o);
  const auto scaled = [&](const std::vector<int64_t> &v, double factor) {
    std::vector<double> out = Tenths(v);
    for (double &a : out) a *= factor;
    return out;
  };
  const std::pair<double, double> factors[] = {{0x1p700, 1},
                                               {1, 0x1p-700},
                                               {0x1p700, 0x1p-700},
                                               {0x1p-1000, 0x1p-1000},
                                               {1e299, 1e-299}};
  for (const auto &[fx, fy] : factors) {
    SCOPED_TRACE(testing::Message() << fx << " " << fy);
    const Result r = Associate(scaled(f.x, fx), scaled(f.y, fy), o);
    EXPECT_NEAR(r.observed, plain.observed, 1e-14);
    EXPECT_EQ(r.extreme, plain.extreme);
    ASSERT_TRUE(r.hasConfInt);
    EXPECT_NEAR(r.confLow, plain.confLow, 1e-14);
    EXPECT_NEAR(r.confHigh, plain.confHigh, 1e-14);
  }
}

// The Fisher z interval: tanh(atanh r -+ z / sqrt(n - 3)), two-sided and one.
TEST(Association, PearsonIntervalIsFishersZ) {
  const Fixture &f = kFixtures[2];
  const double r = Model(Stat::kPearson, f.x, f.y).Value(Model(Stat::kPearson, f.x, f.y).Key(Identity(7)));
  const double half2 = 1.959963984540054 / 2, half1 = 1.6448536269514722 / 2;  // sqrt(7 - 3) = 2
  Options o;
  const Result two = Associate(Tenths(f.x), Tenths(f.y), o);
  ASSERT_TRUE(two.hasConfInt);
  EXPECT_NEAR(two.confLow, std::tanh(std::atanh(r) - half2), 1e-12);
  EXPECT_NEAR(two.confHigh, std::tanh(std::atanh(r) + half2), 1e-12);
  EXPECT_EQ(two.confMethod, "Fisher z (normal approximation)");
  o.alternative = Alternative::kGreater;
  const Result greater = Associate(Tenths(f.x), Tenths(f.y), o);
  EXPECT_NEAR(greater.confLow, std::tanh(std::atanh(r) - half1), 1e-12);
  EXPECT_EQ(greater.confHigh, 1);
  o.statistic = "kendall";
  EXPECT_FALSE(Associate(Tenths(f.x), Tenths(f.y), o).hasConfInt);
  // Three pairs: no interval, and a note says why.
  Options three;
  const Result small = Associate({1, 2, 4}, {2, 1, 5}, three);
  EXPECT_FALSE(small.hasConfInt);
  EXPECT_NE(small.estimateNote.find("at least 4 pairs"), std::string::npos);
}

// n = 9: Monte Carlo p-values of both engines hold the exact p (all 9!
// orders, counted by the model) inside their 99% interval.
TEST(Association, MonteCarloHoldsTheExactPForNineOrders) {
  const std::vector<int64_t> x{3, 8, 8, 1, 12, 5, 5, 9, 2}, y{7, 6, 9, 4, 9, 9, 3, 11, 6};
  for (Stat stat : {Stat::kPearson, Stat::kSpearman, Stat::kKendall}) {
    const double exact = static_cast<double>(ExactExtreme(Model(stat, x, y), 9, Alternative::kTwoSided)) / 362880.0;
    EXPECT_GT(exact, 0.01);
    EXPECT_LT(exact, 0.9);
    for (Engine engine : {Engine::kLibrary, Engine::kLarge}) {
      SCOPED_TRACE(testing::Message() << NameOf(stat) << " " << Name(engine));
      Options o;
      o.statistic = NameOf(stat);
      o.engine = engine;
      o.resamples = 20000;
      const Result r = Associate(Tenths(x), Tenths(y), o);
      EXPECT_LE(r.ciLow, exact);
      EXPECT_GE(r.ciHigh, exact);
    }
  }
}

// The library engine's resamples are the exported routines' permutations:
// InitRan3(stream), then Melange over the n positions, y_order[i] against
// x_i; every statistic and the count, on 1, 2 and 3 threads.
TEST(Association, LibraryResamplesAreMelangesPermutations) {
  const std::vector<int64_t> x{4, 1, 7, 7, 2, 9, 4, 4, 12, 0, 3, 7}, y{2, 2, 5, 8, 1, 5, 5, 3, 9, 2, 6, 5};
  const int64_t resamples = 3000, stream = 5;
  for (Stat stat : {Stat::kPearson, Stat::kSpearman, Stat::kKendall}) {
    SCOPED_TRACE(NameOf(stat));
    const Model model(stat, x, y);
    const auto n = static_cast<int32_t>(x.size());
    const Int observed = model.Key(Identity(x.size()));
    std::vector<int32_t> order = Identity(x.size());
    std::vector<double> keys(x.size()), expected;
    double *keyArray = keys.data();
    int32_t *orderArray = order.data();
    int64_t extreme = 0;
    InitRan3(static_cast<int32_t>(stream));
    for (int64_t r = 0; r < resamples; ++r) {
      Melange(&keyArray, &orderArray, n, 0);
      const Int key = model.Key(order);
      expected.push_back(model.Value(key));
      extreme += Extreme(Alternative::kTwoSided, key, observed);
    }
    for (int threads : {1, 2, 3}) {
      SCOPED_TRACE(threads);
      Options o;
      o.statistic = NameOf(stat);
      o.engine = Engine::kLibrary;
      o.resamples = resamples;
      o.stream = stream;
      o.threads = threads;
      o.keepNullDistribution = true;
      const Result r = Associate(Tenths(x), Tenths(y), o);
      EXPECT_EQ(r.extreme, extreme);
      ASSERT_EQ(r.nullDistribution.size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(r.nullDistribution[i], expected[i], 1e-12) << i;
    }
  }
}

// Every engine gives the same bits on 1, 2 and 3 threads.
TEST(Association, ThreadsGiveTheSameAnswer) {
  std::vector<double> x, y;
  for (int i = 0; i < 60; ++i) {
    x.push_back(static_cast<double>((i * 37) % 11) / 10);
    y.push_back(static_cast<double>((i * 53) % 13 + (i * 37) % 11) / 10);
  }
  const std::vector<double> x8(x.begin(), x.begin() + 8), y8(y.begin(), y.begin() + 8);
  for (const char *statistic : {"pearson", "spearman", "kendall"})
    for (int mode = 0; mode < 3; ++mode) {  // library, large, exact
      SCOPED_TRACE(testing::Message() << statistic << " " << mode);
      std::vector<Result> results;
      for (int threads : {1, 2, 3}) {
        Options o;
        o.statistic = statistic;
        o.engine = mode == 1 ? Engine::kLarge : Engine::kLibrary;
        o.exact = mode == 2;
        o.resamples = 4000;
        o.threads = threads;
        o.keepNullDistribution = true;
        results.push_back(mode == 2 ? Associate(x8, y8, o) : Associate(x, y, o));
      }
      for (const Result &r : results) {
        EXPECT_EQ(r.extreme, results[0].extreme);
        EXPECT_EQ(r.pvalue, results[0].pvalue);
        ASSERT_EQ(r.nullDistribution.size(), results[0].nullDistribution.size());
        EXPECT_EQ(std::memcmp(r.nullDistribution.data(), results[0].nullDistribution.data(),
                              r.nullDistribution.size() * sizeof(double)),
                  0);
      }
    }
}

// A pair with a missing value is dropped whole: the same answer as without it.
TEST(Association, OmittedPairsAreDroppedWhole) {
  const double nan = std::nan("");
  Options o;
  o.exact = true;
  o.statistic = "spearman";
  o.missing = Missing::kOmit;
  const Result dropped = Associate({1.5, nan, 2.5, 0.5, 4, 3.5}, {2, 9, nan, 1, 3, 3}, o);
  const Result plain = Associate({1.5, 0.5, 4, 3.5}, {2, 1, 3, 3}, o);
  EXPECT_EQ(dropped.extreme, plain.extreme);
  EXPECT_EQ(dropped.evaluated, 24);
  EXPECT_EQ(dropped.observed, plain.observed);
  EXPECT_EQ(dropped.groups[0].n, 4);
}

TEST(Association, Refusals) {
  const double nan = std::nan("");
  struct Refusal {
    const char *name;
    std::vector<std::vector<double>> groups;
    Options options;
    const char *says;
    bool optionError;
  };
  const auto with = [](auto change) {
    Options o;
    o.design = Design::kAssociation;
    change(o);
    return o;
  };
  const auto plain = with([](Options &) {});
  const std::vector<double> ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, tenY{2, 1, 4, 3, 6, 5, 8, 7, 10, 9};
  const Refusal refusals[] = {
      {"two pairs", {{1, 2}, {3, 4}}, plain, "at least 3 pairs", false},
      {"constant x", {{2, 2, 2, 2}, {1, 2, 3, 4}}, plain, "x is constant", false},
      {"constant y",
       {{1, 2, 3, 4}, {5, 5, 5, 5}},
       with([](Options &o) { o.statistic = "kendall"; }),
       "y is constant",
       false},
      {"lengths differ", {{1, 2, 3, 4}, {1, 2, 3}}, plain, "differ in length (4 and 3", false},
      {"missing", {{1, 2, nan, 4}, {1, 2, 3, 4}}, plain, "pair 3 has a missing value", false},
      {"two left",
       {{1, 2, nan, 4}, {1, nan, 3, 4}},
       with([](Options &o) { o.missing = Missing::kOmit; }),
       "at least 3 pairs",
       false},
      {"three variables", {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}}, plain, "exactly two variables", false},
      {"group statistic",
       {{1, 2, 3}, {3, 1, 2}},
       with([](Options &o) { o.statistic = "t"; }),
       "use pearson, spearman, kendall",
       true},
      {"mu", {{1, 2, 3}, {3, 1, 2}}, with([](Options &o) { o.mu = 1; }), "mu does not apply", true},
      {"exact beyond the cap", {ten, tenY}, with([](Options &o) { o.exact = true; }), "10! = 3628800 orders", false},
  };
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.name);
    std::vector<std::span<const double>> groups(r.groups.begin(), r.groups.end());
    try {
      RunTest(groups, r.options);
      ADD_FAILURE() << "not refused";
    } catch (const OptionError &e) {
      EXPECT_TRUE(r.optionError) << e.what();
      EXPECT_NE(std::string(e.what()).find(r.says), std::string::npos) << e.what();
    } catch (const TestError &e) {
      EXPECT_FALSE(r.optionError) << e.what();
      EXPECT_NE(std::string(e.what()).find(r.says), std::string::npos) << e.what();
    }
  }
}

// Through the C interface: k = 2 variables; a screen, which relabels groups
// or signs, refuses the design.
TEST(Association, CInterface) {
  const double x[] = {1.5, 2.5, 0.5, 4, 3.5}, y[] = {2, 2.5, 1, 3, 3};
  const double *groups[] = {x, y};
  const int64_t sizes[] = {5, 5};
  quibrel_options o;
  quibrel_options_init(&o);
  o.design = "association";
  o.statistic = "kendall";
  o.exact = 1;
  quibrel_result r;
  char error[200] = "";
  ASSERT_EQ(quibrel_test(groups, sizes, 2, &o, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &r, error, 200),
            QUIBREL_OK)
      << error;
  EXPECT_EQ(r.evaluated, 120);
  EXPECT_STREQ(r.design, "association");
  EXPECT_STREQ(r.estimate_name, "tau");
  const double values[] = {1, 2, 3, 4, 2, 1, 4, 3};
  const int32_t labels[] = {0, 0, 1, 1};
  EXPECT_EQ(quibrel_screen(values, 4, 2, labels, nullptr, &o, nullptr, nullptr, nullptr, nullptr, nullptr, error, 200),
            QUIBREL_EINVAL);
  EXPECT_NE(std::string(error).find("association"), std::string::npos) << error;
}

}  // namespace
