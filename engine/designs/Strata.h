// Two independent groups whose subjects fall into blocks (strata: clinics,
// batches, litters): every relabelling keeps each block's group sizes, so
// the groups are compared within blocks only. The statistic is the linear
// one summed over blocks, standardised by its permutation moments:
//   T = sum over blocks of group 1's scores,
//   z = (T - E[T]) / sqrt(Var[T]),
//   E[T] = sum_b n1b mean_b,  Var[T] = sum_b n1b n2b / (nb (nb - 1)) sum_i (s_i - mean_b)^2,
// with the values as scores (t, diff) or mid-ranks (ranksum) in one of
// three forms (Options::blockRanks): within the block, unweighted (the
// default); within the block divided by n_b + 1 (van Elteren's statistic,
// which weighs each block's rank sum by its size); or over the whole sample
// (coin's wilcox_test with a block factor). z orders the relabellings
// as T does, so "at least as extreme" is decided on T, by the driver's tie
// rule. With one block this is the plain test, and the plain driver runs it.
//
// k >= 2 groups within blocks (F, kruskal; coin's stratified test): T_j,
// group j's scores (values, or mid-ranks in the form asked: kruskal over
// the whole sample is coin's kruskal_test with a block factor) summed over
// blocks; E[T] and Cov[T] the permutation moments within each block summed,
//   E_j = sum_b n_bj mean_b,  Cov = sum_b S_b / (n_b - 1) (diag(n_bj) - n_bj n_bl / n_b),
// S_b the block's sum of squared deviations; the statistic is the quadratic
// form (T - E)' Cov^+ (T - E) (Moore-Penrose inverse, eigenvalues below
// sqrt(epsilon) of the largest dropped), about chi-squared with k - 1 df;
// with one block and ranks, the tie-corrected Kruskal-Wallis H. Large is
// extreme, compared by value (1e-10 relative). lbl within blocks is the
// linear combination Z = c'(T - E) / sqrt(c' Cov c), c the group scores
// centred on their mean over the values, compared on c'T by the driver's
// rule. jt is not tested within blocks. Exact: every relabelling within
// blocks (the product of the blocks' splits, within max_exact) enumerated.
//
// Monte Carlo: resample r shuffles each block with the large engine's
// counter-based words of (stream, r), the blocks in ascending label order,
// so that any thread count gives the same answer (k groups: the first n_b
// less the last group's size of a Fisher-Yates shuffle of the block's
// positions, taken by groups 1, 2, ... in turn; the last takes the rest). Exact: the distribution of
// T counted block by block and convolved, with the scores as whole numbers
// of a unit (mid-ranks doubled, van Elteren's times the least common
// multiple of the n_b + 1 over n_b + 1; values times the least 10^d, d <= 9).
#ifndef QUIBREL_ENGINE_STRATA_H
#define QUIBREL_ENGINE_STRATA_H

#include <cstdint>
#include <span>
#include <vector>

#include "Options.h"

namespace quibrel::engine {

// Per group, a block label per value (any integers; equal labels, one block).
using Blocks = std::span<const std::span<const int32_t>>;

// Throws TestError (OptionError for the options alone) where the run is
// refused: a statistic not tested within blocks (welch, median, jt), a
// block-ranks form for a statistic that scores values, labels that do not
// match the values, no block holding two groups.
Result RunBlocked(Groups groups, Blocks blocks, const Options &options, const Progress &progress = {});

// Every label a test within blocks reports its statistic by.
std::vector<const char *> BlockedLabels();

}  // namespace quibrel::engine

#endif
