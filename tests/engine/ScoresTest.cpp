// The scored statistics (ansari ... median-test) against coin: the
// standardised statistic and its exact and asymptotic p-values for two
// groups, the quadratic form and its p-values for three, the exact
// distribution counted past enumeration where the scores are whole numbers
// (or halves, or quarters), and the refusal where they are not.
//
// Expected values: R 4 with coin, on these data (decimals and ties):
//   x <- c(1.2, 3.4, 2.2, 5.0, 3.4, 0.8, 4.1)
//   y <- c(2.9, 3.4, 6.7, 0.1, 7.5, 2.2, 8.8, 4.0)
//   d <- data.frame(v = c(x, y), g = factor(rep(c("x", "y"), c(7, 8))))
//   t <- ansari_test(v ~ g, data = d, distribution = "exact", alternative = "less")
//   statistic(t); pvalue(t); pvalue(ansari_test(v ~ g, data = d, alternative = "less"))
// and likewise mood_test, klotz_test, conover_test, fligner_test,
// normal_test (vdw), savage_test and median_test. coin has no Siegel-Tukey
// test: its expected values are independence_test(v ~ g, data = d, ytrafo =
// function(data) trafo(data, numeric_trafo = siegel)), siegel() the
// alternating ranks averaged over ties written in R, and coin's "greater"
// for its "less" (the scores fall as group 1's scale grows, which ansari_test
// accounts for itself). The engine ties decimals as written (Decimal.h), so
// fligner's, whose distances from a group median of 3.7 tie only in exact
// arithmetic, are coin's on the data in whole tenths (v * 10).
#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "Driver.h"

