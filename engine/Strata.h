// Two independent groups whose subjects fall into blocks (strata: clinics,
// batches, litters): every relabelling keeps each block's group sizes, so
// the groups are compared within blocks only. The statistic is the linear
// one summed over blocks, standardised by its permutation moments:
//   T = sum over blocks of group 1's scores,
//   z = (T - E[T]) / sqrt(Var[T]),
//   E[T] = sum_b n1b mean_b,  Var[T] = sum_b n1b n2b / (nb (nb - 1)) sum_i (s_i - mean_b)^2,
// with the values as scores (t, diff) or their mid-ranks within the block
// (ranksum: the van Elteren form of the rank sum). z orders the relabellings
// as T does, so "at least as extreme" is decided on T, by the driver's tie
// rule. With one block this is the plain test, and the plain driver runs it.
//
// Monte Carlo: resample r shuffles each block with the large engine's
// counter-based words of (stream, r), the blocks in ascending label order,
// so that any thread count gives the same answer. Exact: the distribution of
// T counted block by block and convolved, with the scores as whole numbers
// of a unit (mid-ranks doubled; values times the least 10^d, d <= 9).
#ifndef QUIBREL_ENGINE_STRATA_H
#define QUIBREL_ENGINE_STRATA_H

#include <cstdint>
#include <span>

#include "Options.h"

namespace quibrel::engine {

// Per group, a block label per value (any integers; equal labels, one block).
using Blocks = std::span<const std::span<const int32_t>>;

// Throws TestError (OptionError for the options alone) where the run is
// refused: more than two groups, a statistic that is not a sum of scores,
// labels that do not match the values, no block holding both groups.
Result RunBlocked(Groups groups, Blocks blocks, const Options &options, const Progress &progress = {});

}  // namespace quibrel::engine

#endif
