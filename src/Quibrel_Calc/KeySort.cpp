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
//
// Which method sorts the values, and how ties are counted, is chosen by the
// thresholds in KeySort.h (kRanksUpTo, kThreeDigitsUpTo, kFewTied): they are
// where the methods' times crossed in a measurement, given beside each.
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

inline uint32_t ValueOf(uint64_t item) { return static_cast<uint32_t>(item >> 32); }
inline int32_t PositionOf(uint64_t item) { return static_cast<int32_t>(item & 0xFFFFFFFFu); }
inline uint64_t Item(uint32_t value, int32_t position) { return uint64_t{value} << 32 | static_cast<uint32_t>(position); }

// Three digit passes of 8, 7 and 7 bits up to kThreeDigitsUpTo (KeySort.h).
static_assert(8 + 7 + 7 >= kValueBits && (kMaxTableValue >> 15) < 128, "8-, 7- and 7-bit digits hold every value");
static_assert(257 + 129 + 129 <= 2 * (kDigits + 1), "the three count tables fit the scratch");

// counts[i] += counts[0] + ... + counts[i - 1], eight at a time where vectors
// exist: each block's running sums are formed without the total carried so
// far, so only one addition a block (carry + the block's total) waits for the
// block before; carrying the total through each block cost four times that.
void PrefixSums(uint32_t *counts, int32_t n) {
  int32_t done = 1;
#if defined(__SSE2__)
  __m128i carry = _mm_set1_epi32(static_cast<int>(counts[0]));
  for (; done + 8 <= n; done += 8) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(counts + done));
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(counts + done + 4));
    x = _mm_add_epi32(x, _mm_slli_si128(x, 4));
    y = _mm_add_epi32(y, _mm_slli_si128(y, 4));
    x = _mm_add_epi32(x, _mm_slli_si128(x, 8));
    y = _mm_add_epi32(y, _mm_slli_si128(y, 8));
    const __m128i xTotal = _mm_shuffle_epi32(x, _MM_SHUFFLE(3, 3, 3, 3));
    y = _mm_add_epi32(y, xTotal);
    const __m128i total = _mm_shuffle_epi32(y, _MM_SHUFFLE(3, 3, 3, 3));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(counts + done), _mm_add_epi32(x, carry));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(counts + done + 4), _mm_add_epi32(y, carry));
    carry = _mm_add_epi32(carry, total);
  }
#endif
  for (uint32_t *c = counts + done, *end = counts + n; c < end; ++c) c[0] += c[-1];
}

// The last counting pass of a sort: items, in order of their lower digits,
// go to their places by the digit value >> shift, and the sorted arrays are
// written there (s.permOut only when the permutation is carried).
template <bool kCarry>
void PlaceByTopDigit(SortScratch &s, const uint64_t *items, int32_t n, uint32_t *offsets, int32_t shift,
                     const int32_t *perm) {
  for (int32_t i = 0; i < n; ++i) {
    const uint32_t value = ValueOf(items[i]);
    const int32_t from = PositionOf(items[i]);
    const uint32_t to = offsets[value >> shift]++;
    s.value[to] = value;
    s.from[to] = from;
    if constexpr (kCarry) s.permOut[to] = perm[from];
  }
}

