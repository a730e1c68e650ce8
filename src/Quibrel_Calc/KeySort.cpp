// Why the result equals the Shell sort's, exchange for exchange:
//
// A pass with gap m inserts each position into the already ordered positions
// of its chain (the positions congruent to it modulo m), exchanging only on
// "less than". So a pass is a stable sort of every chain on its own: within a
// chain, an entry's new rank is the number of entries with a smaller key plus
// the number with an equal key at an earlier position.
//
// With all keys distinct, the last pass (gap 1) leaves the keys simply in
// ascending order, whatever the earlier passes did: any sort gives the result.
//
// With equal keys, the last pass orders tied entries by the positions the
// earlier passes left them in. An entry's rank in its chain depends only on
// entries whose keys are not larger, so the positions of all entries up to
// the largest tied key follow from those entries alone: one counting sweep
// per pass over them, in key order with ties in position order, gives each
// its new position (chain + m * rank). Larger keys are distinct and end in
// sorted order.
//
// Keys are compared through the generator's table values: the deviate is a
// strictly increasing function of the value, so values order and tie exactly
// as keys do.
#include "KeySort.h"

#include <algorithm>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Generator.h"
#include "QuibrelLimits.h"

namespace quibrel {
namespace {

constexpr int32_t kValueBits = 22;  // table values are below 4000000 < 2^22
constexpr int32_t kDigitBits = kValueBits / 2;
constexpr int32_t kDigits = 1 << kDigitBits;

// Scratch for one call; calls that draw never overlap, so one set suffices
// and nothing is allocated per call.
alignas(64) uint64_t gItems[kMaxEntries];    // value << 32 | original position
alignas(64) uint64_t gScratch[kMaxEntries];
alignas(64) uint32_t gCounts[2][kDigits + 1];
alignas(64) uint32_t gValue[kMaxEntries];    // sorted values
alignas(64) int32_t gFrom[kMaxEntries];      // original position of each sorted entry
alignas(64) int32_t gPermOut[kMaxEntries];   // the caller's permutation entries, in sorted order
alignas(64) int32_t gPosition[kMaxEntries];  // current position, by rank in key order
alignas(64) uint32_t gChainCount[kMaxEntries / 2 + 1];
alignas(64) uint32_t gChain[kMaxEntries];         // current chain, by rank in key order
int32_t gTieRuns[kMaxEntries][2];           // [first rank, count] of each run of equal values

inline uint32_t ValueOf(uint64_t item) { return static_cast<uint32_t>(item >> 32); }
inline int32_t PositionOf(uint64_t item) { return static_cast<int32_t>(item & 0xFFFFFFFFu); }
inline uint64_t Item(uint32_t value, int32_t position) { return uint64_t{value} << 32 | static_cast<uint32_t>(position); }

// counts[i] += counts[0] + ... + counts[i - 1], four at a time where vectors
// exist: each block adds its own running sums to the total carried so far.
void PrefixSums(uint32_t *counts, int32_t n) {
  int32_t done = 1;
#if defined(__SSE2__)
  __m128i carry = _mm_set1_epi32(static_cast<int>(counts[0]));
  for (; done + 4 <= n; done += 4) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(counts + done));
    x = _mm_add_epi32(x, _mm_slli_si128(x, 4));
    x = _mm_add_epi32(x, _mm_slli_si128(x, 8));
    x = _mm_add_epi32(x, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(counts + done), x);
    carry = _mm_shuffle_epi32(x, _MM_SHUFFLE(3, 3, 3, 3));
  }
#endif
  for (uint32_t *c = counts + done, *end = counts + n; c < end; ++c) c[0] += c[-1];
}

// The last counting pass of a sort: items, in order of their lower digits,
// go to their places by the digit value >> shift, and the sorted arrays are
// written there.
void PlaceByTopDigit(const uint64_t *items, int32_t n, uint32_t *offsets, int32_t shift, const int32_t *perm) {
  for (int32_t i = 0; i < n; ++i) {
    const uint32_t value = ValueOf(items[i]);
    const int32_t from = PositionOf(items[i]);
    const uint32_t to = offsets[value >> shift]++;
    gValue[to] = value;
    gFrom[to] = from;
    gPermOut[to] = perm[from];
  }
}

