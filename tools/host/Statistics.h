// The statistics of the driver: one table row and one evaluation rule each.
//
// Every statistic is evaluated on "the groups this permutation or sign
// pattern picks" and yields two numbers: its value (reported, plotted) and a
// comparison key that orders resamples exactly as the value does but is a
// plain sum, so that ties in exact arithmetic can be recognised whatever
// order the sums were formed in:
//   kGroup1Sum      t, diff, ranksum: all increase with the sum of group 1
//                   when the pooled values are fixed;
//   kBetweenSquares F, kruskal: both increase with sum_j S_j^2 / n_j;
//   kSignedSum      sign flips: mean, t and the signed rank V all increase
//                   with sum_i s_i u_i (u the differences or signed ranks);
//   kValue          welch, median: the value itself.
// Two-sided comparisons measure the key's distance from its null centre.
#ifndef QUIBREL_HOST_STATISTICS_H
#define QUIBREL_HOST_STATISTICS_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "PermutationTest.h"

namespace quibrel::host::detail {

// Counts of splits and rank sums beyond 64 bits (GCC and Clang's extension).
__extension__ using UInt128 = unsigned __int128;

enum class Family { kTwoGroups, kGroups, kSignFlip };
enum class Comparison { kGroup1Sum, kBetweenSquares, kSignedSum, kValue };
enum class Id { kT, kDiff, kWelch, kMedian, kRankSum, kF, kKruskal, kMean, kOneSampleT, kSignedRank };

struct StatisticDef {
  Id id;
  const char *name;
  const char *label;  // as reports print it
  Family family;
  bool ranks;  // evaluated on mid-ranks (of |d| for sign flips)
  Comparison comparison;
};

// The table of statistics; FindStatistic throws TestError naming the choices.
std::span<const StatisticDef> AllStatistics();
const StatisticDef &FindStatistic(Design design, std::size_t groups, std::string_view name);
Family FamilyOf(Design design, std::size_t groups);
std::string ChoicesFor(Design design, std::size_t groups);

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
  // Independent groups: the pooled values, centred on their median (or
  // mid-ranks). Sign flips: u_i, the differences (or their signed ranks).
  std::vector<double> values;
  double total = 0, squares = 0, magnitude = 0;  // sum, sum of squares, sum of |x|
  double tieCorrection = 1;                      // kruskal: 1 - sum(t^3 - t) / (n^3 - n)
  double keyCentre = 0;                          // the key's null expectation
  double tolerance = 0;                          // on the key
  int64_t n() const { return static_cast<int64_t>(values.size()); }
};

struct Evaluation {
  double value = 0, key = 0;
};

// Fills sizes, offsets, totals, the centre and the tolerance; values must
// already hold the prepared data.
void Finish(Sample &sample);
// Compared by value: the tolerance follows the observed value.
void SetValueTolerance(Sample &sample, double observed);

// The observed statistic, formed with two-pass sums where the value needs them.
Evaluation Observed(const Sample &sample);
// Groups picked by order: group j is order[offsets[j] .. offsets[j] + sizes[j]).
// scratch holds at least n doubles (medians).
Evaluation EvaluateSplit(const Sample &sample, const int32_t *order, double *scratch);
// s_i = +1 keeps u_i, -1 flips it: bit i of the words, set meaning -1.
Evaluation EvaluateSigns(const Sample &sample, const uint64_t *negative);
// For kGroup1Sum and kSignedSum statistics the value follows from the key.
Evaluation FromKey(const Sample &sample, double key);

bool AtLeastAsExtreme(const Sample &sample, Alternative alternative, double key, double observedKey);

// Mid-ranks (1-based; tied values share the mean of their ranks).
std::vector<double> MidRanks(std::span<const double> values);
// Reorders [first, last).
double Median(double *first, double *last);

}  // namespace quibrel::host::detail

#endif
