// Estimates reported next to the p-value: the Hodges-Lehmann estimates with
// their distribution-free intervals, the interval for a shift got by
// inverting the permutation test, and standardised effect sizes.
#ifndef QUIBREL_HOST_ESTIMATES_H
#define QUIBREL_HOST_ESTIMATES_H

#include <cstdint>
#include <span>
#include <vector>

#include "PermutationTest.h"

namespace quibrel::host::detail {

struct Interval {
  bool valid = false;
  double estimate = 0, low = 0, high = 0;
};

// Two samples: the median of the n1 * n2 differences x_i - y_j and the
// interval between the order statistics the rank-sum distribution picks
// (exact below 50 values a group and without ties, as R's wilcox.test
// computes it; a normal approximation of the quantile otherwise). Refused
// (valid false) above kMaxPairwise differences.
Interval HodgesLehmannShift(std::span<const double> x, std::span<const double> y, Alternative alternative,
                            double level);
// One sample (or paired differences): the median of the Walsh averages
// (d_i + d_j) / 2, i <= j, with the signed-rank distribution's interval.
Interval HodgesLehmannCentre(std::span<const double> d, Alternative alternative, double level);

inline constexpr int64_t kMaxPairwise = 20000000;

// The interval for a shift d (group 1 - d against group 2) by inverting the
// test on the same splits: thresholds[i] is the shift at which split i
// starts to count for "greater" (and stops counting for "less"); always
// counts the splits that keep group 1 whole, which count at every shift;
// base is 1 for Monte Carlo (the observed split) and 0 when exact; total is
// R + 1 or the number of splits.
Interval ShiftInterval(std::vector<double> &thresholds, int64_t always, int64_t base, int64_t total,
                       Alternative alternative, double level);

// Hedges' g: the standardised difference of means, bias-corrected; and eta
// squared, the between-group share of the total sum of squares. Both of the
// values times factor (a power of two that keeps squares in range).
double HedgesG(std::span<const double> x, std::span<const double> y, double factor = 1);
double EtaSquared(std::span<const std::span<const double>> groups, double factor = 1);

}  // namespace quibrel::host::detail

#endif