// Sorts positions by value, ties by original position, into s.value/s.from,
// picking up each position's permutation entry into s.permOut on the way
// when kCarry.
// Nothing here compares keys in a branch: random keys would mispredict half
// of such branches. Small counts: ranks by counting. Larger: stable counting
// passes on digits of the value (least significant first).
template <bool kCarry>
void SortByValue(SortScratch &s, const uint32_t *values, int32_t n, const int32_t *perm) {
  if (n <= kRanksUpTo) {
    // Each entry's rank is the number of entries before it in (value,
    // position) order: value << 6 | position is unique, and counting the
    // smaller ones is branch-free work that runs as vectors.
    alignas(16) int32_t packed[kRanksUpTo];
    for (int32_t i = 0; i < n; ++i) packed[i] = static_cast<int32_t>(values[i] << kRankBits | static_cast<uint32_t>(i));
    for (int32_t i = 0; i < n; ++i) {
      const int32_t key = packed[i];
      int32_t rank = 0;
      for (int32_t j = 0; j < n; ++j) rank += packed[j] < key;
      s.value[rank] = values[i];
      s.from[rank] = i;
      if constexpr (kCarry) s.permOut[rank] = perm[i];
    }
    return;
  }
  if (n <= kThreeDigitsUpTo) {
    // Three stable counting passes on 8-, 7- and 7-bit digits: smaller
    // tables than two 11-bit passes, which matters more than the extra pass
    // up to kThreeDigitsUpTo.
    uint32_t *c0 = s.counts[0], *c1 = s.counts[0] + 257, *c2 = s.counts[0] + 257 + 129;
    ZeroFill(s.counts[0], 257 + 129 + 129);
    for (int32_t i = 0; i < n; ++i) {
      ++c0[(values[i] & 0xFF) + 1];
      ++c1[((values[i] >> 8) & 0x7F) + 1];
      ++c2[(values[i] >> 15) + 1];
    }
    PrefixSums(c0, 257);
    PrefixSums(c1, 129);
    PrefixSums(c2, 129);
    for (int32_t i = 0; i < n; ++i) s.items[c0[values[i] & 0xFF]++] = Item(values[i], i);
    for (int32_t i = 0; i < n; ++i) s.items2[c1[(ValueOf(s.items[i]) >> 8) & 0x7F]++] = s.items[i];
    PlaceByTopDigit<kCarry>(s, s.items2, n, c2, 15, perm);
    return;
  }
  uint32_t *low = s.counts[0], *high = s.counts[1];
  ZeroFill(low, kDigits + 1);
  ZeroFill(high, kHighDigits + 1);
  for (int32_t i = 0; i < n; ++i) {
    ++low[(values[i] & (kDigits - 1)) + 1];
    ++high[(values[i] >> kDigitBits) + 1];
  }
  PrefixSums(low, kDigits + 1);
  PrefixSums(high, kHighDigits + 1);
  for (int32_t i = 0; i < n; ++i) s.items[low[values[i] & (kDigits - 1)]++] = Item(values[i], i);
  PlaceByTopDigit<kCarry>(s, s.items, n, high, kDigitBits, perm);
}

// Orders each run of equal values by current position, carrying the
// original positions and chains along.
void OrderTiesByPosition(SortScratch &s, int32_t *from, const int32_t (*runs)[2], int32_t count) {
  for (int32_t r = 0; r < count; ++r) {
    const int32_t first = runs[r][0], end = runs[r][0] + runs[r][1];
    for (int32_t i = first + 1; i < end; ++i) {
      const int32_t position = s.position[i], original = from[i];
      const uint32_t chain = s.chain[i];
      int32_t j = i;
      for (; j > first && s.position[j - 1] > position; --j) {
        s.position[j] = s.position[j - 1];
        from[j] = from[j - 1];
        s.chain[j] = s.chain[j - 1];
      }
      s.position[j] = position;
      from[j] = original;
      s.chain[j] = chain;
    }
  }
}

// Finds the runs of equal values in s.value (n >= 2) into s.tieRuns and
// returns their number. Equal neighbours are rare: a branch-free sweep says
// whether there are any; if so, four pairs are compared at a time and only a
// match is looked at.
int32_t FindTieRuns(SortScratch &s, int32_t n) {
  uint32_t any = 0;
  for (int32_t i = 1; i < n; ++i) any |= static_cast<uint32_t>(s.value[i] == s.value[i - 1]);
  if (any == 0) return 0;
  int32_t runs = 0;
  for (int32_t i = 0; i + 1 < n;) {
#if defined(__SSE2__)
    if (i + 5 <= n) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s.value + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s.value + i + 1));
      const int equal = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, b)));
      if (equal == 0) {
        i += 4;
        continue;
      }
      i += std::countr_zero(static_cast<unsigned>(equal));
    }
#endif
    if (s.value[i + 1] != s.value[i]) {
      ++i;
      continue;
    }
    int32_t j = i + 2;
    while (j < n && s.value[j] == s.value[i]) ++j;
    s.tieRuns[runs][0] = i;
    s.tieRuns[runs][1] = j - i;
    ++runs;
    i = j;
  }
  return runs;
}

