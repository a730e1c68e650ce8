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
//
// Two groups over few distinct scores may instead be counted by how many
// of each score group 1 takes (binomial weights: wide scores such as the
// mid-ranks of a few categories cost no more than narrow ones); GroupSumWork
// picks the cheaper. Its weights share one factor that the tails and the
// total cancel, so counts are exact below 2^53 splits as above, and are
// otherwise within about 4n + L units (L distinct scores), the total given
// as C(n, n1) to about 10^-15.
#ifndef QUIBREL_ENGINE_COUNTING_H
#define QUIBREL_ENGINE_COUNTING_H

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "Estimates.h"
#include "Options.h"

namespace quibrel::engine::detail {

// What counting these whole-number scores takes: additions (items x table
// cells, or the steps of a count over distinct scores) and cells held at
// once. Doubles, both the scores and the work: they may be far too spread
// to count at all.
struct CountingWork {
  double additions = 0, table = 0;
  bool byLevels = false;  // counted over few distinct scores (GroupSumTails)
  // Within max_counting_cells and max_counting_table.
  bool Allowed() const {
    return additions <= static_cast<double>(kMaxCountingCells) && table <= static_cast<double>(kMaxCountingTable);
  }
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
// The tails a caller reads; a count over distinct scores leaves the others 0.
enum TailSet : unsigned { kGreaterTail = 1, kLessTail = 2, kDistanceTail = 4, kAllTails = 7 };
// Scores within 64 rounding units of a whole number of 10^-d, relative to
// the data they were formed from (size), are taken as that whole number:
// the tie tolerance, far above the few that reading a decimal, scaling and
// subtracting mu cost, far below the next decimal's step.
inline constexpr int kMostDecimals = 9;
// x times the least 10^d (d <= kMostDecimals) that makes each a whole number
// so, as those whole numbers (doubles: they may be too spread to count), or
// empty where no 10^-d does; *scale, when asked, is that 10^d.
std::vector<double> WholeMultiples(std::span<const double> x, std::span<const double> size, double *scale = nullptr);

// Group 1 is the first n1 scores: its sum over every choice of n1 of them.
// The work must have been checked against the limits first. progress (may
// be null) hears (item, items) after each item; Cancelled is thrown when it
// says stop.
// Counted as GroupSumWork chose (work): over every sum, or, for few
// distinct scores, over how many of each group 1 takes.
SumTails GroupSumTails(std::span<const int64_t> scores, int64_t n1, const CountingWork &work, unsigned tails,
                       const Progress *progress);
// The sum of s_i * scores[i] over every sign pattern s; observed: every s_i = +1.
SumTails SignedSumTails(std::span<const int64_t> scores, const Progress *progress);

// The interval for a shift (ShiftInterval) of a test counted here, read
// from the same counts: no split's threshold is listed. A split that moves
// `moved` members out of group 1 (a pattern flipping `moved` signs) and
// lowers group 1's sum (the sum of the scores flipped) by `drop` whole
// units has the threshold form.threshold(drop, moved), nondecreasing in
// drop and near drop / (moved * form.units) (ShiftThreshold, which the
// enumerated interval reads too). Two groups: for each k < n1, the counts
// of group 1's sum over splits keeping k of group 1 are the products of
// the (size, sum) tables of group 1 and group 2 (rows k and n1 - k); sign
// flips: the (size, sum) table of all the scores. An end is the least (or
// largest) double at which the count of thresholds at most (at least) it
// reaches ScaledShiftRule::Needed: bisection over the doubles, each step
// counting from cumulative rows, so the end is a threshold as formed: the
// enumerated interval's own end wherever both form the thresholds from
// exact key drops (whole-number data).
//
// Error: the counts are those above, each a compensated sum of products of
// two of them (cumulative rows summed compensated too), so a count of
// thresholds is within about 2(4n + 2) units of 2^-53 relatively, and an
// end can differ from the exact one only where the count at a neighbouring
// threshold lies that close to the needed one; whole counts below 2^53 are
// exact, and so are the ends. Tables are brought to their largest count
// first, so that products stay in range; only counts below 2^-1000 of the
// largest underflow.
struct ShiftForm {
  std::function<double(int64_t drop, int64_t moved)> threshold;
  double units = 1;
};
// What the interval takes beyond the test itself: both tables (all rows),
// a cumulative copy of the one read at each step, and the bisection's reads.
CountingWork GroupShiftWork(std::span<const double> scores, int64_t n1);
CountingWork SignedShiftWork(std::span<const double> scores);
// Scores as for GroupSumTails and SignedSumTails (whole numbers, group 1
// first); the work checked first, progress as there.
Interval GroupShiftInterval(std::span<const int64_t> scores, int64_t n1, const ShiftForm &form, Alternative alternative,
                            double level, const Progress *progress);
Interval SignedShiftInterval(std::span<const int64_t> scores, const ShiftForm &form, Alternative alternative,
                             double level, const Progress *progress);

}  // namespace quibrel::engine::detail

#endif
