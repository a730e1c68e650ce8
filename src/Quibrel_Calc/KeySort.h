// The shuffle's sort: the result of the Shell sort with halving gaps over
// the keys of n positions, computed without its element-by-element exchanges.
// All its working memory is one SortScratch that the caller passes: the
// library's routines share one (Melange.cpp; calls that draw never overlap),
// and other code, one thread each, may own its own and sort keys it drew.
#ifndef QUIBREL_CALC_KEY_SORT_H
#define QUIBREL_CALC_KEY_SORT_H

#include <bit>
#include <cstdint>

#include "Generator.h"
#include "QuibrelLimits.h"

namespace quibrel {

// The sort orders table values (0..kMaxTableValue) by radix passes on digits
// of kDigitBits bits: two digits cover a value.
inline constexpr int32_t kValueBits = std::bit_width(kMaxTableValue);  // 22
inline constexpr int32_t kDigitBits = (kValueBits + 1) / 2;             // 11
inline constexpr int32_t kDigits = 1 << kDigitBits;
// The high digit of a value is at most kMaxTableValue >> kDigitBits (1953).
inline constexpr int32_t kHighDigits = static_cast<int32_t>(kMaxTableValue >> kDigitBits) + 1;
static_assert(2 * kDigitBits >= kValueBits && kHighDigits <= kDigits, "two digits hold every table value");

// The gaps of the passes are n / 2, n / 4, ...: at most kMaxGap chains.
inline constexpr int32_t kMaxGap = static_cast<int32_t>(kMaxEntries / 2);

// Which method sorts the values, and how ties are counted (KeySort.cpp).
// The thresholds are the crossovers measured on 2026-12-16 on this
// project's machine (AMD EPYC, 2 cores, shared and loaded): ShellSortByValues
// on random table values, each method forced in turn (by moving these
// constants), time per call, the fastest of 40 repetitions.
//
// Small counts: ranks by counting (see SortByValue), value << kRankBits |
// position packed in a 32-bit int. Against three digit passes: 267-462 ns
// against 438-448 at n = 48, 465-766 against 491-500 at 64, 950 against
// 538-576 at 72: the crossover lies between 64 and 72.
inline constexpr int32_t kRankBits = 6;
inline constexpr int32_t kRanksUpTo = 1 << kRankBits;  // 64
static_assert((int64_t{kMaxTableValue} << kRankBits | (kRanksUpTo - 1)) <= INT32_MAX, "packed ranks fit 31 bits");

// Medium counts: three digit passes of 8, 7 and 7 bits. Against two 11-bit
// passes (whose prefix sums over some 4000 counts dominate at small n), a
// shuffle loop, the fastest of five runs: 2.81 against 3.02 us at n = 640,
// 3.53 against 3.63 at 800, 4.57 against 4.50 at 1000, 5.67 against 5.43
// at 1200, 7.02 against 6.60 at 1400: the crossover lies near 1000.
inline constexpr int32_t kThreeDigitsUpTo = 1000;

// Ties: per-entry counts (see SettleTies) for at most this many tied
// entries, one counting sweep over all entries beyond. With one run of t
// tied entries, per-entry against sweep: 1.7-2.3 us against 1.9-3.1 at
// n = 200 for t = 2 to 8, level at t = 12 and 16, 3.4-3.7 against 2.8-3.6
// at t = 32; at n = 2001 the same order, with more noise.
inline constexpr int32_t kFewTied = 8;

// Working memory of one sort of up to kMaxEntries keys (about 120 KiB).
struct SortScratch {
  alignas(64) uint32_t drawn[kMaxEntries];  // the keys' table values, by position (input)
  alignas(64) uint64_t items[kMaxEntries];  // value << 32 | original position, after a digit pass
  alignas(64) uint64_t items2[kMaxEntries];  // the same after the next pass
  alignas(64) uint32_t counts[2][kDigits + 1];  // digit counts, then offsets
  alignas(64) uint32_t value[kMaxEntries];      // sorted values
  alignas(64) int32_t from[kMaxEntries];        // original position of each sorted entry
  alignas(64) int32_t permOut[kMaxEntries];     // the caller's permutation entries, in sorted order
  alignas(64) int32_t position[kMaxEntries];    // current position, by rank in key order
  alignas(64) uint32_t chain[kMaxEntries];      // current chain, by rank in key order
  alignas(64) uint32_t chainCount[kMaxGap + 1];  // entries counted so far in each chain
  alignas(64) uint32_t nextChain[kMaxEntries + 2];  // chain + step * rank -> its chain in the next pass
  int32_t tieRuns[kMaxEntries / 2][2];           // [first rank, count] of each run of equal values
  alignas(64) int32_t mirror[kMaxEntries];       // s.from seen in a mirror (see ResolveTies)
  int32_t mirrorRuns[kMaxEntries / 2][2];        // s.tieRuns seen in the mirror
};

// Passes of the Shell sort over n entries: trunc(ln(n) * 1.442695022 + 1e-5),
// which for 2 <= n <= 2001 is floor(log2(n)); 0 for n <= 1.
int32_t ShellPasses(int32_t n);

// Given the generator's table values of the n keys (1 <= n <= kMaxEntries),
// leaves in keys the sorted deviates and rearranges perm exactly as the Shell
// sort of the deviates would, including where it leaves entries with equal
// keys. perm is written only if some entry moves. values may be s.drawn.
void ShellSortByValues(SortScratch &s, int32_t n, const uint32_t *values, double *keys, int32_t *perm);

// The same sort's order alone: s.from[i] is the position whose key goes to
// place i, ties placed as the Shell sort places them. Writes no keys and no
// permutation.
void OrderByValues(SortScratch &s, int32_t n, const uint32_t *values);

// Sorts the n given keys (0 <= n <= kMaxEntries) ascending and rearranges
// order with them, exactly as Melange's Shell sort would: keys drawn through
// Deviate (as Melange draws them) take the fast path above; any other keys,
// the plain Shell sort.
void SortKeys(SortScratch &s, int32_t n, double *keys, int32_t *order);

}  // namespace quibrel

#endif
