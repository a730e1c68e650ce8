// The generator's seeding and block draws, and the library's one instance
// of it behind Ran3, InitRan3 and (through DrawShared) Melange.
#include <cstring>

#include "Generator.h"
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

// One run of draws in which neither position wraps: next .. next + count - 1
// replaced using lag .. lag + count - 1. Either the lag lies 31 ahead (values
// from the previous sweep) or 24 behind (values this run wrote at least 24
// steps earlier), so up to 24 consecutive steps are independent and may be
// evaluated four at a time with the same results.
void Run(float *table, int32_t next, int32_t lag, int32_t count, uint32_t *values) {
  float *out = table + next;
  const float *in = table + lag;
  int32_t k = 0;
#if defined(__GNUC__)
  for (; k + 4 <= count; k += 4) {
    Floats4 a, b;
    std::memcpy(&a, out + k, sizeof a);
    std::memcpy(&b, in + k, sizeof b);
    const Floats4 r = Subtract(a, b);
    std::memcpy(out + k, &r, sizeof r);
    if (values != nullptr) {
      const Ints4 whole = __builtin_convertvector(r, Ints4);
      std::memcpy(values + k, &whole, sizeof whole);
    }
  }
#endif
  for (; k < count; ++k) {
    out[k] = Subtract(out[k], in[k]);
    if (values != nullptr) values[k] = WholeValue(out[k]);
  }
}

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

void Draw(Ran3State &g, uint32_t *values, int64_t n) {
  while (n > 0) {
    const int32_t next = g.next % 55 + 1, lag = g.lag % 55 + 1;
    int64_t count = 56 - (next > lag ? next : lag);
    if (count > n) count = n;
    Run(g.table, next, lag, static_cast<int32_t>(count), values);
    g.next = next + static_cast<int32_t>(count) - 1;
    g.lag = lag + static_cast<int32_t>(count) - 1;
    if (values != nullptr) values += count;
    n -= count;
  }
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
