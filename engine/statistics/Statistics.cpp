#include "Statistics.h"

#include <algorithm>
#include <bit>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>

namespace quibrel::engine::detail {
namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// A sum of scores (kScored): the standardised sum for two groups, the
// quadratic form on k - 1 degrees of freedom for k (coin's scalar and
// quadratic test statistics).
// Scores symmetric about the middle rank (ansari, mood, klotz) are equal for
// two values; scores of distances from each group's centre (conover,
// fligner) are all zero when no group has two values.
constexpr StatisticDef ScoredTwo(const char *name, const char *label, ScoreFunction f, SizeRule least = {},
                                 bool reversed = false) {
  return {.id = Id::kScoredZ,
          .name = name,
          .label = label,
          .family = Family::kTwoGroups,
          .scores = Scores::kScored,
          .comparison = Comparison::kGroup1Sum,
          .tieScale = TieScale::kKeyTerms,
          .inDataUnits = false,
          .needsVariation = true,
          .least = least,
          .scoreFunction = f,
          .reversed = reversed};
}
constexpr StatisticDef ScoredK(const char *name, const char *label, ScoreFunction f, SizeRule least = {}) {
  return {.id = Id::kScoredChiSquared,
          .name = name,
          .label = label,
          .family = Family::kGroups,
          .scores = Scores::kScored,
          .comparison = Comparison::kBetweenSquares,
          .tieScale = TieScale::kObservedKey,
          .inDataUnits = false,
          .needsVariation = true,
          .least = least,
          .scoreFunction = f};
}

constexpr std::array<StatisticDef, 37> kTable{{
    {.id = Id::kT,
     .name = "t",
     .label = "t",
     .family = Family::kTwoGroups,
     .scores = Scores::kValues,
     .comparison = Comparison::kGroup1Sum,
     .tieScale = TieScale::kKeyTerms,
     .inDataUnits = false,
     .needsVariation = true,
     .least = {Least::kInAll, 3, "the t statistic needs at least 3 values in all"},
     // t orders splits as diff does at every shift of group 1: diff's interval is t's.
     .estimate = EstimateKind::kMeanDifference,
     .effect = EffectKind::kHedgesG,
     .invertsShift = true},
    {.id = Id::kDiff,
     .name = "diff",
     .label = "difference of means",
     .family = Family::kTwoGroups,
     .scores = Scores::kValues,
     .comparison = Comparison::kGroup1Sum,
     .tieScale = TieScale::kKeyTerms,
     .inDataUnits = true,
     .estimate = EstimateKind::kMeanDifference,
     .effect = EffectKind::kHedgesG,
     .invertsShift = true},
    {.id = Id::kWelch,
     .name = "welch",
     .label = "Welch t",
     .family = Family::kTwoGroups,
     .scores = Scores::kValues,
     .comparison = Comparison::kValue,
     .tieScale = TieScale::kObservedValue,
     .inDataUnits = false,
     .needsVariation = true,
     .least = {Least::kEachGroup, 2, "the Welch statistic needs at least 2 values in each group"},
     .estimate = EstimateKind::kMeanDifference,
     .effect = EffectKind::kHedgesG},
    {.id = Id::kMedian,
     .name = "median",
     .label = "difference of medians",
     .family = Family::kTwoGroups,
     .scores = Scores::kValues,
     .comparison = Comparison::kValue,
     .tieScale = TieScale::kLargest,
     .inDataUnits = true,
     .estimate = EstimateKind::kMedianDifference},
    {.id = Id::kRankSum,
     .name = "ranksum",
     .label = "W",
     .family = Family::kTwoGroups,
     .scores = Scores::kRanks,
     .comparison = Comparison::kGroup1Sum,
     .tieScale = TieScale::kKeyTerms,
     .inDataUnits = false,
     .estimate = EstimateKind::kLocationShift,
     .effect = EffectKind::kRankBiserial},
    {.id = Id::kF,
     .name = "F",
     .label = "F",
     .family = Family::kGroups,
     .scores = Scores::kValues,
     .comparison = Comparison::kWithinSquares,
     .tieScale = TieScale::kObservedKey,
     .inDataUnits = false,
     .needsVariation = true,
     .least = {Least::kMoreThanGroups, 0, "the F statistic needs more values than groups"},
     .effect = EffectKind::kEtaSquared},
    {.id = Id::kKruskal,
     .name = "kruskal",
     .label = "Kruskal-Wallis H",
     .family = Family::kGroups,
     .scores = Scores::kCentredRanks,
     .comparison = Comparison::kBetweenSquares,
     .tieScale = TieScale::kObservedKey,
     .inDataUnits = false,
     .needsVariation = true,
     .effect = EffectKind::kEpsilonSquared},
    {.id = Id::kOneSampleT,
     .name = "t",
     .label = "t",
     .family = Family::kSignFlip,
     .scores = Scores::kValues,
     .comparison = Comparison::kSignedSum,
     .tieScale = TieScale::kKeyTerms,
     .inDataUnits = false,
     .needsVariation = true,
     .estimate = EstimateKind::kMean,
     .effect = EffectKind::kCohenDz,
     .invertsShift = true},
    {.id = Id::kMean,
     .name = "mean",
     .label = "mean difference",
     .family = Family::kSignFlip,
     .scores = Scores::kValues,
     .comparison = Comparison::kSignedSum,
     .tieScale = TieScale::kKeyTerms,
     .inDataUnits = true,
     .estimate = EstimateKind::kMean,
     .effect = EffectKind::kCohenDz,
     .invertsShift = true},
    {.id = Id::kSignedRank,
     .name = "signedrank",
     .label = "V",
     .family = Family::kSignFlip,
     .scores = Scores::kRanks,
     .comparison = Comparison::kSignedSum,
     .tieScale = TieScale::kKeyTerms,
     .inDataUnits = false,
     .estimate = EstimateKind::kPseudomedian,
     .effect = EffectKind::kMatchedPairsRankBiserial},
    {.id = Id::kPearson,
     .name = "pearson",
     .label = "r",
     .family = Family::kAssociation,
     .scores = Scores::kValues,
     .comparison = Comparison::kCrossProduct,
     .tieScale = TieScale::kCrossTerms,
     .inDataUnits = false,
     .needsVariation = true,
     .least = {Least::kInAll, 3, "the pearson statistic needs at least 3 pairs"},
     .estimate = EstimateKind::kFisherZ},
    {.id = Id::kSpearman,
     .name = "spearman",
     .label = "rho",
     .family = Family::kAssociation,
     .scores = Scores::kCentredRanks,
     .comparison = Comparison::kCrossProduct,
     .tieScale = TieScale::kCrossTerms,
     .inDataUnits = false,
     .needsVariation = true,
     .least = {Least::kInAll, 3, "the spearman statistic needs at least 3 pairs"},
     .estimate = EstimateKind::kCorrelation},
    {.id = Id::kKendall,
     .name = "kendall",
     .label = "tau",
     .family = Family::kAssociation,
     .scores = Scores::kRanks,
     .comparison = Comparison::kConcordance,
     .tieScale = TieScale::kWhole,
     .inDataUnits = false,
     .needsVariation = true,
     .least = {Least::kInAll, 3, "the kendall statistic needs at least 3 pairs"},
     .estimate = EstimateKind::kCorrelation},
    {.id = Id::kFriedman,
     .name = "friedman",
     .label = "Friedman chi-squared",
     .family = Family::kBlocks,
     .scores = Scores::kRanks,
     .comparison = Comparison::kBlockSquares,
     .tieScale = TieScale::kWhole,
     .inDataUnits = false,
     .needsVariation = true,
     .effect = EffectKind::kKendallW},
    {.id = Id::kQuade,
     .name = "quade",
     .label = "Quade F",
     .family = Family::kBlocks,
     .scores = Scores::kRanks,
     .comparison = Comparison::kBlockSquares,
     .tieScale = TieScale::kWhole,
     .inDataUnits = false,
     .needsVariation = true},
    {.id = Id::kPage,
     .name = "page",
     .label = "Page L",
     .family = Family::kBlocks,
     .scores = Scores::kRanks,
     .comparison = Comparison::kBlockTrend,
     .tieScale = TieScale::kWhole,
     .inDataUnits = false,
     .needsVariation = true},
    {.id = Id::kRcbd,
     .name = "rcbd",
     .label = "F (randomised complete blocks)",
     .family = Family::kBlocks,
     .scores = Scores::kValues,
     .comparison = Comparison::kBlockSquares,
     .tieScale = TieScale::kObservedKey,
     .inDataUnits = false,
     .needsVariation = true},
    {.id = Id::kJonckheere,
     .name = "jt",
     .label = "Jonckheere-Terpstra J",
     .family = Family::kOrdered,
     .scores = Scores::kLevels,
     .comparison = Comparison::kPairCount,
     .tieScale = TieScale::kWhole,
     .inDataUnits = false},
    {.id = Id::kLinearByLinear,
     .name = "lbl",
     .label = "linear-by-linear Z",
     .family = Family::kOrdered,
     .scores = Scores::kValues,
     .comparison = Comparison::kScoredSum,
     .tieScale = TieScale::kScoredTerms,
     .inDataUnits = false,
     .needsVariation = true},
    // Two groups take the first row of a name, k groups the second.
    ScoredTwo("ansari", "Ansari-Bradley Z", ScoreFunction::kAnsari,
              {Least::kInAll, 3, "the ansari statistic needs at least 3 values in all"}, true),
    ScoredTwo("siegel", "Siegel-Tukey Z", ScoreFunction::kSiegel, {}, true),
    ScoredTwo("mood", "Mood Z", ScoreFunction::kMood,
              {Least::kInAll, 3, "the mood statistic needs at least 3 values in all"}),
    ScoredTwo("klotz", "Klotz Z", ScoreFunction::kKlotz,
              {Least::kInAll, 3, "the klotz statistic needs at least 3 values in all"}),
    ScoredTwo("conover", "Conover-Iman Z", ScoreFunction::kConover,
              {Least::kMoreThanGroups, 0, "the conover statistic needs more values than groups"}),
    ScoredTwo("fligner", "Fligner-Killeen Z", ScoreFunction::kFligner,
              {Least::kMoreThanGroups, 0, "the fligner statistic needs more values than groups"}),
    ScoredTwo("vdw", "van der Waerden Z", ScoreFunction::kNormal),
    ScoredTwo("savage", "Savage Z", ScoreFunction::kSavage),
    ScoredTwo("median-test", "median test Z", ScoreFunction::kMedian),
    ScoredK("ansari", "Ansari-Bradley chi-squared", ScoreFunction::kAnsari),
    ScoredK("siegel", "Siegel-Tukey chi-squared", ScoreFunction::kSiegel),
    ScoredK("mood", "Mood chi-squared", ScoreFunction::kMood),
    ScoredK("klotz", "Klotz chi-squared", ScoreFunction::kKlotz),
    ScoredK("conover", "Conover-Iman chi-squared", ScoreFunction::kConover,
            {Least::kMoreThanGroups, 0, "the conover statistic needs more values than groups"}),
    ScoredK("fligner", "Fligner-Killeen chi-squared", ScoreFunction::kFligner,
            {Least::kMoreThanGroups, 0, "the fligner statistic needs more values than groups"}),
    ScoredK("vdw", "van der Waerden chi-squared", ScoreFunction::kNormal),
    ScoredK("savage", "Savage chi-squared", ScoreFunction::kSavage),
    ScoredK("median-test", "median test chi-squared", ScoreFunction::kMedian),
}};

bool Accepts(const StatisticDef &def, Family family) {
  // k-group statistics apply to two groups as well (F = t^2 there), trend
  // statistics to any number of groups from two.
  if (def.family == Family::kOrdered) return family == Family::kTwoGroups || family == Family::kGroups;
  return def.family == family || (family == Family::kTwoGroups && def.family == Family::kGroups);
}

double Sq(double x) { return x * x; }

double StudentT(double difference, double within, int64_t n1, int64_t n2) {
  const double scale = std::sqrt(within / static_cast<double>(n1 + n2 - 2) * (1.0 / n1 + 1.0 / n2));
  return difference / scale;
}

double Welch(const TwoPass &a, int64_t n1, const TwoPass &b, int64_t n2) {
  const double v1 = a.squares / static_cast<double>(n1 - 1), v2 = b.squares / static_cast<double>(n2 - 1);
  return (a.mean - b.mean) / std::sqrt(v1 / n1 + v2 / n2);
}

double FRatio(double between, double within, int64_t k, int64_t n) {
  return (between / static_cast<double>(k - 1)) / (within / static_cast<double>(n - k));
}

// sum_j S_j^2 / n_j from group sums.
double BetweenKey(std::span<const double> sums, std::span<const int64_t> sizes) {
  CompensatedSum key;
  for (std::size_t j = 0; j < sums.size(); ++j) key.Add(Sq(sums[j]) / static_cast<double>(sizes[j]));
  return key.Value();
}

// H from the key on ranks centred on (n + 1) / 2: the between-group sum of
// squares itself, with no (n + 1)^2 n / 4 to cancel.
double Kruskal(const Sample &s, double key) {
  const auto n = static_cast<double>(s.n());
  return 12.0 / (n * (n + 1)) * key / s.tieCorrection;
}

// The quadratic form of k groups' sums of scores centred on their mean:
// (n - 1) sum_j S_j^2 / n_j over sum a^2 (kruskal's H on ranks).
double ScoredChiSquared(const Sample &s, double key) { return static_cast<double>(s.n() - 1) * key / s.deviations; }

// F from the within-group sum of squares; the between-group one is the
// rest of the pooled deviations.
double FFromWithin(const Sample &s, double within) {
  return FRatio(std::max(0.0, s.deviations - within), within, static_cast<int64_t>(s.sizes.size()), s.n());
}

// The within-group sum of squares of the split order picks, each group
// about its own mean (group sums given): a second pass, so that groups lying
// far apart cost nothing in precision.
double WithinSquares(const Sample &s, const int32_t *order, const double *sums) {
  CompensatedSum within;
  const double *v = s.values.data();
  for (std::size_t j = 0; j < s.sizes.size(); ++j) {
    const double mean = sums[j] / static_cast<double>(s.sizes[j]);
    const int32_t *group = order + s.offsets[j];
    for (int64_t i = 0; i < s.sizes[j]; ++i) within.Add(Sq(v[group[i]] - mean));
  }
  return within.Value();
}

// Error-free transformations: a + b and a * b as pairs (the product by
// Dekker's splitting, as no fused multiply-add is used; |a|, |b| < 2^995).
Pair TwoSum(double a, double b) {
  const double s = a + b, z = s - a;
  return {s, (a - (s - z)) + (b - z)};
}

Pair TwoProduct(double a, double b) {
  constexpr double kSplitter = 134217729.0;  // 2^27 + 1
  const auto split = [](double x) {
    const double c = kSplitter * x, high = c - (c - x);
    return Pair{high, x - high};
  };
  const Pair x = split(a), y = split(b);
  const double p = a * b;
  return {p, ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo};
}

// sum / count as a pair, sum a compensated sum.
Pair Divide(const CompensatedSum &sum, double count) {
  const Pair s = TwoSum(sum.sum, sum.compensation);
  const double q = s.hi / count;
  const Pair p = TwoProduct(q, count);
  // q * count lies within two roundings of s.hi, so s.hi - p.hi is exact.
  const double remainder = ((s.hi - p.hi) - p.lo) + s.lo;
  return TwoSum(q, remainder / count);
}

// Kendall's key: concordant less discordant pairs of (x_i, y_order[i]).
// In ascending x, each value meets those of smaller x already counted in a
// Fenwick tree over y's levels (tree: `levels` doubles, counts exact); a
// run of tied x is counted before any of it is added, so that its pairs
// count for neither side.
double Concordance(const Sample &s, const int32_t *order, double *tree) {
  const auto levels = s.levels;
  std::fill_n(tree, levels, 0.0);
  const auto below = [&](int64_t r) {  // values added with level < r
    double count = 0;
    for (int64_t i = r - 1; i >= 0; i = (i & (i + 1)) - 1) count += tree[i];
    return static_cast<int64_t>(count);
  };
  const double *y = s.partner.data();
  int64_t key = 0, added = 0;
  const int64_t n = s.n();
  for (int64_t k = 0; k < n;) {
    const int64_t end = s.runEnd[static_cast<std::size_t>(k)];
    for (int64_t j = k; j < end; ++j) {
      const auto r = static_cast<int64_t>(y[order[s.byX[static_cast<std::size_t>(j)]]]);
      key += below(r) - (added - below(r + 1));
    }
    for (int64_t j = k; j < end; ++j)
      for (auto i = static_cast<int64_t>(y[order[s.byX[static_cast<std::size_t>(j)]]]); i < levels; i |= i + 1)
        tree[i] += 1;
    added += end - k;
    k = end;
  }
  return static_cast<double>(key);
}

// Twice the Jonckheere-Terpstra count. Each value's group is written at its
// place in ascending order (scratch: n labels, then a Fenwick tree over the
// k groups, counts exact in doubles); the places are then visited in order,
// a run of ties at a time: each value counts the values of earlier groups in
// the tree before its run is added (2 for each smaller one) and after (1
// more for each tied one). O(n log k) a split, one scattered write a value.
double PairCount(const Sample &s, const int32_t *order, double *scratch) {
  const int64_t n = s.n();
  const auto k = static_cast<int64_t>(s.sizes.size());
  double *label = scratch, *tree = scratch + n;
  const int32_t *place = s.byX.data();  // jt: each position's place in ascending order
  for (int64_t j = 0; j < k; ++j)
    for (int64_t i = 0; i < s.sizes[j]; ++i) label[place[order[s.offsets[j] + i]]] = static_cast<double>(j);
  std::fill_n(tree, k, 0.0);
  const auto below = [&](int64_t g) {  // values added from groups before g
    double count = 0;
    for (int64_t i = g - 1; i >= 0; i = (i & (i + 1)) - 1) count += tree[i];
    return static_cast<int64_t>(count);
  };
  int64_t key = 0;
  for (int64_t t = 0; t < n;) {
    const int64_t end = s.runEnd[static_cast<std::size_t>(t)];
    for (int64_t u = t; u < end; ++u) key += below(static_cast<int64_t>(label[u]));
    for (int64_t u = t; u < end; ++u)
      for (auto g = static_cast<int64_t>(label[u]); g < k; g |= g + 1) tree[g] += 1;
    for (int64_t u = t; u < end; ++u) key += below(static_cast<int64_t>(label[u]));
    t = end;
  }
  return static_cast<double>(key);
}

// sum_j c_j S_j, the group sums weighted by the centred group scores.
double ScoredSum(const Sample &s, const int32_t *order) {
  CompensatedSum key;
  const double *v = s.values.data();
  for (std::size_t j = 0; j < s.sizes.size(); ++j)
    key.Add(s.groupScores[j] * GatheredSum(v, order + s.offsets[j], s.sizes[j]));
  return key.Value();
}

double CrossProduct(const Sample &s, const int32_t *order) {
  CompensatedSum sum;
  const double *x = s.values.data(), *y = s.partner.data();
  for (int64_t i = 0; i < s.n(); ++i) sum.Add(x[i] * y[order[i]]);
  return sum.Value();
}

double SignFlipValue(const Sample &s, double key) {
  const auto n = static_cast<double>(s.n());
  switch (s.def->id) {
    case Id::kMean:
      return key / n * s.unit;
    case Id::kSignedRank:
      return (key + s.magnitude) / 2;
    default: {  // one-sample t; sum u^2 is the same for every sign pattern
      const double within = std::max(0.0, s.squares - key * key / n);
      return (key / n) / std::sqrt(within / (n - 1) / n);
    }
  }
}

}  // namespace

