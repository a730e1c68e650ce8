// Estimates reported next to the p-value: the Hodges-Lehmann estimates with
// their distribution-free intervals, the interval for a shift got by
// inverting the permutation test, and standardised effect sizes.
#ifndef QUIBREL_ENGINE_ESTIMATES_H
#define QUIBREL_ENGINE_ESTIMATES_H

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "Options.h"

namespace quibrel::engine::detail {

struct Interval {
  bool valid = false;
  double estimate = 0, low = 0, high = 0;
  // The coverage the interval has: exact where the counting is, else the
  // level asked (approximate). An end that no order statistic reaches at
  // the level asked is infinite, and the level then counts it so.
  double level = 0;
  const char *method = "";  // how the interval was formed, for reports
  std::string skipped;      // not valid by choice: why, for Result::estimateNote
};

// The n1 x n2 differences x_i - y_j, or the n (n + 1) / 2 Walsh averages
// (d_i + d_j) / 2, i <= j, in order without forming them: the k-th smallest
// is the least double v that at least k of them do not exceed, found by
// bisection over the doubles in their order, each step counting in one pass
// over the sorted samples. Each value is formed as a list of them would
// form it, and rounding is monotone, so the counts, and the order
// statistics, are exactly the list's; time (n1 + n2) x 64, no memory but
// the samples'. The samples are finite.
class PairValues {
 public:
  PairValues(std::span<const double> x, std::span<const double> y);  // differences
  explicit PairValues(std::span<const double> d);                    // Walsh averages
  int64_t size() const;
  double KthSmallest(int64_t k) const;  // 1 <= k <= size()
  // As Median over the list: the middle value, or lower + (upper - lower) / 2.
  double Median() const;

 private:
  int64_t AtMost(double v) const;  // how many values are at most v
  std::vector<double> x_, y_;
  bool walsh_;
};

// Two samples: the median of the n1 * n2 differences x_i - y_j and the
// interval between the order statistics the rank-sum distribution picks
// (counted exactly where that is affordable, else a normal approximation
// of the quantile). Where even the outermost differences leave more than
// the tail level outside (too few splits for the level), that end is
// infinite, unlike R, which then reports the outermost differences at a
// level they do not have. Any size: the differences are never formed.
Interval HodgesLehmannShift(std::span<const double> x, std::span<const double> y, Alternative alternative,
                            double level);
// One sample (or paired differences): the median of the Walsh averages
// (d_i + d_j) / 2, i <= j, with the signed-rank distribution's interval.
Interval HodgesLehmannCentre(std::span<const double> d, Alternative alternative, double level);

// Pearson's r from n pairs: tanh(atanh r -+ z_q / sqrt(n - 3)), z_q the
// normal quantile at the level (one end at -1 or 1 one-sided); n >= 4.
Interval FisherZInterval(double r, int64_t n, Alternative alternative, double level);

// The interval for a shift d (group 1 - d against group 2) by inverting the
// test on the same splits. Each split that moves a member of group 1 has a
// threshold: the shift at which it starts to count for "greater" (and stops
// counting for "less"); `always` counts the splits that keep group 1 whole,
// which count at every shift; base is 1 for Monte Carlo (the observed split)
// and 0 when exact; total is R + 1 or the number of splits. The interval's
// ends are the `needed`-th smallest and largest thresholds.
//
// The rule itself, on counts that may pass any integer type (a counted
// distribution): each count is a double times 2^exponent. Below 2^53 the
// counts are whole and the rule is exact; above, floor does nothing to
// them, and one split more or less is below their resolution.
struct ScaledShiftRule {
  Alternative alternative;
  double level;
  double base, total;
  int exponent = 0;
  // How many thresholds from each end the ends read, times 2^-exponent (0:
  // that end is infinite, or no shift passes); always only lowers it.
  double Needed(double always) const;
  // floor(tail * total): the splits a side may leave out at this level,
  // none more than keeps Coverage at the level (to rounding).
  double Excluded() const;
  // 1 - sides excluded / total: the coverage of an exact interval whose
  // sides each leave out `excluded` splits.
  double Coverage(double excluded) const;
};
// The rule on counts of resamples or enumerated splits (all below 2^53).
struct ShiftRule {
  Alternative alternative;
  double level;
  int64_t base, total;
  ScaledShiftRule Scaled() const {
    return {alternative, level, static_cast<double>(base), static_cast<double>(total), 0};
  }
  int64_t Needed(int64_t always) const { return static_cast<int64_t>(Scaled().Needed(static_cast<double>(always))); }
  int64_t Excluded() const { return static_cast<int64_t>(Scaled().Excluded()); }
};

// The thresholds of a run, of which only the most ShiftRule::Needed(0)
// smallest and largest (as the alternative reads them) are kept: memory
// follows the interval's level, not the number of resamples. Each end is a
// buffer trimmed by selection whenever it fills, and a threshold beyond the
// kept ones is passed over at once. The kept values, and so the interval,
// do not depend on the order of Add and Merge.
class ShiftThresholds {
 public:
  ShiftThresholds() = default;
  explicit ShiftThresholds(const ShiftRule &rule);
  void Add(double threshold) {
    ++count_;
    if (low_.keep > 0) low_.Add(threshold);
    if (high_.keep > 0) high_.Add(-threshold);
  }
  void Merge(ShiftThresholds &&later);
  // A run split over processes: every part's ends merged on part 0 (each end
  // is a set of the smallest values: the order of merging does not matter).
  void Combine(Partition &partition);
  // The same ends, none added yet.
  ShiftThresholds Empty() const;
  int64_t count() const { return count_; }
  // The k-th smallest or largest threshold added, 1 <= k <= Needed(0).
  double Smallest(int64_t k) { return low_.Kth(k); }
  double Largest(int64_t k) { return -high_.Kth(k); }

