// Every row of the statistics table against what the driver does with it:
// the data the row calls undefined are refused and the least data it allows
// are run; the estimate and effect size are the ones its kinds name, with
// values computed here from their textbook definitions; an interval comes
// with a shift the row inverts or with a Hodges-Lehmann estimate, and with
// nothing else. A statistic added to the table is checked here as it stands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Driver.h"
#include "Statistics.h"
#include "Strata.h"
#include "quibrel_engine.h"

namespace quibrel::engine::detail {

void PrintTo(const StatisticDef &def, std::ostream *os) { *os << def.name << " (" << def.label << ")"; }

}  // namespace quibrel::engine::detail

namespace {

using namespace quibrel::engine;
using detail::EffectKind;
using detail::EstimateKind;
using detail::Family;
using detail::Least;
using detail::StatisticDef;
using Data = std::vector<std::vector<double>>;

// Eighths, so that every difference below is exact; tied values, and a
// zero difference between x and y6 (dropped from the signed ranks).
const std::vector<double> kX{1.125, 2.5, 2.5, 3.0, 4.25, 0.375}, kY{0.75, 2.5, 1.875, 0.25, 3.0, 1.375, 2.75},
    kY6{0.75, 2.5, 1.875, 0.25, 3.0, 1.375}, kZ{2.25, 3.375, 5.125, 4.0};

std::vector<double> Differences() {
  std::vector<double> d;
  for (std::size_t i = 0; i < kX.size(); ++i) d.push_back(kX[i] - kY6[i]);
  return d;
}

struct Setting {
  Design design;
  Data data;
};

// The designs and data each family is run on: F and kruskal on two groups
// as well as three.
std::vector<Setting> SettingsFor(Family family) {
  switch (family) {
    case Family::kTwoGroups:
      return {{Design::kIndependent, {kX, kY}}};
    case Family::kGroups:
      return {{Design::kIndependent, {kX, kY, kZ}}, {Design::kIndependent, {kX, kY}}};
    case Family::kSignFlip:
      return {{Design::kPaired, {kX, kY6}}, {Design::kOneSample, {Differences()}}};
    case Family::kAssociation:
      return {{Design::kAssociation, {kX, kY6}}};
    case Family::kBlocks:  // four blocks of three treatments
      return {{Design::kCompleteBlocks, {{kX.begin(), kX.begin() + 4}, {kY.begin(), kY.begin() + 4}, kZ}}};
    case Family::kOrdered:
      return {{Design::kIndependent, {kX, kY, kZ}}, {Design::kIndependent, {kX, kY}}};
  }
  return {};
}

Design DesignOf(Family family) {
  return family == Family::kSignFlip      ? Design::kOneSample
         : family == Family::kAssociation ? Design::kAssociation
         : family == Family::kBlocks      ? Design::kCompleteBlocks
                                          : Design::kIndependent;
}

std::size_t GroupsOf(Family family) {
  return family == Family::kTwoGroups || family == Family::kAssociation                         ? 2
         : family == Family::kGroups || family == Family::kBlocks || family == Family::kOrdered ? 3
                                                                                                : 1;
}

Result RunRow(const StatisticDef &def, Design design, const Data &data) {
  Options o;
  o.design = design;
  o.statistic = def.name;
  o.resamples = 999;
  o.stream = 1;
  const std::vector<std::span<const double>> groups(data.begin(), data.end());
  return RunTest(groups, o);
}

// Data of these sizes, every value distinct: 1, 2, 3, ...
Data Counting(const std::vector<int64_t> &sizes) {
  Data data;
  double next = 0;
  for (int64_t size : sizes) {
    data.emplace_back();
    for (int64_t i = 0; i < size; ++i) data.back().push_back(++next);
  }
  return data;
}

std::string Lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The refusal RunTest (and, for sizes, CountStatistics) gives, or "" when it runs.
std::string Refusal(const StatisticDef &def, Design design, const Data &data, bool sizesDecide) {
  const std::vector<std::span<const double>> groups(data.begin(), data.end());
  Options o;
  o.design = design;
  o.statistic = def.name;
  o.resamples = 99;
  std::string counted;
  try {
    CountStatistics(groups, o);
  } catch (const TestError &e) {
    counted = e.what();
  }
  try {
    RunTest(groups, o);
  } catch (const OptionError &e) {
    ADD_FAILURE() << "the data, not the options, make it undefined: " << e.what();
    return e.what();
  } catch (const TestError &e) {
    if (sizesDecide) {
      EXPECT_EQ(counted, e.what()) << "the sizes alone decide it: CountStatistics refuses too";
    }
    return e.what();
  }
  EXPECT_EQ(counted, "");
  return "";
}

class StatisticRow : public testing::TestWithParam<StatisticDef> {};

TEST_P(StatisticRow, IsFoundByItsNameInItsFamily) {
  const StatisticDef &row = GetParam();
  EXPECT_EQ(detail::FindStatistic(DesignOf(row.family), GroupsOf(row.family), row.name).id, row.id);
}

TEST_P(StatisticRow, RefusesTheDataItIsUndefinedOnAndRunsTheLeastItAllows) {
  const StatisticDef &row = GetParam();
  const Design design = DesignOf(row.family);
  const std::size_t groups = GroupsOf(row.family);
  // No variation: every value equal, or every difference zero.
  const Data flat = row.family == Family::kSignFlip      ? Data{{0, 0, 0}}
                    : row.family == Family::kAssociation ? Data(groups, std::vector<double>{2, 2, 2})
                                                         : Data(groups, std::vector<double>{2, 2});
  const std::string refused = Refusal(row, design, flat, false);
  if (row.needsVariation) {
    EXPECT_NE(refused.find("undefined"), std::string::npos) << refused;
    EXPECT_NE(refused.find(std::string("the ") + row.name + " statistic"), std::string::npos) << refused;
  } else {
    EXPECT_EQ(refused, "") << "defined without variation";
  }

  // Sizes one value short of the row's least, and exactly at it; with no
  // rule, the family's least (a value a group; two differences; two blocks).
  const auto least = static_cast<int64_t>(row.family == Family::kSignFlip || row.family == Family::kBlocks ? 2 : 1);
  std::vector<int64_t> enough(groups, least), shortOf;
  switch (row.least.least) {
    case Least::kAny:
      break;
    case Least::kInAll: {
      if (row.family == Family::kAssociation) {  // counted in pairs
        enough.assign(groups, row.least.count);
        shortOf.assign(groups, row.least.count - 1);
        break;
      }
      const int64_t others = least * static_cast<int64_t>(groups - 1);
      ASSERT_GT(row.least.count, others + least) << "a rule no stricter than the family's least";
      enough.back() = row.least.count - others;
      shortOf = enough;
      --shortOf.back();
      break;
    }
    case Least::kEachGroup:
      enough.assign(groups, row.least.count);
      shortOf = enough;
      --shortOf.front();
      break;
    case Least::kMoreThanGroups:
      shortOf = enough;
      ++enough.back();
      break;
  }
  EXPECT_EQ(Refusal(row, design, Counting(enough), true), "") << "the least data the row allows";
  if (row.least.least == Least::kAny) {
    EXPECT_EQ(row.least.refusal, nullptr);
    return;
  }
  ASSERT_NE(row.least.refusal, nullptr);
  const std::string tooFew = Refusal(row, design, Counting(shortOf), true);
  EXPECT_EQ(tooFew, row.least.refusal);
  EXPECT_NE(Lower(tooFew).find(Lower(std::string("the ") + row.name + " statistic")), std::string::npos)
      << "the refusal names the statistic: " << tooFew;
}

double Mean(const std::vector<double> &v) {
  return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

// Sample variance, n - 1 in the denominator.
double Variance(const std::vector<double> &v) {
  const double m = Mean(v);
  double s = 0;
  for (double x : v) s += (x - m) * (x - m);
  return s / static_cast<double>(v.size() - 1);
}

// Hedges' g: Cohen's d with the pooled standard deviation, times the
// small-sample correction J = 1 - 3 / (4 (n1 + n2) - 9).
double HedgesG(const std::vector<double> &x, const std::vector<double> &y) {
  const auto n1 = static_cast<double>(x.size()), n2 = static_cast<double>(y.size());
  const double pooled = std::sqrt(((n1 - 1) * Variance(x) + (n2 - 1) * Variance(y)) / (n1 + n2 - 2));
  return (1 - 3 / (4 * (n1 + n2) - 9)) * (Mean(x) - Mean(y)) / pooled;
}

// Mid-rank of v among all (1-based).
double MidRank(double v, const std::vector<double> &all) {
  double below = 0, equal = 0;
  for (double w : all) below += w < v, equal += w == v;
  return below + (equal + 1) / 2;
}

// Kruskal-Wallis H with mid-ranks, corrected for ties.
double KruskalH(const Data &groups) {
  std::vector<double> pooled;
  for (const auto &g : groups) pooled.insert(pooled.end(), g.begin(), g.end());
  const auto n = static_cast<double>(pooled.size());
  double h = 0;
  for (const auto &g : groups) {
    double r = 0;
    for (double v : g) r += MidRank(v, pooled);
    h += r * r / static_cast<double>(g.size());
  }
  h = 12 / (n * (n + 1)) * h - 3 * (n + 1);
  std::vector<double> sorted(pooled);
  std::sort(sorted.begin(), sorted.end());
  double ties = 0;
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i;
    while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
    const auto t = static_cast<double>(j - i);
    ties += t * t * t - t;
    i = j;
  }
  return h / (1 - ties / (n * n * n - n));
}

// Pearson's r of x and y.
double Correlation(const std::vector<double> &x, const std::vector<double> &y) {
  const double mx = Mean(x), my = Mean(y);
  double sxy = 0, sxx = 0, syy = 0;
  for (std::size_t i = 0; i < x.size(); ++i)
    sxy += (x[i] - mx) * (y[i] - my), sxx += (x[i] - mx) * (x[i] - mx), syy += (y[i] - my) * (y[i] - my);
  return sxy / std::sqrt(sxx * syy);
}

// Kendall's tau-b: (concordant - discordant) / sqrt((n0 - tied in x)(n0 - tied in y)).
double KendallTauB(const std::vector<double> &x, const std::vector<double> &y) {
  double s = 0, tx = 0, ty = 0;
  const auto sign = [](double v) { return static_cast<double>((v > 0) - (v < 0)); };
  for (std::size_t i = 0; i < x.size(); ++i)
    for (std::size_t j = i + 1; j < x.size(); ++j)
      s += sign(x[i] - x[j]) * sign(y[i] - y[j]), tx += x[i] == x[j], ty += y[i] == y[j];
  const double n0 = static_cast<double>(x.size() * (x.size() - 1)) / 2;
  return s / std::sqrt((n0 - tx) * (n0 - ty));
}

std::vector<double> MidRanks(const std::vector<double> &v) {
  std::vector<double> out;
  for (double a : v) out.push_back(MidRank(a, v));
  return out;
}

struct Expected {
  std::string name;  // empty: none reported
  double value = 0;
};

// What a row's estimate kind stands for, on these data.
Expected EstimateFor(const StatisticDef &row, const Setting &s, const std::vector<double> &d) {
  switch (row.estimate) {
    case EstimateKind::kNone:
      return {};
    case EstimateKind::kMeanDifference:
      return {"difference of means", Mean(s.data[0]) - Mean(s.data[1])};
    case EstimateKind::kMedianDifference:
      return {"difference of medians", Median(s.data[0]) - Median(s.data[1])};
    case EstimateKind::kLocationShift: {
      std::vector<double> pairs;
      for (double a : s.data[0])
        for (double b : s.data[1]) pairs.push_back(a - b);
      return {"difference in location", Median(pairs)};
    }
    case EstimateKind::kPseudomedian: {
      std::vector<double> walsh;
      for (std::size_t i = 0; i < d.size(); ++i)
        for (std::size_t j = i; j < d.size(); ++j) walsh.push_back((d[i] + d[j]) / 2);
      return {"(pseudo)median", Median(walsh)};
    }
    case EstimateKind::kMean:
      return {s.design == Design::kPaired ? "mean difference" : "mean", Mean(d)};
    case EstimateKind::kCorrelation:
    case EstimateKind::kFisherZ:
      if (row.id == detail::Id::kKendall) return {row.label, KendallTauB(s.data[0], s.data[1])};
      if (row.id == detail::Id::kSpearman) return {row.label, Correlation(MidRanks(s.data[0]), MidRanks(s.data[1]))};
      return {row.label, Correlation(s.data[0], s.data[1])};
  }
  return {"?", 0};
}

// What an effect kind stands for, on these data.
Expected EffectFor(EffectKind kind, const Setting &s, const std::vector<double> &d) {
  switch (kind) {
    case EffectKind::kNone:
      return {};
    case EffectKind::kHedgesG:
      return {"Hedges' g", HedgesG(s.data[0], s.data[1])};
    case EffectKind::kRankBiserial: {  // P(X > Y) - P(X < Y) over every pair
      double wins = 0;
      for (double a : s.data[0])
        for (double b : s.data[1]) wins += (a > b) - (a < b);
      return {"rank-biserial correlation", wins / static_cast<double>(s.data[0].size() * s.data[1].size())};
    }
    case EffectKind::kEtaSquared: {
      if (s.data.size() == 2) return {"Hedges' g", HedgesG(s.data[0], s.data[1])};
      std::vector<double> pooled;
      for (const auto &g : s.data) pooled.insert(pooled.end(), g.begin(), g.end());
      double between = 0, total = 0;
      for (const auto &g : s.data) between += static_cast<double>(g.size()) * std::pow(Mean(g) - Mean(pooled), 2);
      for (double v : pooled) total += std::pow(v - Mean(pooled), 2);
      return {"eta squared", between / total};
    }
    case EffectKind::kEpsilonSquared: {
      std::size_t n = 0;
      for (const auto &g : s.data) n += g.size();
      return {"epsilon squared", KruskalH(s.data) / static_cast<double>(n - 1)};
    }
    case EffectKind::kCohenDz:
      return {"Cohen's d_z", Mean(d) / std::sqrt(Variance(d))};
    case EffectKind::kKendallW: {  // Friedman's chi-squared (corrected for ties) / (b (k - 1))
      const auto k = static_cast<double>(s.data.size()), b = static_cast<double>(s.data[0].size());
      double squares = 0, ties = 0;
      for (const auto &g : s.data) {
        double r = 0;
        for (std::size_t m = 0; m < g.size(); ++m) {
          std::vector<double> block;
          for (const auto &h : s.data) block.push_back(h[m]);
          r += MidRank(g[m], block);
        }
        squares += (r - b * (k + 1) / 2) * (r - b * (k + 1) / 2);
      }
      for (std::size_t m = 0; m < s.data[0].size(); ++m)
        for (std::size_t j = 0; j < s.data.size(); ++j) {
          double t = 0, before = 0;
          for (std::size_t h = 0; h < s.data.size(); ++h)
            t += s.data[h][m] == s.data[j][m], before += h < j && s.data[h][m] == s.data[j][m];
          if (before == 0) ties += t * t * t - t;
        }
      const double chi2 = 12 * squares / (b * k * (k + 1) - ties / (k - 1));
      return {"Kendall's W", chi2 / (b * (k - 1))};
    }
    case EffectKind::kMatchedPairsRankBiserial: {  // ranks of the non-zero |d| (zeros dropped)
      std::vector<double> magnitudes;
      for (double v : d)
        if (v != 0) magnitudes.push_back(std::fabs(v));
      double plus = 0, minus = 0;
      for (double v : d)
        if (v != 0) (v > 0 ? plus : minus) += MidRank(std::fabs(v), magnitudes);
      return {"matched-pairs rank-biserial", (plus - minus) / (plus + minus)};
    }
  }
  return {"?", 0};
}

// Each text the C interface copies into a fixed buffer of quibrel_result
// arrives whole: shorter than the buffer, which keeps its terminating zero.
void ExpectFits(std::string_view text, std::size_t size, const char *field) {
  EXPECT_LT(text.size(), size) << field << " \"" << text << "\" (" << text.size() << " characters)";
}

void ExpectFitsTheCInterface(const Result &r) {
  ExpectFits(Name(r.design), sizeof(quibrel_result::design), "design");
  ExpectFits(r.statistic, sizeof(quibrel_result::statistic_name), "statistic_name");
  ExpectFits(r.statisticLabel, sizeof(quibrel_result::statistic_label), "statistic_label");
  ExpectFits(Name(r.alternative), sizeof(quibrel_result::alternative), "alternative");
  ExpectFits(Name(r.twoSided), sizeof(quibrel_result::two_sided), "two_sided");
  ExpectFits(r.Method(), sizeof(quibrel_result::method), "method");
  ExpectFits(r.engine, sizeof(quibrel_result::engine), "engine");
  ExpectFits(r.generator, sizeof(quibrel_result::generator), "generator");
  ExpectFits(r.estimateName, sizeof(quibrel_result::estimate_name), "estimate_name");
  ExpectFits(r.effectSizeName, sizeof(quibrel_result::effect_size_name), "effect_size_name");
  ExpectFits(r.estimateNote, sizeof(quibrel_result::estimate_note), "estimate_note");
  ExpectFits(r.confMethod, sizeof(quibrel_result::conf_method), "conf_method");
}

TEST_P(StatisticRow, ReportsTheEstimateAndEffectSizeItsKindsName) {
  const StatisticDef &row = GetParam();
  for (const Setting &s : SettingsFor(row.family)) {
    SCOPED_TRACE(testing::Message() << Name(s.design) << ", " << s.data.size() << " groups");
    // Sign flips: the differences tested.
    const std::vector<double> d = s.design == Design::kPaired      ? Differences()
                                  : s.design == Design::kOneSample ? s.data[0]
                                                                   : std::vector<double>{};
    const Result r = RunRow(row, s.design, s.data);

    const Expected estimate = EstimateFor(row, s, d);
    EXPECT_EQ(r.hasEstimate, !estimate.name.empty());
    EXPECT_EQ(r.estimateName, estimate.name);
    EXPECT_NEAR(r.estimate, estimate.value, 1e-12 * std::max(1.0, std::fabs(estimate.value)));

    const Expected effect = EffectFor(row.effect, s, d);
    EXPECT_EQ(r.hasEffectSize, !effect.name.empty());
    EXPECT_EQ(r.effectSizeName, effect.name);
    EXPECT_NEAR(r.effectSize, effect.value, 1e-12 * std::max(1.0, std::fabs(effect.value)));

    // The interval: the shift's the row inverts, or the Hodges-Lehmann
    // estimate's; around its estimate.
    const bool hodgesLehmann = row.estimate == EstimateKind::kLocationShift ||
                               row.estimate == EstimateKind::kPseudomedian;
    const bool fisherZ = row.estimate == EstimateKind::kFisherZ;
    EXPECT_EQ(r.hasConfInt, row.invertsShift || hodgesLehmann || fisherZ);
    if (r.hasConfInt) {
      EXPECT_LE(r.confLow, r.estimate);
      EXPECT_GE(r.confHigh, r.estimate);
      EXPECT_LT(r.confLow, r.confHigh);
      EXPECT_EQ(r.confMethod, hodgesLehmann ? "exact" : fisherZ ? "Fisher z (normal approximation)" : "Monte Carlo");
    }
  }
}

// The row's name and label, and every text a run of it reports in each way
// of running (those it refuses aside), fit the C interface's buffers.
TEST_P(StatisticRow, ItsTextsFitTheCInterface) {
  const StatisticDef &row = GetParam();
  ExpectFits(row.name, sizeof(quibrel_result::statistic_name), "statistic_name");
  ExpectFits(row.label, sizeof(quibrel_result::statistic_label), "statistic_label");
  ExpectFits(row.label, sizeof(quibrel_result::estimate_name), "estimate_name");  // correlations' estimate
  for (const Setting &s : SettingsFor(row.family))
    for (int mode = 0; mode < 4; ++mode) {
      Options o;
      o.design = s.design;
      o.statistic = row.name;
      o.resamples = 99;
      o.exact = mode == 0;
      o.engine = mode == 2 ? Engine::kLarge : Engine::kAuto;
      o.asymptotic = mode == 3;
      const std::vector<std::span<const double>> groups(s.data.begin(), s.data.end());
      try {
        ExpectFitsTheCInterface(RunTest(groups, o));
      } catch (const TestError &) {  // a way of running the row refuses: nothing reported
      }
    }
}

// Within blocks, every label the driver has (checked as the table lists
// them, and as each form's run reports them), the counted run's names, and
// each design's method at the largest counts its units reach.
TEST(CInterfaceTexts, BlockedLabelsCountedRunsAndMethodsFit) {
  for (const char *label : BlockedLabels()) ExpectFits(label, sizeof(quibrel_result::statistic_label), label);
  const std::vector<double> x{2.3, 3.1, 3.1, 1.8, 4.0}, y{1.9, 2.2, 3.1, 2.0, 2.8, 3.3};
  const std::vector<int32_t> bx{1, 1, 2, 2, 2}, by{1, 1, 2, 2, 3, 3};
  const std::span<const double> g[] = {x, y};
  const std::span<const int32_t> b[] = {bx, by};
  for (const char *statistic : {"ranksum", "kruskal", "t", "F"})
    for (const auto form :
         {std::optional<BlockRanks>{}, std::optional{BlockRanks::kVanElteren}, std::optional{BlockRanks::kOverall}}) {
      Options o;
      o.statistic = statistic;
      o.blockRanks = form;
      o.exact = true;
      try {
        ExpectFitsTheCInterface(RunBlocked(g, b, o));
      } catch (const OptionError &) {  // a form for a statistic of values
      }
    }
  std::vector<double> big, other;  // C(40, 20) splits: counted
  for (int i = 0; i < 20; ++i) big.push_back(i % 7), other.push_back(i % 5);
  const std::span<const double> counted[] = {big, other};
  Options o;
  o.statistic = "diff";
  o.exact = true;
  const Result c = RunTest(counted, o);
  ASSERT_TRUE(c.counted);
  ExpectFitsTheCInterface(c);

  for (int d = 0; d <= static_cast<int>(Design::kCompleteBlocks); ++d) {
    RunSummary r;
    r.design = static_cast<Design>(d);
    r.evaluated = kMaxResamples;  // Monte Carlo
    ExpectFits(r.Method(), sizeof(quibrel_result::method), "method");
    r.exact = true;
    r.evaluated = kMaxExact;
    ExpectFits(r.Method(), sizeof(quibrel_result::method), "method");
    // Counted beyond max_exact: sums of independent groups and sign flips.
    r.counted = r.design == Design::kIndependent || r.design == Design::kPaired || r.design == Design::kOneSample;
    r.evaluated = r.counted ? (int64_t{1} << 53) - 1 : kMaxExact;
    ExpectFits(r.Method(), sizeof(quibrel_result::method), "method");
    r.evaluated = r.counted ? 0 : kMaxExact;
    r.exactTotalLog10 = 308.25;
    ExpectFits(r.Method(), sizeof(quibrel_result::method), "method");
    r.asymptotic = true;
    r.degreesOfFreedom = std::numeric_limits<int32_t>::max();
    ExpectFits(r.Method(), sizeof(quibrel_result::method), "method");
  }
}

// A name as a test's: letters, digits and underscores (median-test).
std::string Identifier(std::string name) {
  for (char &c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

std::string RowName(const testing::TestParamInfo<StatisticDef> &info) {
  const Family f = info.param.family;
  return std::string(f == Family::kTwoGroups     ? "TwoGroups_"
                     : f == Family::kGroups      ? "Groups_"
                     : f == Family::kAssociation ? "Association_"
                     : f == Family::kBlocks      ? "Blocks_"
                     : f == Family::kOrdered     ? "Ordered_"
                                                 : "SignFlips_") +
         Identifier(info.param.name);
}

INSTANTIATE_TEST_SUITE_P(Table, StatisticRow,
                         testing::ValuesIn(detail::AllStatistics().begin(), detail::AllStatistics().end()), RowName);

}  // namespace