std::span<const StatisticDef> AllStatistics() { return kTable; }

double SumOf(std::span<const double> x) {
  CompensatedSum s;
  for (double v : x) s.Add(v);
  return s.Value();
}

// Below this many terms one running sum is faster than four lanes
// (2026-12-16, this machine: 10 terms a few nanoseconds, 1000 terms half).
constexpr int64_t kLanesFrom = 32;

double GatheredSum(const double *v, const int32_t *index, int64_t count) {
  if (count < kLanesFrom) {  // too short for the lanes to pay for their combining
    CompensatedSum sum;
    for (int64_t i = 0; i < count; ++i) sum.Add(v[index[i]]);
    return sum.Value();
  }
  // Lane k takes terms i + k, two lanes to a vector; the tail goes to lane 0.
  typedef double Doubles2 __attribute__((vector_size(16)));
  Compensated<Doubles2> pairs[2];
  int64_t i = 0;
  for (; i + 4 <= count; i += 4)
    for (int k = 0; k < 2; ++k) pairs[k].Add(Doubles2{v[index[i + 2 * k]], v[index[i + 2 * k + 1]]});
  CompensatedSum lane[4];
  for (int k = 0; k < 4; ++k) lane[k] = {pairs[k / 2].sum[k % 2], pairs[k / 2].compensation[k % 2]};
  for (; i < count; ++i) lane[0].Add(v[index[i]]);
  CompensatedSum total;
  for (const CompensatedSum &l : lane) total.Add(l.sum);
  for (const CompensatedSum &l : lane) total.compensation += l.compensation;
  return total.Value();
}