 private:
  // The `keep` smallest values added (the largest end keeps negated values).
  struct End {
    int64_t keep = 0;
    bool trimmed = false;
    double bound = 0;  // once trimmed: the keep-th smallest so far
    std::vector<double> values;
    void Add(double v) {
      if (trimmed && v >= bound) return;
      values.push_back(v);
      if (static_cast<int64_t>(values.size()) >= keep + keep / 4 + 1024) Trim();
    }
    void Trim();
    double Kth(int64_t k);
  };
  int64_t count_ = 0;
  End low_, high_;
};

Interval ShiftInterval(ShiftThresholds &thresholds, int64_t always, const ShiftRule &rule);
// The same from counts (ScaledShiftRule's units): `count` thresholds in
// all, the k-th smallest and largest of them given by smallest(k) and
// largest(k), asked only for the ends the alternative reads.
Interval ShiftInterval(const ScaledShiftRule &rule, double always, double count,
                       const std::function<double(double)> &smallest, const std::function<double(double)> &largest);

// The doubles in order as integers (both zeros alike; no NaN): what
// bisection over the doubles steps through.
int64_t OrderKey(double v);
double FromOrderKey(int64_t key);

// Bisection over the doubles in their order, from low to high: the least
// double v with reached(v) (up = false; reached false then true along the
// doubles, true at high), or the largest (up = true; true then false, true
// at low).
template <class Reached>
double Bisect(double low, double high, bool up, Reached reached) {
  __extension__ using Int128 = __int128;
  int64_t lo = OrderKey(low), hi = OrderKey(high);
  while (lo < hi) {
    const auto mid = static_cast<int64_t>((Int128{lo} + Int128{hi} + (up ? 1 : 0)) >> 1);
    if (reached(FromOrderKey(mid)) != up) hi = up ? mid - 1 : mid;
    else lo = up ? mid : mid + 1;
  }
  return FromOrderKey(lo);
}

// Hedges' g: the standardised difference of means, bias-corrected; and eta
// squared, the between-group share of the total sum of squares. Both of the
// values times factor (a power of two that keeps squares in range).
double HedgesG(std::span<const double> x, std::span<const double> y, double factor = 1);
double EtaSquared(std::span<const std::span<const double>> groups, double factor = 1);
// Cohen's d_z: the mean of the differences less mu over their standard
// deviation (both in the same units, so any common scale cancels).
double CohenDz(std::span<const double> differences, double mu);
// The rank-biserial correlations: for two groups P(X > Y) - P(X < Y) from
// the Mann-Whitney W of group 1 (ties half each way); for signed ranks the
// matched-pairs form (T+ - T-) / (T+ + T-).
double RankBiserial(double w, int64_t n1, int64_t n2);
double MatchedPairsRankBiserial(std::span<const double> signedRanks);

}  // namespace quibrel::engine::detail

#endif