// from[0 .. relevant) lists entries' original positions in key order, ties
// by position, and runs[0 .. count) the runs of equal keys in that list; the
// first `relevant` entries hold every tied one. Reorders each run as the
// Shell sort leaves it.
//
// The invariant, at the start of every pass with gap m:
//   - entry i (0 <= i < relevant, in key order) has s.chain[i] = its
//     current position modulo m, its chain in this pass;
//   - every tied entry has s.position[i] = its current position.
// Ordering each run of ties by position (OrderTiesByPosition) then lists
// the entries in key order with ties in position order, which is the order
// in which the pass's stable insertion ranks them within each chain: an
// entry's rank is the number of entries before it in the list with the same
// chain, and its new position is chain + m * rank. Entries beyond `relevant`
// have larger keys, so they never count towards these ranks.
//
// Counting every entry's rank at every pass is the costly part, and most
// passes can skip it: an entry at position chain + m * rank lies, modulo a
// next gap of m / 2, in chain modulo m / 2 whatever its rank. So after a pass
// whose gap the next one halves exactly, only the tied entries need their
// positions (to order them among themselves); each gets its rank by counting
// the entries before it in its chain. The last pass before the final one
// likewise only needs the tied entries' positions. Where the gap is odd,
// m = 2 * next + 1, the next chain is (chain + rank) modulo next: a sweep
// counts every rank and looks the next chain up in a table, writing
// positions only for the tied entries.
void SettleTies(SortScratch &s, int32_t n, int32_t *from, const int32_t (*runs)[2], int32_t count) {
  // The entries up to the last tied one: larger keys never count.
  const int32_t relevant = runs[count - 1][0] + runs[count - 1][1];
  int32_t tied = 0;
  for (int32_t r = 0; r < count; ++r) tied += runs[r][1];
  for (int32_t r = 0; r < count; ++r)
    for (int32_t i = runs[r][0]; i < runs[r][0] + runs[r][1]; ++i) s.position[i] = from[i];
  // Per-entry counts cost about one vector step per entry before it; with
  // many tied entries one counting sweep over all is cheaper.
  const bool fewTied = tied <= kFewTied;

  const int32_t passes = ShellPasses(n);
  uint32_t gap = static_cast<uint32_t>(n) / 2;
  for (int32_t i = 0; i < relevant; ++i) {  // chains of the first pass: n <= 2 * gap + 1
    auto position = static_cast<uint32_t>(from[i]);
    position -= gap & (0u - static_cast<uint32_t>(position >= gap));
    position -= gap & (0u - static_cast<uint32_t>(position >= gap));
    s.chain[i] = position;
  }
  for (int32_t pass = 1; pass < passes; ++pass, gap /= 2) {  // every pass but the last
    OrderTiesByPosition(s, from, runs, count);
    const bool lastBeforeFinal = pass == passes - 1;
    const uint32_t next = gap / 2;
    const bool nextHalvesExactly = !lastBeforeFinal && gap == 2 * next;
    if (fewTied && (lastBeforeFinal || nextHalvesExactly)) {
      for (int32_t r = 0; r < count; ++r)
        for (int32_t i = runs[r][0]; i < runs[r][0] + runs[r][1]; ++i) {
          const uint32_t chain = s.chain[i];
          uint32_t rank = 0;
          for (int32_t j = 0; j < i; ++j) rank += static_cast<uint32_t>(s.chain[j] == chain);
          s.position[i] = static_cast<int32_t>(chain + gap * rank);
        }
      if (!lastBeforeFinal)  // the old chain modulo the next gap, whatever the rank
        for (int32_t i = 0; i < relevant; ++i) s.chain[i] -= next & (0u - static_cast<uint32_t>(s.chain[i] >= next));
    } else {
      ZeroFill(s.chainCount, gap);
      // gap = 2 * next + step (step 0 or 1): modulo next, chain + gap *
      // rank is chain + step * rank, which stays below gap + n / gap + 1.
      const uint32_t step = gap - 2 * next, bound = gap + static_cast<uint32_t>(n) / gap + 1;
      for (uint32_t k = 0, m = 0; k < bound; ++k, m = m + 1 == next ? 0 : m + 1) s.nextChain[k] = m;
      for (int32_t r = 0, i = 0; r < count; ++r) {
        for (const int32_t end = runs[r][0]; i < end; ++i) {
          const uint32_t chain = s.chain[i];
          const uint32_t rank = s.chainCount[chain]++;
          s.chain[i] = s.nextChain[chain + step * rank];  // the chain in the next pass
        }
        for (const int32_t end = i + runs[r][1]; i < end; ++i) {
          const uint32_t chain = s.chain[i];
          const uint32_t rank = s.chainCount[chain]++;
          s.position[i] = static_cast<int32_t>(chain + gap * rank);
          s.chain[i] = s.nextChain[chain + step * rank];
        }
      }
    }
  }
  OrderTiesByPosition(s, from, runs, count);  // the last pass: a stable sort of the whole array
}