// Sorts positions by value, ties by original position, into gValue/gFrom,
// picking up each position's permutation entry into gPermOut on the way.
// Nothing here compares keys in a branch: random keys would mispredict half
// of such branches. Small counts: ranks by counting. Larger: stable counting
// passes on digits of the value (least significant first).
void SortByValue(const uint32_t *values, int32_t n, const int32_t *perm) {
  if (n <= 64) {
    // Each entry's rank is the number of entries before it in (value,
    // position) order: value * 64 + position is unique and fits 28 bits, and
    // counting the smaller ones is branch-free work that runs as vectors.
    alignas(16) int32_t packed[64];
    for (int32_t i = 0; i < n; ++i) packed[i] = static_cast<int32_t>(values[i] << 6 | static_cast<uint32_t>(i));
    for (int32_t i = 0; i < n; ++i) {
      const int32_t key = packed[i];
      int32_t rank = 0;
      for (int32_t j = 0; j < n; ++j) rank += packed[j] < key;
      gValue[rank] = values[i];
      gFrom[rank] = i;
      gPermOut[rank] = perm[i];
    }
    return;
  }
  if (n <= 640) {
    // Three stable counting passes on 8-, 7- and 7-bit digits: smaller
    // tables than two 11-bit passes, which matters more than the extra pass
    // at these counts.
    uint32_t *c0 = gCounts[0], *c1 = gCounts[0] + 257, *c2 = gCounts[0] + 257 + 129;
    ZeroFill(gCounts[0], 257 + 129 + 129);
    for (int32_t i = 0; i < n; ++i) {
      ++c0[(values[i] & 0xFF) + 1];
      ++c1[((values[i] >> 8) & 0x7F) + 1];
      ++c2[(values[i] >> 15) + 1];
    }
    PrefixSums(c0, 257);
    PrefixSums(c1, 129);
    PrefixSums(c2, 129);
    for (int32_t i = 0; i < n; ++i) gItems[c0[values[i] & 0xFF]++] = Item(values[i], i);
    for (int32_t i = 0; i < n; ++i) gScratch[c1[(ValueOf(gItems[i]) >> 8) & 0x7F]++] = gItems[i];
    PlaceByTopDigit(gScratch, n, c2, 15, perm);
    return;
  }
  // Table values stay below 4000000, so the high digit below 1954.
  constexpr int32_t kHighDigits = (4000000 >> kDigitBits) + 1;
  uint32_t *low = gCounts[0], *high = gCounts[1];
  ZeroFill(low, kDigits + 1);
  ZeroFill(high, kHighDigits + 1);
  for (int32_t i = 0; i < n; ++i) {
    ++low[(values[i] & (kDigits - 1)) + 1];
    ++high[(values[i] >> kDigitBits) + 1];
  }
  PrefixSums(low, kDigits + 1);
  PrefixSums(high, kHighDigits + 1);
  for (int32_t i = 0; i < n; ++i) gScratch[low[values[i] & (kDigits - 1)]++] = Item(values[i], i);
  PlaceByTopDigit(gScratch, n, high, kDigitBits, perm);
}

// position modulo gap as position - gap * ((position * reciprocal) >> 21):
// positions are below 2^11 and gaps at most 1000, so the product stays below
// 2^32 and its error (under position / 2^21 < 1/1024) never reaches the next
// multiple.
inline uint32_t ReciprocalOf(uint32_t gap) { return ((uint32_t{1} << 21) + gap - 1) / gap; }
inline uint32_t Modulo(uint32_t position, uint32_t gap, uint32_t reciprocal) {
  return position - gap * ((position * reciprocal) >> 21);
}

// Orders each run of equal values by current position, carrying the
// original positions and chains along.
void OrderTiesByPosition(int32_t runs) {
  for (int32_t r = 0; r < runs; ++r) {
    const int32_t first = gTieRuns[r][0], count = gTieRuns[r][1];
    for (int32_t i = first + 1; i < first + count; ++i) {
      const int32_t position = gPosition[i], from = gFrom[i];
      const uint32_t chain = gChain[i];
      int32_t j = i;
      for (; j > first && gPosition[j - 1] > position; --j) {
        gPosition[j] = gPosition[j - 1];
        gFrom[j] = gFrom[j - 1];
        gChain[j] = gChain[j - 1];
      }
      gPosition[j] = position;
      gFrom[j] = from;
      gChain[j] = chain;
    }
  }
}