namespace {

using namespace quibrel::engine;
using Data = std::vector<std::vector<double>>;

const Data kTwo{{1.2, 3.4, 2.2, 5.0, 3.4, 0.8, 4.1}, {2.9, 3.4, 6.7, 0.1, 7.5, 2.2, 8.8, 4.0}};
// a <- c(2.5, 3.1, 4.8, 3.1); b <- c(5.2, 6.0, 3.1, 7.4); cc <- c(1.0, 2.5, 9.3)
// d <- data.frame(v = c(a, b, cc), g = factor(rep(c("a", "b", "c"), c(4, 4, 3))))
// t <- ansari_test(v ~ g, data = d); statistic(t); pvalue(t)
// The exact p: coin's scores (t@statistic@ytrans) summed over each of the
// 11550 relabellings into groups of 4, 4 and 3, enumerated in R, counting
// those whose quadratic form is at least the observed one less 1e-9 of it.
const Data kThree{{2.5, 3.1, 4.8, 3.1}, {5.2, 6.0, 3.1, 7.4}, {1.0, 2.5, 9.3}};

Result RunScored(const Data &data, const std::string &statistic, Alternative alternative, bool exact, bool asymptotic) {
  Options o;
  o.statistic = statistic;
  o.alternative = alternative;
  o.exact = exact;
  o.asymptotic = asymptotic;
  const std::vector<std::span<const double>> groups(data.begin(), data.end());
  return RunTest(groups, o);
}

struct Case {
  const char *statistic;
  Alternative alternative;
  double observed, exact, asymptotic;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.statistic << " " << Name(c.alternative); }

class TwoGroupScores : public testing::TestWithParam<Case> {};

TEST_P(TwoGroupScores, MatchCoin) {
  const Case &c = GetParam();
  const Result exact = RunScored(kTwo, c.statistic, c.alternative, true, false);
  EXPECT_NEAR(exact.observed, c.observed, 1e-10);
  EXPECT_NEAR(exact.pvalue, c.exact, 1e-11);
  const Result asymptotic = RunScored(kTwo, c.statistic, c.alternative, false, true);
  EXPECT_NEAR(asymptotic.observed, c.observed, 1e-10);
  EXPECT_NEAR(asymptotic.pvalue, c.asymptotic, 1e-10);
}

constexpr auto kBoth = Alternative::kTwoSided, kLess = Alternative::kLess, kGreater = Alternative::kGreater;

INSTANTIATE_TEST_SUITE_P(Coin, TwoGroupScores,
                         testing::Values(Case{"ansari", kBoth, 0.785989684025, 0.470085470085, 0.431873530789},
                                         Case{"ansari", kGreater, 0.785989684025, 0.794871794872, 0.784063234605},
                                         Case{"ansari", kLess, 0.785989684025, 0.239627039627, 0.215936765395},
                                         Case{"siegel", kBoth, 0.755609651835, 0.480341880342, 0.449883267351},
                                         Case{"siegel", kLess, 0.755609651835, 0.239937839938, 0.224941633676},
                                         Case{"mood", kBoth, -0.93607357462, 0.361460761461, 0.349235307597},
                                         Case{"mood", kLess, -0.93607357462, 0.179797979798, 0.174617653798},
                                         Case{"klotz", kBoth, -1.13589788069, 0.284071484071, 0.255999305382},
                                         Case{"conover", kLess, -1.89826301076, 0.0267288267288, 0.0288307220027},
                                         Case{"fligner", kBoth, -1.4377460887, 0.156798756799, 0.150506110907},
                                         Case{"fligner", kLess, -1.4377460887, 0.0775446775447, 0.0752530554534},
                                         Case{"vdw", kGreater, -0.870135267976, 0.799844599845, 0.807886756942},
                                         Case{"savage", kBoth, -1.18578687756, 0.262626262626, 0.235706475022},
                                         Case{"median-test", kBoth, -0.816496580928, 0.608391608392, 0.414216178243},
                                         Case{"median-test", kLess, -0.816496580928, 0.377622377622, 0.207108089121}),
                         [](const testing::TestParamInfo<Case> &info) {
                           std::string name = std::string(info.param.statistic) + "_" + Name(info.param.alternative);
                           for (char &ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

class ThreeGroupScores : public testing::TestWithParam<Case> {};

TEST_P(ThreeGroupScores, MatchCoinAndEnumeration) {
  const Case &c = GetParam();
  const Result exact = RunScored(kThree, c.statistic, kBoth, true, false);
  EXPECT_NEAR(exact.observed, c.observed, 1e-10);
  EXPECT_NEAR(exact.pvalue, c.exact, 1e-11);
  const Result asymptotic = RunScored(kThree, c.statistic, kBoth, false, true);
  EXPECT_EQ(asymptotic.degreesOfFreedom, 2);
  EXPECT_NEAR(asymptotic.observed, c.observed, 1e-10);
  EXPECT_NEAR(asymptotic.pvalue, c.asymptotic, 1e-10);
}

INSTANTIATE_TEST_SUITE_P(Coin, ThreeGroupScores,
                         testing::Values(Case{"ansari", kBoth, 5.64380530973, 0.0548917748918, 0.0594926409931},
                                         Case{"siegel", kBoth, 5.5518018018, 0.048658008658, 0.0622933312845},
                                         Case{"mood", kBoth, 6.12055069849, 0.0322077922078, 0.0468747865058},
                                         Case{"klotz", kBoth, 6.40343909276, 0.0251082251082, 0.0406921717072},
                                         Case{"conover", kBoth, 5.37009557626, 0.0495238095238, 0.0682179339109},
                                         Case{"fligner", kBoth, 1.42456923708, 0.545627705628, 0.490522260099},
                                         Case{"vdw", kBoth, 1.95449109548, 0.40987012987, 0.376346300408},
                                         Case{"savage", kBoth, 1.34614865986, 0.58961038961, 0.510137832522},
                                         Case{"median-test", kBoth, 2.05555555556, 0.454545454545, 0.357801191522}),
                         [](const testing::TestParamInfo<Case> &info) {
                           std::string name = info.param.statistic;
                           for (char &ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// 30 and 32 values (4.5e17 splits): counted where the scores are whole
// numbers, halves or quarters. R:
//   set.seed(1); x <- round(rnorm(30, 10, 2), 1); y <- round(rnorm(32, 10, 3), 1)
//   ansari_test(v ~ g, data = d, distribution = "exact")  # and mood, conover, median
const Data kLarge{{8.7, 10.4, 8.3,  13.2, 10.7, 8.4,  11,   11.5, 11.2, 9.4,  13,  10.8, 8.8, 5.6, 12.2,
                   9.9, 10,   11.9, 11.6, 11.2, 11.8, 11.6, 10.1, 6,    11.2, 9.9, 9.7,  7.1, 9,   10.8},
                  {14.1, 9.7,  11.2, 9.8,  5.9,  8.8, 8.8, 9.8, 13.3, 12.3, 9.5, 9.2, 12.1, 11.7, 7.9,  7.9,
                   11.1, 12.3, 9.7,  12.6, 11.2, 8.2, 11,  6.6, 14.3, 15.9, 8.9, 6.9, 11.7, 9.6,  17.2, 9.9}};

TEST(CountedScores, MatchCoinsExactPastEnumeration) {
  const struct {
    const char *statistic;
    double observed, pvalue;
  } cases[] = {{"ansari", 1.93432865474, 0.053514905},
               {"mood", -1.74954427099, 0.0801530830612},
               {"conover", -1.59445559812, 0.111330981824},
               {"median-test", 0.504149448742, 0.799672497893}};
  for (const auto &c : cases) {
    const Result r = RunScored(kLarge, c.statistic, kBoth, true, false);
    EXPECT_TRUE(r.counted) << c.statistic;
    EXPECT_NEAR(r.observed, c.observed, 1e-10) << c.statistic;
    EXPECT_NEAR(r.pvalue, c.pvalue, 1e-10) << c.statistic;
  }
}

TEST(CountedScores, RefusesScoresThatAreNotWhole) {
  for (const char *statistic : {"vdw", "savage", "klotz", "fligner"}) {
    try {
      RunScored(kLarge, statistic, kBoth, true, false);
      ADD_FAILURE() << statistic << " was counted";
    } catch (const TestError &e) {
      EXPECT_NE(std::string(e.what()).find(std::string("the ") + statistic +
                                           " scores of these values are not whole numbers"),
                std::string::npos)
          << e.what();
    }
  }
}

// Monte Carlo within a few standard errors of the exact p (99999 resamples:
// 0.0016 at p = 0.5).
TEST(ScoresMonteCarlo, AgreesWithTheExactP) {
  Options o;
  o.statistic = "savage";
  o.resamples = 99999;
  o.stream = 3;
  const std::vector<std::span<const double>> groups(kThree.begin(), kThree.end());
  EXPECT_NEAR(RunTest(groups, o).pvalue, 0.58961038961, 0.008);
}

TEST(ScoresUndefined, ScoresThatDoNotVaryAreRefused) {
  // Every value at or below the median: the median test's scores are all 0.
  const Data flat{{1, 2, 2}, {2, 2}};
  try {
    RunScored(flat, "median-test", kBoth, false, true);
    ADD_FAILURE() << "ran";
  } catch (const TestError &e) {
    EXPECT_NE(std::string(e.what()).find("the median-test scores of these values are all equal"), std::string::npos)
        << e.what();
  }
}

}  // namespace
