// The large-sample answer: the permutation distribution of a statistic
// replaced by the normal law (or, for k groups, the chi-squared law) with
// the distribution's own conditional moments, as coin's "asymptotic"
// distribution does. Nothing is resampled, so it answers in microseconds at
// any size, where even counting the exact distribution is too large.
//   sums of scores (t, diff, ranksum; sign flips)
//       z = (T - E[T]) / sqrt(Var[T]), T the key: group 1's sum, with
//       E = n1 mean and Var = n1 n2 / (N (N - 1)) sum (x - mean)^2; the
//       signed sum, with E = 0 and Var = sum u^2;
//   F, kruskal
//       (N - 1) SS_between / SS_total on k - 1 degrees of freedom (for
//       ranks: the tie-corrected Kruskal-Wallis H);
//   pearson, spearman
//       z = r sqrt(n - 1);
//   kendall
//       z = S / sqrt(Var S), S concordant less discordant pairs, Var S the
//       permutation variance with both variables' ties (as R's cor.test);
//   jt
//       z = (J - E[J]) / sqrt(Var J), Var J with the values' ties;
//   lbl
//       its Z, standardised by the permutation moments already.
// No continuity correction. Statistics with no such moments (welch,
// median) are refused.
#ifndef QUIBREL_ENGINE_ASYMPTOTIC_H
#define QUIBREL_ENGINE_ASYMPTOTIC_H

#include <cstdint>

#include "Options.h"
#include "Statistics.h"

namespace quibrel::engine::detail {

struct Prepared;

struct Approximation {
  double statistic = 0;  // z, or the chi-squared value when df > 0
  int64_t df = 0;        // 0: standard normal
  double pvalue = 0;
};

// Throws OptionError where an asymptotic run is asked with exact, or of a
// statistic that has no approximation.
void CheckApproximation(const Options &options, const StatisticDef &def);
// The approximation of a prepared test at its observed statistic. Throws
// TestError where the moments leave it undefined (no variation).
Approximation Approximate(const Prepared &prepared, Evaluation observed, Alternative alternative);
// The tail of z the alternative names; two-sided: both tails.
double NormalPValue(double z, Alternative alternative);
double ChiSquaredPValue(double x, int64_t df);

}  // namespace quibrel::engine::detail

#endif