Pair MeanPair(std::span<const double> x, double factor) {
  CompensatedSum s;
  for (double v : x) s.Add(v * factor);
  return Divide(s, static_cast<double>(x.size()));
}

Pair MeanPair(std::span<const std::span<const double>> groups, double factor) {
  CompensatedSum s;
  double count = 0;
  for (auto g : groups) {
    for (double v : g) s.Add(v * factor);
    count += static_cast<double>(g.size());
  }
  return Divide(s, count);
}

double Difference(const Pair &a, const Pair &b) {
  const Pair d = TwoSum(a.hi, -b.hi);
  return d.hi + (d.lo + (a.lo - b.lo));
}

double SquaresAbout(std::span<const double> x, const Pair &mean, double factor) {
  CompensatedSum q;
  // v - mean.hi is exact for values near the mean, where it matters.
  for (double v : x) q.Add(Sq((v * factor - mean.hi) - mean.lo));
  return q.Value();
}

double ScaleFor(double largest) {
  constexpr int kRange = 256;
  if (!(largest > 0) || !std::isfinite(largest)) return 1;
  int e = 0;
  std::frexp(largest, &e);  // largest in [2^(e - 1), 2^e)
  if (e > kRange) return std::ldexp(1.0, e - kRange);
  if (e < -kRange) return std::ldexp(1.0, e + kRange);
  return 1;
}

