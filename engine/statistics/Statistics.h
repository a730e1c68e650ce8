// The statistics of the driver: one table row and one evaluation rule each.
//
// Every statistic is evaluated on "the groups this permutation or sign
// pattern picks" and yields two numbers: its value (reported, plotted, in
// the caller's units) and a comparison key that orders resamples exactly as
// the value does and is formed with compensated sums, so that ties in exact
// arithmetic can be recognised whatever order the sums were formed in. Each
// key's tolerance follows the error of the sums it is made of:
//   kGroup1Sum      t, diff, ranksum: all increase with the sum of group 1
//                   when the pooled values are fixed;
//   kBetweenSquares kruskal: increases with sum_j S_j^2 / n_j of the ranks
//                   centred on (n + 1) / 2, whose sums are whole halves;
//   kWithinSquares  F: decreases with the within-group sum of squares, each
//                   group about its own mean: as well conditioned as the
//                   groups' spread, however far apart the groups lie;
//   kSignedSum      sign flips: mean, t and the signed rank V all increase
//                   with sum_i s_i u_i (u the differences or signed ranks);
//   kValue          welch, median: the value itself;
//   kCrossProduct   pearson, spearman: sum_i x_i y_pi(i) of the centred
//                   values or ranks, which r increases with when the
//                   margins are fixed;
//   kConcordance    kendall: concordant less discordant pairs, a whole
//                   number compared exactly;
//   kBlockSquares   friedman, quade, rcbd (complete blocks): sum_j (C_j -
//                   mean C)^2 of the treatments' column sums of scores that
//                   are centred within each block. Permuting within blocks
//                   keeps each block's scores (rank sets, ranges, sums of
//                   squares), so every one of these statistics increases
//                   with it. Ranks enter doubled and centred, 2 r - (k + 1)
//                   (quade's times twice the range's rank): whole numbers,
//                   compared exactly; rcbd's values centred on the block's
//                   median;
//   kBlockTrend     page: sum_j j D_j, D_j the column sums of doubled
//                   centred ranks, which is 2 (L - E[L]): whole, exact;
//   kPairCount      jt: 2J, twice the Jonckheere-Terpstra count of pairs in
//                   increasing group order (ties half), a whole number
//                   compared exactly;
//   kScoredSum      lbl: sum_j c_j S_j, the group sums weighted by the
//                   group scores centred on their mean (c_j), which T =
//                   sum_i score(group of i) y_i increases with when the
//                   pooled values are fixed.
// Two-sided comparisons measure the key's distance from its null centre.
//
// Values are prepared divided by a power of two (Sample::unit) when their
// magnitude would let squares overflow or underflow: exact, and no
// statistic's ratio changes; the statistics in the data's units (diff,
// median, mean) are multiplied back.
#ifndef QUIBREL_ENGINE_STATISTICS_H
#define QUIBREL_ENGINE_STATISTICS_H

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Options.h"

// A loop built for AVX2 as well where the machine has it: wider vectors,
// the same bits (every operation is correctly rounded and none is fused).
// Not under the sanitizers: the clone's resolver runs as the library is
// loaded, before their runtime is ready.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
#define QUIBREL_AVX2_CLONE __attribute__((target_clones("avx2", "default")))
// The same, and eight lanes where the machine has AVX-512, for the hottest
// loops (the compiler keeps AVX2 clones to four).
#define QUIBREL_AVX512_CLONE __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define QUIBREL_AVX2_CLONE
#define QUIBREL_AVX512_CLONE
#endif