// gValue/gFrom are in value order with ties by original position; the first
// `relevant` entries hold every tied value. Reorders each tied run as the
// Shell sort leaves it.
//
// Counting every entry's rank at every pass is the costly part, and most
// passes can skip it: an entry at position chain + m * rank lies, modulo a
// next gap of m / 2, in chain modulo m / 2 whatever its rank. So after a pass
// whose gap the next one halves exactly, only the tied entries need their
// positions (to order them among themselves); each gets its rank by counting
// the entries before it in its chain. The last pass before the final one
// likewise only needs the tied entries' positions.
void ResolveTies(int32_t n, int32_t relevant, const int32_t *perm) {
  int32_t runs = 0, tied = 0;
  for (int32_t i = 0; i < relevant;) {
    int32_t j = i + 1;
    while (j < relevant && gValue[j] == gValue[i]) ++j;
    if (j - i > 1) {
      gTieRuns[runs][0] = i;
      gTieRuns[runs][1] = j - i;
      ++runs;
      tied += j - i;
    }
    i = j;
  }
  CopyBytes(gPosition, gFrom, sizeof(int32_t) * relevant);
  // Per-entry counts cost about one vector step per entry before it; with
  // many tied entries one counting sweep over all is cheaper.
  const bool fewTied = tied <= 8;

  const int32_t passes = ShellPasses(n);
  uint32_t gap = static_cast<uint32_t>(n) / 2;
  uint32_t reciprocal = ReciprocalOf(gap);
  for (int32_t i = 0; i < relevant; ++i) {  // chains of the first pass
    const auto position = static_cast<uint32_t>(gPosition[i]);
    gChain[i] = Modulo(position, gap, reciprocal);
  }
  for (int32_t pass = 1; pass < passes; ++pass, gap /= 2) {  // every pass but the last; gChain is current
    OrderTiesByPosition(runs);
    const bool lastBeforeFinal = pass == passes - 1;
    const uint32_t next = gap / 2;
    const bool nextHalvesExactly = !lastBeforeFinal && gap == 2 * next;
    if (fewTied && (lastBeforeFinal || nextHalvesExactly)) {
      for (int32_t r = 0; r < runs; ++r)
        for (int32_t i = gTieRuns[r][0]; i < gTieRuns[r][0] + gTieRuns[r][1]; ++i) {
          const uint32_t chain = gChain[i];
          uint32_t rank = 0;
          for (int32_t j = 0; j < i; ++j) rank += static_cast<uint32_t>(gChain[j] == chain);
          gPosition[i] = static_cast<int32_t>(chain + gap * rank);
        }
      if (!lastBeforeFinal)  // the old chain modulo the next gap, whatever the rank
        for (int32_t i = 0; i < relevant; ++i) gChain[i] -= next & (0u - static_cast<uint32_t>(gChain[i] >= next));
    } else {
      ZeroFill(gChainCount, gap);
      reciprocal = ReciprocalOf(next);  // a pass before the last has a gap of 2 or more
      for (int32_t i = 0; i < relevant; ++i) {
        const uint32_t chain = gChain[i];
        const uint32_t position = chain + gap * gChainCount[chain]++;
        gPosition[i] = static_cast<int32_t>(position);
        gChain[i] = Modulo(position, next, reciprocal);  // the chain in the next pass
      }
    }
  }
  OrderTiesByPosition(runs);  // the last pass: a stable sort of the whole array
  for (int32_t r = 0; r < runs; ++r)
    for (int32_t i = gTieRuns[r][0]; i < gTieRuns[r][0] + gTieRuns[r][1]; ++i) gPermOut[i] = perm[gFrom[i]];
}

}  // namespace

int32_t ShellPasses(int32_t n) { return n <= 1 ? 0 : std::bit_width(static_cast<uint32_t>(n)) - 1; }

void ShellSortByValues(int32_t n, const uint32_t *values, double *keys, int32_t *perm) {
  SortByValue(values, n, perm);

  // Equal neighbours are rare enough that a branch-free sweep that only
  // says whether there are any, then a search from the end, is cheapest.
  uint32_t anyTie = 0;
  for (int32_t i = 1; i < n; ++i) anyTie |= static_cast<uint32_t>(gValue[i] == gValue[i - 1]);
  if (anyTie != 0) {
    int32_t relevant = n;  // one past the last entry of the last run of equal values
    while (gValue[relevant - 1] != gValue[relevant - 2]) --relevant;
    ResolveTies(n, relevant, perm);
  }

  for (int32_t i = 0; i < n; ++i) keys[i] = Deviate(static_cast<float>(static_cast<int32_t>(gValue[i])));
  uint32_t moved = 0;  // branch-free, so the sweep runs as vectors
  for (int32_t i = 0; i < n; ++i) moved |= static_cast<uint32_t>(gFrom[i] ^ i);
  if (moved != 0) CopyBytes(perm, gPermOut, sizeof(int32_t) * n);
}

}  // namespace quibrel