TwoPass Moments(std::span<const double> x) {
  TwoPass m;
  m.sum = SumOf(x);
  m.mean = m.sum / static_cast<double>(x.size());
  CompensatedSum q;
  for (double v : x) q.Add(Sq(v - m.mean));
  m.squares = q.Value();
  return m;
}

Family FamilyOf(Design design, std::size_t groups) {
  if (design == Design::kAssociation) return Family::kAssociation;
  if (design == Design::kCompleteBlocks) return Family::kBlocks;
  if (design != Design::kIndependent) return Family::kSignFlip;
  return groups == 2 ? Family::kTwoGroups : Family::kGroups;
}

const StatisticDef &FindStatistic(Design design, std::size_t groups, std::string_view name) {
  const Family family = FamilyOf(design, groups);
  if (name.empty()) {  // the design's default
    const Id id = family == Family::kTwoGroups     ? Id::kT
                  : family == Family::kGroups      ? Id::kF
                  : family == Family::kAssociation ? Id::kPearson
                  : family == Family::kBlocks      ? Id::kFriedman
                                                   : Id::kOneSampleT;
    return *std::find_if(kTable.begin(), kTable.end(), [id](const StatisticDef &d) { return d.id == id; });
  }
  for (const auto &def : kTable)
    if (Accepts(def, family) && name == def.name) return def;
  throw OptionError(fmt::format("unknown statistic '{}' for {}: use {}", name,
                                family == Family::kTwoGroups ? "two groups"
                                : family == Family::kGroups  ? "more than two groups"
                                                             : fmt::format("the {} design", Name(design)),
                                ChoicesFor(design, groups)));
}

std::string ChoicesFor(Design design, std::size_t groups) {
  const Family family = FamilyOf(design, groups);
  std::string out;
  std::vector<std::string_view> named;
  for (const auto &def : kTable)
    if (Accepts(def, family) && std::find(named.begin(), named.end(), def.name) == named.end()) {
      out += (out.empty() ? "" : ", ") + std::string(def.name);
      named.emplace_back(def.name);
    }
  return out;
}

const char *TooFew(const StatisticDef &def, std::span<const int64_t> sizes) {
  int64_t total = 0;
  for (int64_t size : sizes) total += size;
  bool tooFew = false;
  switch (def.least.least) {
    case Least::kAny:
      break;
    case Least::kInAll:
      tooFew = total < def.least.count;
      break;
    case Least::kEachGroup:
      tooFew = std::any_of(sizes.begin(), sizes.end(), [&](int64_t size) { return size < def.least.count; });
      break;
    case Least::kMoreThanGroups:
      tooFew = total <= static_cast<int64_t>(sizes.size());
      break;
  }
  return tooFew ? def.least.refusal : nullptr;
}