namespace quibrel::engine::detail {

// Statistics compared by value (welch; and the statistics of different
// variables in a screen's maxima) are dimensionless ratios of sums: this
// relative tolerance covers the rounding of their formulas.
inline constexpr double kValueTolerance = 1e-10;
// Tie tolerance in rounding units of the sums a key is made of: compensated
// sums are off by a few units of sum |x|, centring by one more; 64 leaves a
// wide margin while staying far below any difference data written to a
// dozen significant digits can make.
inline constexpr double kTieRoundings = 64;

// kAssociation: x and y matched by position, a permutation of y against x
// a resample (the engines' orders of n positions, as for a whole split).
// kBlocks: complete blocks, treatments relabelled within each block.
// kOrdered: k >= 2 groups in the order given, tested for a trend along it
// (every alternative applies; "greater": increasing with the group order).
enum class Family { kTwoGroups, kGroups, kSignFlip, kAssociation, kBlocks, kOrdered };
enum class Comparison {
  kGroup1Sum,
  kBetweenSquares,
  kWithinSquares,
  kSignedSum,
  kValue,
  kCrossProduct,
  kConcordance,
  kBlockSquares,
  kBlockTrend,
  kPairCount,
  kScoredSum
};
enum class Id {
  kT,
  kDiff,
  kWelch,
  kMedian,
  kRankSum,
  kF,
  kKruskal,
  kMean,
  kOneSampleT,
  kSignedRank,
  kPearson,
  kSpearman,
  kKendall,
  kFriedman,
  kQuade,
  kPage,
  kRcbd,
  kJonckheere,
  kLinearByLinear,
  // Sums of scores of the pooled values (ScoreFunction): Z for two groups,
  // the quadratic form for k.
  kScoredZ,
  kScoredChiSquared
};

// What a statistic is evaluated on: the values (sign flips: the
// differences), their mid-ranks (of |d|, signed, for sign flips),
// mid-ranks less their mean (n + 1) / 2, so that kruskal's key has no
// (n + 1)^2 n / 4 to cancel, or dense ranks 0 .. levels - 1 (jt: only the
// order of the values and their ties count), or the row's ScoreFunction of
// the pooled values (kScored; centred on their mean for k groups).
enum class Scores { kValues, kRanks, kCentredRanks, kLevels, kScored };

// Scores formed once from the pooled values, as coin's transformations form
// them (mid-ranks for ties unless said): Ansari-Bradley min(r, N - r + 1);
// Siegel-Tukey's alternating ranks, averaged over ties; Mood (r - (N +
// 1) / 2)^2; Klotz and van der Waerden Phi^-1(r / (N + 1)), squared for
// Klotz; Conover-Iman r^2 and Fligner-Killeen Phi^-1((1 + r / (N + 1)) /
// 2), r the rank of |x| after each group's mean (median) is taken from its
// values; Savage's exponential scores; the median test's x > median.
enum class ScoreFunction { kNone, kAnsari, kSiegel, kMood, kKlotz, kConover, kFligner, kNormal, kSavage, kMedian };

// What the tie tolerance on a key is measured against (FillTotalsAndTolerance, SetObserved):
//   kKeyTerms      sum |x| of the terms the key adds up (sums of one group
//                  or of signed values);
//   kLargest       the largest |x| (a difference of data values or of
//                  their midpoints);
//   kObservedValue the observed value, relatively (a ratio of two-pass sums);
//   kObservedKey   the observed key (sums of squares: see SetObserved);
//   kCrossTerms    sqrt(sum x^2 sum y^2), which bounds sum |x_i y_pi(i)|
//                  for every pi (Cauchy-Schwarz);
//   kScoredTerms   max_j |c_j| sum |x|, which bounds the terms of
//                  sum_j c_j S_j and of the group sums;
//   kWhole         none: the key is a whole number, formed exactly.
enum class TieScale { kKeyTerms, kLargest, kObservedValue, kObservedKey, kCrossTerms, kScoredTerms, kWhole };

// The least data a statistic is defined on beyond every test's (a value in
// each group; two differences for sign flips): at least `count` values in
// all, or in each group, or more values than groups. Less is refused with
// `refusal` before any resample.
enum class Least { kAny, kInAll, kEachGroup, kMoreThanGroups };
struct SizeRule {
  Least least = Least::kAny;
  int64_t count = 0;
  const char *refusal = nullptr;
};

// The estimate reported beside the p-value (the driver forms it):
//   kMeanDifference     difference of means, group 1 - group 2
//   kMedianDifference   difference of medians
//   kLocationShift      Hodges-Lehmann: median of the pairwise differences,
//                       with the rank-sum interval
//   kPseudomedian       Hodges-Lehmann: median of the Walsh averages of the
//                       differences, with the signed-rank interval
//   kMean               mean of the differences (paired) or values
//   kCorrelation        the correlation itself, named by the row's label
//   kFisherZ            the same, with Fisher's z interval (normal
//                       approximation: tanh(atanh r -+ z / sqrt(n - 3)))
enum class EstimateKind {
  kNone,
  kMeanDifference,
  kMedianDifference,
  kLocationShift,
  kPseudomedian,
  kMean,
  kCorrelation,
  kFisherZ
};
// The effect size reported with it: Hedges' g; the rank-biserial
// correlation; eta squared (for two groups Hedges' g, as F is t squared
// there); epsilon squared, H / (n - 1); Cohen's d_z; the matched-pairs
// rank-biserial correlation; Kendall's W, chi^2 / (b (k - 1)).
enum class EffectKind {
  kNone,
  kHedgesG,
  kRankBiserial,
  kEtaSquared,
  kEpsilonSquared,
  kCohenDz,
  kMatchedPairsRankBiserial,
  kKendallW
};

// One statistic: how it is evaluated and compared, when it is undefined,
// and what is reported with it. Adding a statistic adds a row here and its
// evaluation (Statistics.cpp); every other layer reads the row.
struct StatisticDef {
  Id id;
  const char *name;
  const char *label;  // as reports print it
  Family family;
  Scores scores;
  Comparison comparison;
  TieScale tieScale;
  bool inDataUnits;  // the value scales with the data (diff, median, mean)
  // Undefined without variation: refused when every value is equal (sign
  // flips: when every difference is zero).
  bool needsVariation = false;
  SizeRule least = {};
  EstimateKind estimate = EstimateKind::kNone;
  EffectKind effect = EffectKind::kNone;
  // The interval for a shift (or a sign-flip location) comes from inverting
  // the test on its own resamples, each keeping its threshold (Tally): the
  // difference of means and the pooled t (equivalent at every shift, both
  // ordering splits by group 1's sum), and the sign-flip mean and t
  // (equivalent at every location tested, as flips keep the sum of squares).
  bool invertsShift = false;
  ScoreFunction scoreFunction = ScoreFunction::kNone;  // kScored
  // The scores fall as group 1's scale grows (ansari, siegel): they enter
  // negated, so that the key grows with the alternative "greater" (group 1
  // more spread), while the value keeps the scores' own sign, as coin's Z.
  bool reversed = false;
};

// The table of statistics; FindStatistic throws TestError naming the choices.
std::span<const StatisticDef> AllStatistics();
const StatisticDef &FindStatistic(Design design, std::size_t groups, std::string_view name);
Family FamilyOf(Design design, std::size_t groups);
std::string ChoicesFor(Design design, std::size_t groups);
// The row's refusal when data of these sizes (values in each group; for
// sign flips, one count: the differences) fall short of its SizeRule, else
// nullptr.
const char *TooFew(const StatisticDef &def, std::span<const int64_t> sizes);

// Sum with a running compensation (Neumaier): its error stays a few
// rounding units of sum |x|, whatever the number of terms, which is what the
// tie tolerance assumes. Each addition's exact rounding error comes from
// Knuth's branch-free TwoSum, the same value Neumaier's branch on the larger
// operand gives, without a mispredicted branch for every term. T is double,
// or a GCC vector of doubles: independent sums lane by lane.
template <typename T>
struct Compensated {
  T sum{}, compensation{};
  void Add(T x) {
    const T t = sum + x;
    const T z = t - sum;
    compensation += (sum - (t - z)) + (x - z);
    sum = t;
  }
  T Value() const { return sum + compensation; }
};
using CompensatedSum = Compensated<double>;

// A value carried as the unevaluated sum hi + lo, lo below an ulp of hi.
struct Pair {
  double hi = 0, lo = 0;
};
// The mean of factor * x (factor a power of two) as a pair, within a few
// units of the second order of its exact value at any offset: the
// compensated sum, divided with the remainder of its leading part formed
// exactly. One or more groups pooled.
Pair MeanPair(std::span<const double> x, double factor = 1);
Pair MeanPair(std::span<const std::span<const double>> groups, double factor = 1);
// a - b, within about an ulp of the result however close a and b lie.
double Difference(const Pair &a, const Pair &b);
// The sum of squared deviations of factor * x from the mean (a pair).
double SquaresAbout(std::span<const double> x, const Pair &mean, double factor = 1);

// The power of two data are divided by: 1 while the largest magnitude lies
// within [2^-256, 2^256], else the one that brings it to the nearer end, so
// that sums of squares of 2^31 values neither overflow nor underflow.
double ScaleFor(double largest);

// A group's compensated sum, its mean, and its sum of squared deviations
// from that mean (a second pass: no raw-moment cancellation).
struct TwoPass {
  double sum = 0, mean = 0, squares = 0;
};
TwoPass Moments(std::span<const double> x);
double SumOf(std::span<const double> x);
// The compensated sum of v[index[i]] for i < count, in four interleaved lanes
// combined in a fixed order at the end: consecutive additions need not wait
// for each other, and the error stays that of one compensated sum.
double GatheredSum(const double *v, const int32_t *index, int64_t count);

// The data a statistic is evaluated on, prepared once per test.
struct Sample {
  const StatisticDef *def = nullptr;
  std::vector<int64_t> sizes, offsets;  // groups in pooled order (sign flips: one)
  // Independent groups: the pooled values divided by unit, centred on their
  // median, or their scores (Scores). Sign flips: u_i, the differences
  // divided by unit (or their signed ranks). Association: x divided by unit
  // and centred on its mean, or its mid-ranks centred on (n + 1) / 2.
  std::vector<double> values;
  // Association: y as values holds x (pearson, spearman), or for kendall
  // y's dense ranks 0 .. levels - 1; a permutation order pairs x_i with
  // partner[order[i]]. Kendall also has the positions in ascending x
  // (byX) and, for each, the end of its run of tied x (runEnd). jt: byX
  // holds each position's place in ascending order of the pooled values,
  // runEnd for each place the end of its run of ties.
  std::vector<double> partner;
  std::vector<int32_t> byX, runEnd;
  int64_t levels = 0;  // kendall: y's levels; jt: the pooled values' levels
  // lbl: the score of each group (scaled by a power of two, centred on
  // their mean over the pooled values), c_j in its key sum_j c_j S_j.
  std::vector<double> groupScores;
  // Complete blocks: values holds blocks x treatments scores, block-major.
  int64_t blocks = 0, treatments = 0;
  double denominator = 1;                        // association, lbl: the statistic is (key - keyCentre) / denominator
  double unit = 1;                               // a power of two: the caller's units per unit of values
  double total = 0, squares = 0, magnitude = 0;  // sum, sum of squares, sum of |x|
  double largest = 0;                            // max |x|
  // F, lbl: sum of squared deviations from the pooled mean. Complete
  // blocks, what permuting within blocks keeps fixed and the ratio is formed
  // with: friedman its tie-corrected denominator b k (k + 1) - sum(t^3 - t) /
  // (k - 1), quade the sum of the squared scores (16 A), rcbd the sum of
  // squares within blocks.
  double deviations = 0;
  double tieCorrection = 1;  // kruskal: 1 - sum(t^3 - t) / (n^3 - n)
  double keyCentre = 0;      // the key's null expectation
  double tolerance = 0;      // on the key
  // F: the observed key, and when the one-pass within-group sum of squares
  // (sum of squares less sum_j S_j^2 / n_j) may stand for the two-pass one:
  // above cheapFloor (accurate as a value) and further than cheapMargin
  // (its error bound plus the tolerance) from the observed key.
  double observedKey = std::numeric_limits<double>::quiet_NaN();
  double cheapFloor = std::numeric_limits<double>::infinity(), cheapMargin = 0;
  int64_t n() const { return static_cast<int64_t>(values.size()); }
};

struct Evaluation {
  double value = 0, key = 0;
};

// Fills sizes, offsets, totals, the centre and the tolerance; values must
// already hold the prepared data (lbl: groupScores the raw group scores,
// which it centres).
void FillTotalsAndTolerance(Sample &sample);
// The tolerances that follow the observed statistic (welch, F, kruskal).
void SetObserved(Sample &sample, Evaluation observed);

// The observed statistic, formed with two-pass sums where the value needs them.
Evaluation Observed(const Sample &sample);
// Groups picked by order: group j is order[offsets[j] .. offsets[j] + sizes[j]).
// scratch holds at least n doubles (medians), n + k for jt (labels and a
// tree over the groups).
Evaluation EvaluateSplit(const Sample &sample, const int32_t *order, double *scratch);
// s_i = +1 keeps u_i, -1 flips it: bit i of the words, set meaning -1.
Evaluation EvaluateSigns(const Sample &sample, const uint64_t *negative);
// How many of the n signs a pattern flips (bits past n are not read).
int64_t Flipped(const uint64_t *negative, int64_t n);
// For kGroup1Sum and kSignedSum statistics the value follows from the key.
Evaluation FromKey(const Sample &sample, double key);

bool AtLeastAsExtreme(const Sample &sample, Alternative alternative, double key, double observedKey);

// Association: scores x and y (divided by unit) for the row's statistic
// and fills the sample as FillTotalsAndTolerance does. Throws TestError when x or y is
// constant.
void SetPairs(Sample &sample, std::span<const double> x, std::span<const double> y);

// Complete blocks: x holds `blocks` rows of `treatments` values (treatment
// j's value in block m at x[m * treatments + j]). Scores them for the row's
// statistic and fills the sample as FillTotalsAndTolerance does, with the tolerance of
// whole-number keys. Throws TestError when every block is constant.
void SetBlocks(Sample &sample, std::span<const double> x, int64_t blocks, int64_t treatments);
// Treatment j takes the value at order[m * treatments + j] in block m (a
// position within that same block); scratch holds 2 * treatments doubles.
Evaluation EvaluateBlocks(const Sample &sample, const int32_t *order, double *scratch);
// Page's E[L] = b k (k + 1)^2 / 4, the null centre of L.
double PageCentre(const Sample &sample);

// Mid-ranks (1-based; tied values share the mean of their ranks).
std::vector<double> MidRanks(std::span<const double> values);
// Reorders [first, last).
double Median(double *first, double *last);

}  // namespace quibrel::engine::detail

#endif
