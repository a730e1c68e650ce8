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
#include <cstring>

#include "Generator.h"
#include "Limits.h"

namespace quibrel {
namespace {

constexpr int32_t kValueBits = 22;  // table values are below 4000000 < 2^22
constexpr int32_t kDigitBits = kValueBits / 2;
constexpr int32_t kDigits = 1 << kDigitBits;
constexpr int32_t kMaxBucketBits = 12;

// Scratch for one call; calls that draw never overlap, so one set suffices
// and nothing is allocated per call.
alignas(64) uint64_t gItems[kMaxEntries];    // value << 32 | original position
alignas(64) uint64_t gScratch[kMaxEntries];
alignas(64) uint32_t gCounts[2][kDigits + 1];
alignas(64) uint32_t gValue[kMaxEntries];    // sorted values
alignas(64) int32_t gFrom[kMaxEntries];      // original position of each sorted entry
alignas(64) int32_t gPermIn[kMaxEntries];
alignas(64) int32_t gPosition[kMaxEntries];  // current position, by rank in key order
alignas(64) uint32_t gChainCount[kMaxEntries / 2 + 1];
int32_t gTieRuns[kMaxEntries][2];           // [first rank, count] of each run of equal values

inline uint32_t ValueOf(uint64_t item) { return static_cast<uint32_t>(item >> 32); }
inline int32_t PositionOf(uint64_t item) { return static_cast<int32_t>(item & 0xFFFFFFFFu); }
inline uint64_t Item(uint32_t value, int32_t position) { return uint64_t{value} << 32 | static_cast<uint32_t>(position); }

void InsertionSort(uint64_t *items, int32_t n) {
  for (int32_t i = 1; i < n; ++i) {
    const uint64_t item = items[i];
    int32_t j = i;
    for (; j > 0 && items[j - 1] > item; --j) items[j] = items[j - 1];
    items[j] = item;
  }
}

void Split(const uint64_t *items, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    gValue[i] = ValueOf(items[i]);
    gFrom[i] = PositionOf(items[i]);
  }
}

// Sorts positions by value, ties by original position, into gValue/gFrom.
// Small counts: insertion sort. Medium: one counting pass on the top bits
// into about 2n buckets, then an insertion pass that only fixes order inside
// buckets. Large: two stable counting passes on 11-bit digits, which never
// compare and so never mispredict a branch.
void SortByValue(const uint32_t *values, int32_t n) {
  if (n <= 48) {
    for (int32_t i = 0; i < n; ++i) gItems[i] = Item(values[i], i);
    InsertionSort(gItems, n);
    Split(gItems, n);
    return;
  }
  if (n <= 640) {
    const int32_t bits = std::min<int32_t>(kMaxBucketBits, std::bit_width(static_cast<uint32_t>(n - 1)) + 1);
    const int32_t shift = kValueBits - bits, buckets = 1 << bits;
    uint32_t *count = gCounts[0];
    std::memset(count, 0, sizeof(uint32_t) * (buckets + 1));
    for (int32_t i = 0; i < n; ++i) ++count[(values[i] >> shift) + 1];
    for (int32_t b = 1; b <= buckets; ++b) count[b] += count[b - 1];
    for (int32_t i = 0; i < n; ++i) gItems[count[values[i] >> shift]++] = Item(values[i], i);
    InsertionSort(gItems, n);
    Split(gItems, n);
    return;
  }
  uint32_t *low = gCounts[0], *high = gCounts[1];
  std::memset(gCounts, 0, sizeof gCounts);
  for (int32_t i = 0; i < n; ++i) {
    ++low[(values[i] & (kDigits - 1)) + 1];
    ++high[(values[i] >> kDigitBits) + 1];
  }
  for (int32_t b = 1; b <= kDigits; ++b) {
    low[b] += low[b - 1];
    high[b] += high[b - 1];
  }
  for (int32_t i = 0; i < n; ++i) gScratch[low[values[i] & (kDigits - 1)]++] = Item(values[i], i);
  for (int32_t i = 0; i < n; ++i) {
    const uint32_t value = ValueOf(gScratch[i]);
    const uint32_t to = high[value >> kDigitBits]++;
    gValue[to] = value;
    gFrom[to] = PositionOf(gScratch[i]);
  }
}

// Orders each run of equal values by current position, carrying the
// original positions along.
void OrderTiesByPosition(int32_t runs) {
  for (int32_t r = 0; r < runs; ++r) {
    const int32_t first = gTieRuns[r][0], count = gTieRuns[r][1];
    for (int32_t i = first + 1; i < first + count; ++i) {
      const int32_t position = gPosition[i], from = gFrom[i];
      int32_t j = i;
      for (; j > first && gPosition[j - 1] > position; --j) {
        gPosition[j] = gPosition[j - 1];
        gFrom[j] = gFrom[j - 1];
      }
      gPosition[j] = position;
      gFrom[j] = from;
    }
  }
}

// gValue/gFrom are in value order with ties by original position; the first
// `relevant` entries hold every tied value. Reorders each tied run as the
// Shell sort leaves it.
void ResolveTies(int32_t n, int32_t relevant) {
  int32_t runs = 0;
  for (int32_t i = 0; i < relevant;) {
    int32_t j = i + 1;
    while (j < relevant && gValue[j] == gValue[i]) ++j;
    if (j - i > 1) {
      gTieRuns[runs][0] = i;
      gTieRuns[runs][1] = j - i;
      ++runs;
    }
    i = j;
  }
  std::memcpy(gPosition, gFrom, sizeof(int32_t) * relevant);

  const int32_t passes = ShellPasses(n);
  uint32_t gap = static_cast<uint32_t>(n);
  for (int32_t pass = 1; pass < passes; ++pass) {  // every pass but the last
    gap /= 2;
    OrderTiesByPosition(runs);
    std::memset(gChainCount, 0, sizeof(uint32_t) * gap);
    // position / gap by multiplication: exact for positions below 2^32 / gap.
    const uint64_t reciprocal = (uint64_t{1} << 32) / gap + 1;
    for (int32_t i = 0; i < relevant; ++i) {
      const auto position = static_cast<uint32_t>(gPosition[i]);
      const auto chain = position - gap * static_cast<uint32_t>((position * reciprocal) >> 32);
      gPosition[i] = static_cast<int32_t>(chain + gap * gChainCount[chain]++);
    }
  }
  OrderTiesByPosition(runs);  // the last pass: a stable sort of the whole array
}

}  // namespace

int32_t ShellPasses(int32_t n) { return n <= 1 ? 0 : std::bit_width(static_cast<uint32_t>(n)) - 1; }

void ShellSortByValues(int32_t n, const uint32_t *values, double *keys, int32_t *perm) {
  SortByValue(values, n);

  int32_t relevant = 0;  // one past the last entry of the last run of equal values
  for (int32_t i = 1; i < n; ++i)
    if (gValue[i] == gValue[i - 1]) relevant = i + 1;
  if (relevant > 0) ResolveTies(n, relevant);

  for (int32_t i = 0; i < n; ++i) keys[i] = Deviate(static_cast<float>(static_cast<int32_t>(gValue[i])));
  bool moved = false;
  for (int32_t i = 0; i < n; ++i) moved |= gFrom[i] != i;
  if (!moved) return;
  std::memcpy(gPermIn, perm, sizeof(int32_t) * n);
  for (int32_t i = 0; i < n; ++i) perm[i] = gPermIn[gFrom[i]];
}

}  // namespace quibrel