void SetPairs(Sample &s, std::span<const double> x, std::span<const double> y) {
  const auto n = static_cast<int64_t>(x.size());
  const char *names[] = {"x", "y"};
  const std::span<const double> both[] = {x, y};
  for (int side = 0; side < 2; ++side)
    if (std::all_of(both[side].begin(), both[side].end(), [&](double v) { return v == both[side].front(); }))
      throw TestError(fmt::format("{} is constant: the {} statistic is undefined", names[side], s.def->name));
  s.sizes = {n};
  const auto centred = [&](std::span<const double> v) {
    std::vector<double> out;
    if (s.def->scores == Scores::kValues) {
      // Values past 2^400 or below 2^-400 in magnitude are first brought near
      // 1 by a power of two (exactly; r does not move with the scale of x or
      // of y), so that their sums and squares stay within range.
      double largest = 0;
      for (double a : v) largest = std::max(largest, std::fabs(a));
      const int shift = largest > 0x1p400 || largest < 0x1p-400 ? -std::ilogb(largest) : 0;
      std::vector<double> scaled(v.begin(), v.end());
      for (double &a : scaled) a = std::ldexp(a, shift);
      // About the mean (a pair): the smallest terms, so the tightest tolerance.
      const Pair mean = MeanPair(scaled);
      for (double a : scaled) out.push_back((a - mean.hi) - mean.lo);
    } else {  // mid-ranks less their mean: whole halves, exact
      out = MidRanks(v);
      for (double &r : out) r -= static_cast<double>(n + 1) / 2;
    }
    return out;
  };
  if (s.def->comparison == Comparison::kCrossProduct) {
    s.values = centred(x);
    s.partner = centred(y);
    FillTotalsAndTolerance(s);
    return;
  }
  // Kendall: x's order and runs of ties, y's dense ranks, and tau-b's
  // denominator sqrt((n0 - n1)(n0 - n2)), n1 and n2 the pairs tied in x and in y.
  s.values = MidRanks(x);
  s.byX.resize(static_cast<std::size_t>(n));
  std::iota(s.byX.begin(), s.byX.end(), 0);
  std::stable_sort(s.byX.begin(), s.byX.end(), [&](int32_t a, int32_t b) { return x[a] < x[b]; });
  s.runEnd.resize(static_cast<std::size_t>(n));
  const auto tiedPairs = [](double t) { return t * (t - 1) / 2; };
  double tiedX = 0, tiedY = 0;
  for (int64_t k = 0; k < n;) {
    int64_t end = k + 1;
    while (end < n && x[s.byX[end]] == x[s.byX[k]]) ++end;
    for (int64_t j = k; j < end; ++j) s.runEnd[j] = static_cast<int32_t>(end);
    tiedX += tiedPairs(static_cast<double>(end - k));
    k = end;
  }
  std::vector<int32_t> byY(static_cast<std::size_t>(n));
  std::iota(byY.begin(), byY.end(), 0);
  std::stable_sort(byY.begin(), byY.end(), [&](int32_t a, int32_t b) { return y[a] < y[b]; });
  s.partner.assign(static_cast<std::size_t>(n), 0.0);
  s.levels = 0;
  for (int64_t k = 0; k < n;) {
    int64_t end = k + 1;
    while (end < n && y[byY[end]] == y[byY[k]]) ++end;
    for (int64_t j = k; j < end; ++j) s.partner[byY[j]] = static_cast<double>(s.levels);
    tiedY += tiedPairs(static_cast<double>(end - k));
    ++s.levels;
    k = end;
  }
  FillTotalsAndTolerance(s);
  const double pairs = tiedPairs(static_cast<double>(n));
  s.denominator = std::sqrt(pairs - tiedX) * std::sqrt(pairs - tiedY);
}

namespace {

// sum (t^3 - t) over the runs of t tied values.
double TieCubes(std::span<const double> values) {
  std::vector<double> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  double ties = 0;
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i;
    while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
    const auto t = static_cast<double>(j - i);
    ties += t * t * t - t;
    i = j;
  }
  return ties;
}

// The statistic from its key (see the kBlockSquares and kBlockTrend rows).
double BlockValue(const Sample &s, double key) {
  const auto b = static_cast<double>(s.blocks);
  switch (s.def->id) {
    case Id::kFriedman:  // 12 sum (R_j - b (k + 1) / 2)^2 / denominator, D_j = 2 R_j - b (k + 1)
      return 3 * key / s.deviations;
    case Id::kQuade: {  // (b - 1) B / (A - B), B = key / (16 b), A = deviations / 16
      const double rest = b * s.deviations - key;
      return rest > 0 ? (b - 1) * key / rest : std::numeric_limits<double>::infinity();
    }
    case Id::kPage:
      return key / 2 + PageCentre(s);
    default: {  // rcbd: treatments' sum of squares key / b against the residual
      const double treatments = key / b, residual = s.deviations - treatments;
      return residual > 0 ? (b - 1) * treatments / residual : std::numeric_limits<double>::infinity();
    }
  }
}

}  // namespace

double PageCentre(const Sample &s) {
  const auto b = static_cast<double>(s.blocks), k = static_cast<double>(s.treatments);
  return b * k * (k + 1) * (k + 1) / 4;
}

void SetBlocks(Sample &s, std::span<const double> x, int64_t blocks, int64_t treatments) {
  const auto b = static_cast<std::size_t>(blocks), k = static_cast<std::size_t>(treatments);
  s.blocks = blocks;
  s.treatments = treatments;
  const auto row = [&](std::size_t m) { return x.subspan(m * k, k); };
  bool varies = false;
  for (std::size_t m = 0; m < b && !varies; ++m)
    varies = std::any_of(row(m).begin(), row(m).end(), [&](double v) { return v != row(m).front(); });
  if (!varies)
    throw TestError(fmt::format("the values are equal within every block: the {} statistic is undefined", s.def->name));
  s.values.assign(x.size(), 0.0);
  s.sizes = {static_cast<int64_t>(x.size())};
  const double mid = static_cast<double>(k + 1);  // twice the mean rank
  switch (s.def->id) {
    case Id::kFriedman:
    case Id::kPage: {
      double ties = 0;
      for (std::size_t m = 0; m < b; ++m) {
        const std::vector<double> ranks = MidRanks(row(m));
        for (std::size_t j = 0; j < k; ++j) s.values[m * k + j] = 2 * ranks[j] - mid;
        ties += TieCubes(row(m));
      }
      s.deviations = static_cast<double>(b * k * (k + 1)) - ties / static_cast<double>(k - 1);
      break;
    }
    case Id::kQuade: {
      // Blocks ranked by their range (as R forms it, max - min), each
      // block's centred ranks weighted by twice that rank.
      std::vector<double> ranges(b);
      for (std::size_t m = 0; m < b; ++m) {
        const auto [low, high] = std::minmax_element(row(m).begin(), row(m).end());
        ranges[m] = *high - *low;
      }
      const std::vector<double> q = MidRanks(ranges);
      CompensatedSum squares;
      for (std::size_t m = 0; m < b; ++m) {
        const std::vector<double> ranks = MidRanks(row(m));
        for (std::size_t j = 0; j < k; ++j) {
          s.values[m * k + j] = 2 * q[m] * (2 * ranks[j] - mid);
          squares.Add(Sq(s.values[m * k + j]));
        }
      }
      s.deviations = squares.Value();
      break;
    }
    default: {  // rcbd: values in a power-of-two unit, centred on each block's median
      double largest = 0;
      for (double v : x) largest = std::max(largest, std::fabs(v));
      s.unit = ScaleFor(largest);
      CompensatedSum within;
      std::vector<double> scratch(k);
      for (std::size_t m = 0; m < b; ++m) {
        for (std::size_t j = 0; j < k; ++j) scratch[j] = row(m)[j] / s.unit;
        const double centre = Median(scratch.data(), scratch.data() + k);
        for (std::size_t j = 0; j < k; ++j) s.values[m * k + j] = row(m)[j] / s.unit - centre;
        within.Add(Moments({s.values.data() + m * k, k}).squares);
      }
      s.deviations = within.Value();
      break;
    }
  }
  FillTotalsAndTolerance(s);
  if (s.def->tieScale != TieScale::kWhole) return;
  // Whole-number keys are exact while every sum stays below 2^53: bounded
  // by k (sum_m max_j |score|)^2, or for page by k (k + 1) / 2 times the column bound.
  double column = 0;
  for (std::size_t m = 0; m < b; ++m) {
    double most = 0;
    for (double v : std::span<const double>(s.values).subspan(m * k, k)) most = std::max(most, std::fabs(v));
    column += most;
  }
  const auto kk = static_cast<double>(k);
  const double bound = s.def->comparison == Comparison::kBlockTrend ? kk * (kk + 1) / 2 * column : kk * Sq(column);
  if (!(bound < 0x1p53)) s.tolerance = kTieRoundings * kEpsilon * bound;
}

