// The scores of the scored statistics (Scores::kScored), formed once from
// the pooled values of independent groups; relabelling the groups then
// permutes them, as coin's transformations are permuted.
#ifndef QUIBREL_ENGINE_SCORES_H
#define QUIBREL_ENGINE_SCORES_H

#include <cstdint>
#include <span>
#include <vector>

#include "Statistics.h"

namespace quibrel::engine::detail {

// The scores of the values, pooled group after group (sizes: the groups'),
// by f as ScoreFunction describes; the groups matter only to conover and
// fligner, which first take each group's mean or median from its values.
std::vector<double> ScoresOf(ScoreFunction f, std::span<const double> pooled, std::span<const int64_t> sizes);

// How many units of the scores make them whole: 1, 2 or 4 where every
// score times it is a whole number below 2^53, else 0 (normal quantiles,
// Savage's sums, Siegel-Tukey's averages over some runs of ties).
double WholeScoreFactor(std::span<const double> scores);

}  // namespace quibrel::engine::detail

#endif
