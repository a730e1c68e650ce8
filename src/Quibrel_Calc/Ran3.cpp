// The generator's seeding and block draws, and the library's one instance
// of it behind Ran3, InitRan3 and (through DrawShared) Melange.
#include <cstdint>
#include <cstring>

#include "Generator.h"
#include "QuibrelLimits.h"
#include "Quibrel1.h"

namespace quibrel {
namespace {

// The seed's base: Numerical Recipes' MSEED for the floating-point ran3 (the
// golden ratio's digits; any value below the modulus would do).
constexpr double kBase = 1618033.0;
static_assert(kBase < kModulus, "a non-negative starting value must already be a table value");

inline uint32_t WholeValue(float value) { return static_cast<uint32_t>(static_cast<int32_t>(value)); }

#if defined(__GNUC__)
typedef float Floats4 __attribute__((vector_size(16)));
typedef int32_t Ints4 __attribute__((vector_size(16)));
#endif

// The library's generator and its seed variable.
Ran3State gShared;
int32_t gSeedVariable;

}  // namespace

void Seed(Ran3State &g, int32_t seed) {
  // The starting value, base + seed, is exact in double and rounded once to
  // single: below -2^24 that rounding is the one inexact step of the
  // generator (-20000000 lands on the stream of -1).
  float v = static_cast<float>(kBase + seed);
  if (v < 0) {
    // Wrapped into the table's range from the top: kModulus - (|v| mod
    // kModulus), which is kModulus itself when |v| is a multiple of it (so
    // 4000000 is a table value). Whole numbers below 2^31: exact in double.
    const double a = -static_cast<double>(v);
    const double modulus = kModulus;
    v = static_cast<float>(modulus - (a - modulus * static_cast<int32_t>(a / modulus)));
  }  // else v <= kBase - 1 (seed <= -1): already below the modulus
  // Positions 21, 42, 8, 29, ... (21 * i modulo 55: 21 is prime to 55, so
  // every position 1..54 once) take s(1), s(2), ... of the sequence
  // s(k + 1) = s(k - 1) - s(k) modulo kModulus from s(0) = v, s(1) = 1:
  // numbers not especially random, which the warming rounds mix.
  g.table[55] = v;
  float w = 1.0f;
  for (int32_t i = 1; i <= 54; ++i) {
    const int32_t p = (21 * i) % 55;
    g.table[p] = w;
    w = Subtract(v, w);
    v = g.table[p];
  }
  // Four warming rounds of the recurrence over the whole table, position i
  // against position i + 31 (modulo 55, in 1..55): the lag of the draws.
  for (int32_t round = 0; round < 4; ++round)
    for (int32_t i = 1; i <= 55; ++i) g.table[i] = Subtract(g.table[i], g.table[1 + (i + 30) % 55]);
  g.next = 0;
  g.lag = 31;
}

namespace {

// Draws in sequence order: each value is the one 55 draws back minus the one
// 24 back (modulo), so with the last 55 values laid out in a row the next
// ones follow in a plain loop whose steps are independent four at a time
// (each reads values at least 24 back). Table values are whole numbers below
// 2^24, so integer arithmetic gives exactly the single-precision steps.
// The lags, the chunks and the count from which the row pays are in
// Generator.h.

// Subtract on table values held as whole numbers: T is int32_t, or a GCC
// vector of them, lane by lane (d >> 31 is all ones where d < 0).
template <typename T>
inline T SubtractWhole(T a, T b) {
  const T d = a - b;
  return d + (static_cast<int32_t>(kMaxTableValue) & (d >> 31));
}

// The table as a row, oldest value first: positions next + 1 .. 55, then
// 1 .. next (the last drawn is at next; 55 after seeding, where next is 0).
// Returns the row's split: row[0 .. split) are positions next + 1 .. 55.
inline int32_t RowSplit(const Ran3State &g) { return kHistory - (g.next == 0 ? kHistory : g.next); }

// Few draws: in place in the table, in runs in which neither position wraps
// (next .. next + count - 1 replaced using lag .. lag + count - 1). The lag
// lies either 31 ahead or 24 behind, so up to 24 consecutive steps are
// independent and may be taken four at a time.
void DrawInTable(Ran3State &g, uint32_t *values, int32_t n) {
  while (n > 0) {
    const int32_t next = g.next % kHistory + 1, lag = g.lag % kHistory + 1;
    int32_t count = kHistory + 1 - (next > lag ? next : lag);
    if (count > n) count = n;
    float *out = g.table + next;
    const float *in = g.table + lag;
    int32_t k = 0;
#if defined(__GNUC__)
    for (; k + 4 <= count; k += 4) {
      Floats4 a, b;
      std::memcpy(&a, out + k, sizeof a);
      std::memcpy(&b, in + k, sizeof b);
      const Floats4 r = Subtract(a, b);
      std::memcpy(out + k, &r, sizeof r);
      const Ints4 whole = __builtin_convertvector(r, Ints4);
      std::memcpy(values + k, &whole, sizeof whole);
    }
#endif
    for (; k < count; ++k) {
      out[k] = Subtract(out[k], in[k]);
      values[k] = WholeValue(out[k]);
    }
    g.next = next + count - 1;
    g.lag = lag + count - 1;
    values += count;
    n -= count;
  }
}

}  // namespace

void Draw(Ran3State &g, uint32_t *values, int64_t n) {
  if (n <= 0) return;
  if (n < kDrawRowFrom && values != nullptr) return DrawInTable(g, values, static_cast<int32_t>(n));
  alignas(16) int32_t row[kHistory + kDrawChunk];
  int32_t split = RowSplit(g);
  const float *older = g.table + kHistory - split + 1, *newer = g.table + 1;
  for (int32_t i = 0; i < split; ++i) row[i] = static_cast<int32_t>(older[i]);
  for (int32_t i = split; i < kHistory; ++i) row[i] = static_cast<int32_t>(newer[i - split]);
  const int32_t *last = row;  // the last 55 values drawn, oldest first
  for (int64_t done = 0; done < n;) {
    if (last != row)  // forward: the ranges may overlap
      for (int32_t k = 0; k < kHistory; ++k) row[k] = last[k];
    const int32_t count = static_cast<int32_t>(n - done < kDrawChunk ? n - done : kDrawChunk);
    int32_t *out = row + kHistory;
    int32_t i = 0;
#if defined(__GNUC__)
    for (; i + 4 <= count; i += 4) {
      Ints4 a, b;
      std::memcpy(&a, row + i, sizeof a);
      std::memcpy(&b, row + i + kHistory - kShortLag, sizeof b);
      const Ints4 r = SubtractWhole(a, b);
      std::memcpy(out + i, &r, sizeof r);
    }
#endif
    for (; i < count; ++i) out[i] = SubtractWhole(row[i], row[i + kHistory - kShortLag]);
    if (values != nullptr) CopyBytes(values + done, out, sizeof(uint32_t) * count);
    last = row + count;
    done += count;
  }
  g.next = static_cast<int32_t>((g.next + n - 1) % kHistory) + 1;
  g.lag = (g.next + kHistory - kShortLag - 1) % kHistory + 1;  // kHistory - kShortLag ahead
  split = RowSplit(g);
  float *olderOut = g.table + kHistory - split + 1, *newerOut = g.table + 1;
  for (int32_t i = 0; i < split; ++i) olderOut[i] = static_cast<float>(last[i]);
  for (int32_t i = split; i < kHistory; ++i) newerOut[i - split] = static_cast<float>(last[i]);
}

void DrawShared(uint32_t *values, int64_t n) {
  if (n <= 0) return;  // no draw: a pending reseed waits for the next one
  if (gSeedVariable < 0) {
    Seed(gShared, gSeedVariable);
    gSeedVariable = 1;
  }
  Draw(gShared, values, n);
}

}  // namespace quibrel

extern "C" float Ran3(int32_t *seed) {
  if (seed != nullptr && *seed < 0) {
    quibrel::Seed(quibrel::gShared, *seed);
    *seed = 1;
  }
  return quibrel::Deviate(quibrel::Step(quibrel::gShared));
}

extern "C" void InitRan3(int32_t count) {
  quibrel::gSeedVariable = -1;
  // The count is taken as a 64-bit total, so 2^31 - 1 draws end without a
  // counter overflow; they are made in runs rather than one call each.
  quibrel::DrawShared(nullptr, count);
}