Evaluation EvaluateBlocks(const Sample &s, const int32_t *order, double *scratch) {
  const auto b = s.blocks, k = s.treatments;
  const double *v = s.values.data();
  double *sums = scratch, *compensation = scratch + k;
  std::fill_n(scratch, 2 * k, 0.0);
  for (int64_t m = 0; m < b; ++m) {
    const int32_t *at = order + m * k;
    for (int64_t j = 0; j < k; ++j) {  // a compensated sum a column (whole numbers: exact anyway)
      const double x = v[at[j]], t = sums[j] + x, z = t - sums[j];
      compensation[j] += (sums[j] - (t - z)) + (x - z);
      sums[j] = t;
    }
  }
  CompensatedSum key;
  if (s.def->comparison == Comparison::kBlockTrend) {
    for (int64_t j = 0; j < k; ++j) key.Add(static_cast<double>(j + 1) * (sums[j] + compensation[j]));
  } else {
    // Ranks are centred in every block (their columns sum to 0); values
    // about the mean column sum, fixed by the blocks.
    const double centre = s.def->scores == Scores::kValues ? s.total / static_cast<double>(k) : 0;
    for (int64_t j = 0; j < k; ++j) key.Add(Sq((sums[j] - centre) + compensation[j]));
  }
  return {BlockValue(s, key.Value()), key.Value()};
}

std::vector<double> MidRanks(std::span<const double> values) {
  std::vector<int64_t> index(values.size());
  std::iota(index.begin(), index.end(), 0);
  std::sort(index.begin(), index.end(), [&](int64_t a, int64_t b) { return values[a] < values[b]; });
  std::vector<double> ranks(values.size());
  for (std::size_t i = 0; i < index.size();) {
    std::size_t j = i;
    while (j + 1 < index.size() && values[index[j + 1]] == values[index[i]]) ++j;
    const double rank = (static_cast<double>(i + 1) + static_cast<double>(j + 1)) / 2;
    for (std::size_t t = i; t <= j; ++t) ranks[index[t]] = rank;
    i = j + 1;
  }
  return ranks;
}

double Median(double *first, double *last) {
  const std::ptrdiff_t size = last - first, h = size / 2;
  std::nth_element(first, first + h, last);
  const double upper = first[h];
  if (size % 2) return upper;
  const double lower = *std::max_element(first, first + h);
  return lower + (upper - lower) / 2;
}

void FillTotalsAndTolerance(Sample &s) {
  s.offsets.assign(s.sizes.size(), 0);
  for (std::size_t j = 1; j < s.sizes.size(); ++j) s.offsets[j] = s.offsets[j - 1] + s.sizes[j - 1];
  CompensatedSum total, squares, magnitude;
  double largest = 0;
  for (double v : s.values) {
    total.Add(v);
    squares.Add(v * v);
    magnitude.Add(std::fabs(v));
    largest = std::max(largest, std::fabs(v));
  }
  s.total = total.Value();
  s.squares = squares.Value();
  s.magnitude = magnitude.Value();
  s.largest = largest;
  const auto n = static_cast<double>(s.n());
  if (s.def->id == Id::kKruskal) {
    s.tieCorrection = 1 - TieCubes(s.values) / (n * n * n - n);
  }
  if (s.def->id == Id::kF || s.def->id == Id::kLinearByLinear || s.def->scores == Scores::kScored)
    s.deviations = Moments(s.values).squares;
  const double unit = kTieRoundings * kEpsilon;
  s.keyCentre = s.def->comparison == Comparison::kGroup1Sum ? s.total * static_cast<double>(s.sizes[0]) / n : 0;
  if (s.def->id == Id::kScoredZ) {
    // Var T = n1 n2 / (n (n - 1)) sum (a - mean a)^2 over the relabellings.
    const auto n1 = static_cast<double>(s.sizes[0]);
    const double sd = std::sqrt(n1 * (n - n1) / (n * (n - 1)) * s.deviations);
    s.denominator = s.def->reversed ? -sd : sd;
  }
  double largestScore = 0;
  if (s.def->comparison == Comparison::kPairCount) {
    // E[J] = (n^2 - sum n_j^2) / 4: twice it is sum over pairs of groups of
    // n_i n_j, a whole number.
    double pairs = 0, before = 0;
    for (int64_t size : s.sizes) {
      pairs += before * static_cast<double>(size);
      before += static_cast<double>(size);
    }
    s.keyCentre = pairs;
  }
  if (s.def->comparison == Comparison::kScoredSum) {
    // The scores scaled by a power of two (z does not change) and centred
    // on their mean over the pooled values, which moves T by a constant of
    // the relabelling: the smallest terms, the tightest tolerance.
    double most = 0;
    for (double c : s.groupScores) most = std::max(most, std::fabs(c));
    const double scale = ScaleFor(most);
    CompensatedSum weighted;
    for (std::size_t j = 0; j < s.sizes.size(); ++j) {
      s.groupScores[j] /= scale;
      weighted.Add(static_cast<double>(s.sizes[j]) * s.groupScores[j]);
    }
    const double mean = weighted.Value() / n;
    CompensatedSum spread, centre;
    for (std::size_t j = 0; j < s.sizes.size(); ++j) {
      double &c = s.groupScores[j];
      c -= mean;
      largestScore = std::max(largestScore, std::fabs(c));
      spread.Add(static_cast<double>(s.sizes[j]) * c * c);
      centre.Add(static_cast<double>(s.sizes[j]) * c);
    }
    // E[T] = sum_j n_j c_j mean(x), near 0 as the scores are centred;
    // Var[T] = sum_j n_j c_j^2 sum (x - mean)^2 / (n - 1) (coin's
    // permutation moments of a linear statistic).
    s.keyCentre = centre.Value() * (s.total / n);
    s.denominator = std::sqrt(spread.Value()) * std::sqrt(s.deviations / (n - 1));
  }
  double partnerSquares = 0;
  if (s.def->comparison == Comparison::kCrossProduct) {
    // The key's mean over all permutations, sum x sum y / n: near 0, as
    // both are centred, but not exactly where the centring rounded.
    CompensatedSum sum, squares;
    for (double v : s.partner) sum.Add(v), squares.Add(v * v);
    partnerSquares = squares.Value();
    s.keyCentre = s.total * sum.Value() / n;
    s.denominator = std::sqrt(s.squares - s.total * s.total / n) *
                    std::sqrt(partnerSquares - sum.Value() * sum.Value() / n);
  }
  switch (s.def->tieScale) {
    case TieScale::kKeyTerms:
      s.tolerance = unit * s.magnitude;
      break;
    case TieScale::kCrossTerms:
      s.tolerance = unit * std::sqrt(s.squares) * std::sqrt(partnerSquares);
      break;
    case TieScale::kScoredTerms:
      s.tolerance = unit * largestScore * s.magnitude;
      break;
    case TieScale::kWhole:
      s.tolerance = 0;
      break;
    // A difference of data values (or of their midpoints): a few rounding
    // units of the largest.
    case TieScale::kLargest:
      s.tolerance = unit * largest;
      break;
    case TieScale::kObservedValue:
    case TieScale::kObservedKey:
      s.tolerance = 0;
      break;  // SetObserved
  }
}

