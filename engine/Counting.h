// Exact permutation distributions of sums of whole numbers, counted rather
// than enumerated: how many splits give group 1 each sum (the shift
// algorithm's table over items x group size x sum), or how many sign
// patterns give each signed sum (subset sums over items x sum). This is what
// an exact test of a kGroup1Sum or kSignedSum statistic needs beyond
// kMaxExact splits, when its scores are whole numbers of a unit.
//
// Counts are doubles times a power of two (SumCounts::exponent), rescaled as
// they grow, so that 2^n patterns never overflow. Each count is a sum of
// positive terms formed with at most 4n roundings (n items; equal scores are
// taken together, t at a time, each term then a binomial C(t, c) of at most
// 2t roundings times a count, added), so counts, tails and totals are within
// about 4n units of 2^-53 relatively, and a p-value within 2(4n + 2); counts
// below 2^-1000 of the largest are all that underflow could lose. Whole
// counts below 2^53 are exact.
#ifndef QUIBREL_ENGINE_COUNTING_H
#define QUIBREL_ENGINE_COUNTING_H

#include <cstdint>
#include <span>
#include <vector>

#include "Options.h"

namespace quibrel::engine::detail {

// What counting these whole-number scores takes: additions (items x table
// cells) and cells held at once. Doubles, both the scores and the work:
// they may be far too spread to count at all.
struct CountingWork {
  double additions = 0, table = 0;
};
CountingWork GroupSumWork(std::span<const double> scores, int64_t n1);
CountingWork SignedSumWork(std::span<const double> scores);

// Counts, each times 2^exponent, of the arrangements whose sum is at least
// the observed one, at most it, and at least as far from its null centre
// (distance); total: all of them.
struct SumTails {
  double greater = 0, less = 0, distance = 0, total = 0;
  int exponent = 0;
};
// Scores within 64 rounding units of a whole number of 10^-d, relative to
// the data they were formed from (size), are taken as that whole number:
// the tie tolerance, far above the few that reading a decimal, scaling and
// subtracting mu cost, far below the next decimal's step.
inline constexpr int kMostDecimals = 9;
// x times the least 10^d (d <= kMostDecimals) that makes each a whole number
// so, as those whole numbers (doubles: they may be too spread to count), or
// empty where no 10^-d does.
std::vector<double> WholeMultiples(std::span<const double> x, std::span<const double> size);

// Group 1 is the first n1 scores: its sum over every choice of n1 of them.
// The work must have been checked against the limits first. progress (may
// be null) hears (item, items) after each item; Cancelled is thrown when it
// says stop.
SumTails GroupSumTails(std::span<const int64_t> scores, int64_t n1, const Progress *progress);
// The sum of s_i * scores[i] over every sign pattern s; observed: every s_i = +1.
SumTails SignedSumTails(std::span<const int64_t> scores, const Progress *progress);

}  // namespace quibrel::engine::detail

#endif