// Settles the runs s.tieRuns lists in s.from. The work grows with the
// entries below the last tied one; when fewer lie above the first, the same
// sort seen in a mirror settles them: position p as n - 1 - p, keys in
// descending order. A pass sorts each chain (positions alike modulo the gap,
// alike in the mirror too) stably, which in the mirror is a stable sort by
// descending key: the mirrored passes are the Shell sort of the mirrored
// entries, and tied entries end in the mirror of the order they end in here.
template <bool kCarry>
void ResolveTies(SortScratch &s, int32_t n, int32_t runs, const int32_t *perm) {
  const int32_t below = s.tieRuns[runs - 1][0] + s.tieRuns[runs - 1][1], above = n - s.tieRuns[0][0];
  if (above < below) {
    for (int32_t i = 0; i < above; ++i) s.mirror[i] = n - 1 - s.from[n - 1 - i];
    for (int32_t r = 0; r < runs; ++r) {
      const int32_t *run = s.tieRuns[runs - 1 - r];
      s.mirrorRuns[r][0] = n - run[0] - run[1];
      s.mirrorRuns[r][1] = run[1];
    }
    SettleTies(s, n, s.mirror, s.mirrorRuns, runs);
    for (int32_t r = 0; r < runs; ++r) {
      const int32_t first = s.tieRuns[r][0], count = s.tieRuns[r][1];
      for (int32_t e = 0; e < count; ++e) s.from[first + e] = n - 1 - s.mirror[n - 1 - (first + e)];
    }
  } else {
    SettleTies(s, n, s.from, s.tieRuns, runs);
  }
  if constexpr (kCarry)
    for (int32_t r = 0; r < runs; ++r)
      for (int32_t i = s.tieRuns[r][0]; i < s.tieRuns[r][0] + s.tieRuns[r][1]; ++i) s.permOut[i] = perm[s.from[i]];
}

// The published algorithm itself, for keys that are not deviates.
void PlainShellSort(int32_t n, double *keys, int32_t *order) {
  int32_t m = n;
  for (int32_t pass = ShellPasses(n); pass > 0; --pass) {
    m /= 2;
    for (int32_t j = 0; j < n - m; ++j)
      for (int32_t i = j; i >= 0 && keys[i + m] < keys[i]; i -= m) {
        const double key = keys[i];
        keys[i] = keys[i + m];
        keys[i + m] = key;
        const int32_t entry = order[i];
        order[i] = order[i + m];
        order[i + m] = entry;
      }
  }
}

// The sort into s.value / s.from (and s.permOut when kCarry).
template <bool kCarry>
void SortValues(SortScratch &s, int32_t n, const uint32_t *values, const int32_t *perm) {
  SortByValue<kCarry>(s, values, n, perm);
  if (n < 2) return;
  const int32_t runs = FindTieRuns(s, n);
  if (runs > 0) ResolveTies<kCarry>(s, n, runs, perm);
}

}  // namespace

int32_t ShellPasses(int32_t n) { return n <= 1 ? 0 : std::bit_width(static_cast<uint32_t>(n)) - 1; }

void ShellSortByValues(SortScratch &s, int32_t n, const uint32_t *values, double *keys, int32_t *perm) {
  SortValues<true>(s, n, values, perm);
  for (int32_t i = 0; i < n; ++i) keys[i] = Deviate(static_cast<float>(static_cast<int32_t>(s.value[i])));
  int32_t inPlace = 0;  // almost always 0: random keys move the first entry
  while (inPlace < n && s.from[inPlace] == inPlace) ++inPlace;
  if (inPlace < n) CopyBytes(perm, s.permOut, sizeof(int32_t) * n);
}

void OrderByValues(SortScratch &s, int32_t n, const uint32_t *values) { SortValues<false>(s, n, values, nullptr); }

void SortKeys(SortScratch &s, int32_t n, double *keys, int32_t *order) {
  if (n <= 0) return;
  // A deviate's table value is the nearest whole number to key * 4000000:
  // the deviate's rounding to single moves it by at most 2^-24 relative,
  // under 0.25 there. Bit for bit equality with Deviate of that value proves
  // the key one (a -0.0, say, is not).
  for (int32_t i = 0; i < n; ++i) {
    const double scaled = keys[i] * static_cast<double>(kModulus);
    if (!(scaled >= 0 && scaled <= static_cast<double>(kModulus))) return PlainShellSort(n, keys, order);
    const auto value = static_cast<uint32_t>(scaled + 0.5);
    const double deviate = Deviate(static_cast<float>(value));
    if (std::bit_cast<uint64_t>(deviate) != std::bit_cast<uint64_t>(keys[i])) return PlainShellSort(n, keys, order);
    s.drawn[i] = value;
  }
  ShellSortByValues(s, n, s.drawn, keys, order);
}

}  // namespace quibrel