void SetObserved(Sample &s, Evaluation observed) {
  const double unit = kTieRoundings * kEpsilon;
  const auto n = static_cast<double>(s.n());
  const double smallest = static_cast<double>(*std::min_element(s.sizes.begin(), s.sizes.end()));
  if (s.def->tieScale == TieScale::kObservedValue) {
    if (std::isfinite(observed.value)) s.tolerance = kValueTolerance * std::max(1.0, std::fabs(observed.value));
    return;
  }
  if (s.def->tieScale != TieScale::kObservedKey) return;
  switch (s.def->comparison) {
    case Comparison::kBlockSquares: {
      // rcbd: each column sum is off by a few roundings of the magnitudes
      // it adds (the centring within blocks by one more), which moves the
      // key by twice sum_j |C_j - mean C| (at most sqrt(k key)) times that,
      // plus its square where the key is near zero.
      const auto k = static_cast<double>(s.treatments);
      const double off = kEpsilon * s.magnitude;
      s.tolerance = unit * (observed.key + std::sqrt(k * observed.key) * s.magnitude) + kTieRoundings * k * Sq(off);
      break;
    }
    case Comparison::kBetweenSquares:
      // Sums of centred ranks are whole halves, exact; squaring, dividing
      // and the compensated sum of positive terms each cost a rounding of
      // the key. Past 2^52 the sums round too: their second-order error.
      s.tolerance = unit * observed.key + 4 * Sq(n * kEpsilon) * Sq(s.magnitude) / smallest;
      // Scores that are not whole halves: each group sum is off by a few
      // roundings of sum |a|, which moves S_j^2 / n_j by 2 |S_j| / n_j
      // times that, |S_j| at most sqrt(n_j key) near the observed key.
      if (s.def->scores == Scores::kScored)
        s.tolerance += 2 * static_cast<double>(s.sizes.size()) * unit * s.magnitude *
                       std::sqrt(std::max(observed.key, 0.0) / smallest);
      break;
    case Comparison::kWithinSquares: {
      // Two-pass: a few roundings of the sum of squares, and n_j d^2 more
      // for a group mean d off, d a few roundings of the largest value.
      s.observedKey = observed.key;
      s.tolerance = unit * observed.key + kTieRoundings * n * Sq(kEpsilon * s.largest);
      // One-pass: the sum of squares and sum_j S_j^2 / n_j (both at most
      // it) off by a few roundings each, and the group sums' second-order
      // error squared up: far below 64 roundings of it up to 10^7 values.
      const double error = unit * s.squares * (1 + n * n * n * kEpsilon / smallest);
      s.cheapMargin = error + s.tolerance;
      // Where it is 1/64 of the sum of squares or more, the one-pass value is
      // within 64 * 64 roundings (10^-12) of the two-pass one.
      s.cheapFloor = s.squares / 64;
      break;
    }
    default:
      break;
  }
}

Evaluation FromKey(const Sample &s, double key) {
  if (s.def->comparison == Comparison::kSignedSum) return {SignFlipValue(s, key), key};
  if (s.def->family == Family::kAssociation || s.def->comparison == Comparison::kScoredSum || s.def->id == Id::kScoredZ)
    return {(key - s.keyCentre) / s.denominator, key};
  if (s.def->comparison == Comparison::kPairCount) return {key / 2, key};
  const int64_t n1 = s.sizes[0], n2 = s.sizes[1];
  const double s2 = s.total - key;
  switch (s.def->id) {
    case Id::kDiff:
      return {(key / n1 - s2 / n2) * s.unit, key};
    case Id::kRankSum:
      return {key - static_cast<double>(n1) * static_cast<double>(n1 + 1) / 2, key};
    default: {
      const double within = std::max(0.0, s.squares - key * key / n1 - s2 * s2 / n2);
      return {StudentT(key / n1 - s2 / n2, within, n1, n2), key};
    }
  }
}

Evaluation Observed(const Sample &s) {
  if (s.def->family == Family::kBlocks) {  // every value with its own treatment
    std::vector<int32_t> identity(static_cast<std::size_t>(s.n()));
    std::iota(identity.begin(), identity.end(), 0);
    std::vector<double> scratch(static_cast<std::size_t>(2 * s.treatments));
    return EvaluateBlocks(s, identity.data(), scratch.data());
  }
  if (s.def->family == Family::kAssociation || s.def->family == Family::kOrdered) {
    // y in its own order, the groups as given: the identity permutation
    std::vector<int32_t> identity(static_cast<std::size_t>(s.n()));
    std::iota(identity.begin(), identity.end(), 0);
    std::vector<double> scratch(static_cast<std::size_t>(s.n()) + s.sizes.size());
    return EvaluateSplit(s, identity.data(), scratch.data());
  }
  std::vector<std::span<const double>> groups;
  for (std::size_t j = 0; j < s.sizes.size(); ++j)
    groups.emplace_back(s.values.data() + s.offsets[j], static_cast<std::size_t>(s.sizes[j]));
  switch (s.def->id) {
    case Id::kT: {
      const TwoPass a = Moments(groups[0]), b = Moments(groups[1]);
      return {StudentT(a.mean - b.mean, a.squares + b.squares, s.sizes[0], s.sizes[1]), a.sum};
    }
    case Id::kDiff: {
      const double key = SumOf(groups[0]);
      return {(key / static_cast<double>(s.sizes[0]) - SumOf(groups[1]) / static_cast<double>(s.sizes[1])) * s.unit,
              key};
    }
    case Id::kRankSum:
    case Id::kScoredZ:
      return FromKey(s, SumOf(groups[0]));
    case Id::kWelch: {
      const double w = Welch(Moments(groups[0]), s.sizes[0], Moments(groups[1]), s.sizes[1]);
      return {w, w};
    }
    case Id::kMedian: {
      std::vector<double> a(groups[0].begin(), groups[0].end()), b(groups[1].begin(), groups[1].end());
      const double m = Median(a.data(), a.data() + a.size()) - Median(b.data(), b.data() + b.size());
      return {m * s.unit, m};
    }
    case Id::kF:
    case Id::kKruskal:
    case Id::kScoredChiSquared: {
      std::vector<double> sums;
      for (auto g : groups) sums.push_back(SumOf(g));
      if (s.def->id == Id::kKruskal) {
        const double key = BetweenKey(sums, s.sizes);
        return {Kruskal(s, key), key};
      }
      if (s.def->id == Id::kScoredChiSquared) {
        const double key = BetweenKey(sums, s.sizes);
        return {ScoredChiSquared(s, key), key};
      }
      std::vector<int32_t> identity(static_cast<std::size_t>(s.n()));
      std::iota(identity.begin(), identity.end(), 0);
      const double within = WithinSquares(s, identity.data(), sums.data());
      const double mean = s.total / static_cast<double>(s.n());
      CompensatedSum between;
      for (std::size_t j = 0; j < groups.size(); ++j)
        between.Add(static_cast<double>(s.sizes[j]) * Sq(sums[j] / static_cast<double>(s.sizes[j]) - mean));
      return {FRatio(between.Value(), within, static_cast<int64_t>(groups.size()), s.n()), within};
    }
    default: {  // sign flips: every sign as observed
      const double key = s.total;
      if (s.def->id != Id::kOneSampleT) return {SignFlipValue(s, key), key};
      const TwoPass m = Moments(s.values);
      const auto n = static_cast<double>(s.n());
      return {m.mean / std::sqrt(m.squares / (n - 1) / n), key};
    }
  }
}

Evaluation EvaluateSplit(const Sample &s, const int32_t *order, double *scratch) {
  const double *v = s.values.data();
  switch (s.def->comparison) {
    case Comparison::kGroup1Sum: {
      return FromKey(s, GatheredSum(v, order, s.sizes[0]));
    }
    case Comparison::kCrossProduct:
      return FromKey(s, CrossProduct(s, order));
    case Comparison::kConcordance:
      return FromKey(s, Concordance(s, order, scratch));
    case Comparison::kPairCount:
      return FromKey(s, PairCount(s, order, scratch));
    case Comparison::kScoredSum:
      return FromKey(s, ScoredSum(s, order));
    case Comparison::kBetweenSquares:
    case Comparison::kWithinSquares: {
      double sums[64];
      std::vector<double> many;
      double *out = sums;
      if (s.sizes.size() > 64) {
        many.resize(s.sizes.size());
        out = many.data();
      }
      for (std::size_t j = 0; j < s.sizes.size(); ++j) out[j] = GatheredSum(v, order + s.offsets[j], s.sizes[j]);
      const double between = BetweenKey({out, s.sizes.size()}, s.sizes);
      if (s.def->id == Id::kKruskal) return {Kruskal(s, between), between};
      if (s.def->id == Id::kScoredChiSquared) return {ScoredChiSquared(s, between), between};
      // The one-pass within-group sum of squares where it is accurate and
      // far from the observed one (nearly every resample), else two passes.
      double within = s.squares - between;
      if (!(within >= s.cheapFloor && std::fabs(within - s.observedKey) > s.cheapMargin))
        within = WithinSquares(s, order, out);
      return {FFromWithin(s, within), within};
    }
    default:
      break;
  }
  const int64_t n1 = s.sizes[0], n2 = s.sizes[1];
  if (s.def->id == Id::kMedian) {
    for (int64_t i = 0; i < n1 + n2; ++i) scratch[i] = v[order[i]];
    const double m = Median(scratch, scratch + n1) - Median(scratch + n1, scratch + n1 + n2);
    return {m * s.unit, m};
  }
  // Welch: the groups' two-pass moments.
  for (int64_t i = 0; i < n1 + n2; ++i) scratch[i] = v[order[i]];
  const double w = Welch(Moments({scratch, static_cast<std::size_t>(n1)}), n1,
                         Moments({scratch + n1, static_cast<std::size_t>(n2)}), n2);
  return {w, w};
}

Evaluation EvaluateSigns(const Sample &s, const uint64_t *negative) {
  CompensatedSum key;
  const double *u = s.values.data();
  for (int64_t i = 0; i < s.n(); ++i) key.Add((negative[i >> 6] >> (i & 63) & 1) ? -u[i] : u[i]);
  return FromKey(s, key.Value());
}

int64_t Flipped(const uint64_t *negative, int64_t n) {
  int64_t flipped = 0;
  for (int64_t w = 0; w < n / 64; ++w) flipped += std::popcount(negative[w]);
  if (n % 64 != 0) flipped += std::popcount(negative[n / 64] & ((uint64_t{1} << (n % 64)) - 1));
  return flipped;
}

bool AtLeastAsExtreme(const Sample &s, Alternative alternative, double key, double observedKey) {
  // k-group statistics: only large values are extreme (small within-group squares).
  if (s.def->comparison == Comparison::kBetweenSquares || s.def->comparison == Comparison::kBlockSquares)
    alternative = Alternative::kGreater;
  if (s.def->comparison == Comparison::kWithinSquares) alternative = Alternative::kLess;
  switch (alternative) {
    case Alternative::kGreater:
      return key >= observedKey - s.tolerance;
    case Alternative::kLess:
      return key <= observedKey + s.tolerance;
    default:
      return std::fabs(key - s.keyCentre) >= std::fabs(observedKey - s.keyCentre) - s.tolerance;
  }
}

}  // namespace quibrel::engine::detail
