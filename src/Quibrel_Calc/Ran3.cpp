// Knuth's subtractive generator (lags 55 and 24, modulus 4000000), kept in
// single precision. Every table value and working value is a whole number,
// and once the starting value is reduced they all lie within 0..4000000 <
// 2^24, so single-precision subtraction and addition on them are exact; only
// the starting sum and the final scaling round.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Generator.h"
#include "Quibrel1.h"

namespace quibrel {

float glma[56];
int32_t glinext;
int32_t glinextp;
int32_t gRan3Seed;

namespace {

int32_t Trunc(double x) { return static_cast<int32_t>(x); }  // rounds toward zero

void Rebuild(int32_t *seed) {
  // The sum is exact in double; the table keeps only its single rounding.
  float v = static_cast<float>(kRan3Base + *seed);
  if (v >= 0) {
    v = static_cast<float>(v - kRan3Modulus * Trunc(v / kRan3Modulus));
  } else {
    const double a = std::fabs(static_cast<double>(Trunc(v)));
    v = static_cast<float>(kRan3Modulus - a + kRan3Modulus * Trunc(a / kRan3Modulus));
  }
  glma[55] = v;
  float w = 1.0f;
  for (int32_t i = 1; i <= 54; ++i) {
    const int32_t p = (21 * i) % 55;
    glma[p] = w;
    w = static_cast<float>(static_cast<double>(v) - w);
    if (w < 0) w = static_cast<float>(w + kRan3Modulus);
    v = glma[p];
  }
  for (int32_t round = 0; round < 4; ++round) {
    for (int32_t i = 1; i <= 55; ++i) {
      glma[i] = static_cast<float>(static_cast<double>(glma[i]) - glma[1 + ((i + 30) % 55)]);
      if (glma[i] < 0) glma[i] = static_cast<float>(glma[i] + kRan3Modulus);
    }
  }
  glinext = 0;
  glinextp = 31;
  *seed = 1;
}

// The scale is a double: a single-precision 2.5e-7 would round some
// deviates differently (59 gives 0x377776C5, not 0x377776C4).
using quibrel::Deviate;

// The recurrence: the new table value from the one it replaces and the lagged one.
inline float Step(float a, float b) {
  const float v = a - b;  // exact: both are whole numbers below 2^24
  return v < 0 ? static_cast<float>(v + kRan3Modulus) : v;
}

// One draw: advances both positions and replaces the table value.
inline float Step() {
  if (++glinext == 56) glinext = 1;
  if (++glinextp == 56) glinextp = 1;
  return glma[glinext] = Step(glma[glinext], glma[glinextp]);
}

#if defined(__GNUC__)
// Four steps at once, without branches: the same subtraction and the same
// exact addition of the modulus where the difference is negative.
typedef float Floats4 __attribute__((vector_size(16)));
typedef int32_t Ints4 __attribute__((vector_size(16)));

inline void Step4(float *out, const float *in, uint32_t *values) {
  Floats4 a, b;
  std::memcpy(&a, out, sizeof a);
  std::memcpy(&b, in, sizeof b);
  const Floats4 v = a - b;
  const Ints4 negative = v < Floats4{0, 0, 0, 0};
  const Floats4 modulus = {4000000.0f, 4000000.0f, 4000000.0f, 4000000.0f};
  const Floats4 r = v + reinterpret_cast<Floats4>(negative & reinterpret_cast<Ints4>(modulus));
  std::memcpy(out, &r, sizeof r);
  if (values != nullptr) {
    const Ints4 whole = __builtin_convertvector(r, Ints4);
    std::memcpy(values, &whole, sizeof whole);
  }
}
#else
inline void Step4(float *out, const float *in, uint32_t *values) {
  for (int j = 0; j < 4; ++j) {
    out[j] = Step(out[j], in[j]);
    if (values != nullptr) values[j] = static_cast<uint32_t>(static_cast<int32_t>(out[j]));
  }
}
#endif

// One run of draws in which neither position wraps: next .. next + count - 1
// replaced using lag .. lag + count - 1. Either the lag lies 31 ahead (values
// from the previous sweep) or 24 behind (values this run wrote at least 24
// steps earlier), so up to 24 consecutive steps are independent and may be
// evaluated four at a time with the same results.
inline void Run(int32_t next, int32_t lag, int32_t count, uint32_t *values) {
  float *out = glma + next;
  const float *in = glma + lag;
  int32_t k = 0;
  for (; k + 4 <= count; k += 4) Step4(out + k, in + k, values != nullptr ? values + k : nullptr);
  for (; k < count; ++k) {
    out[k] = Step(out[k], in[k]);
    if (values != nullptr) values[k] = static_cast<uint32_t>(static_cast<int32_t>(out[k]));
  }
}

}  // namespace

void DrawValues(uint32_t *values, int64_t n) {
  if (n <= 0) return;
  if (gRan3Seed < 0) Rebuild(&gRan3Seed);
  if (glinext == glinextp) {
    // Never seeded: the table is all zero and every draw stores and gives 0.
    const int32_t advance = static_cast<int32_t>(n % 55);
    glinext = (glinext + 54 + advance) % 55 + 1;  // positions stay in 1..55 once drawn
    glinextp = glinext;
    if (values != nullptr)
      for (int64_t i = 0; i < n; ++i) values[i] = 0;
    return;
  }
  while (n > 0) {
    const int32_t next = glinext % 55 + 1, lag = glinextp % 55 + 1;
    int64_t count = 56 - (next > lag ? next : lag);
    if (count > n) count = n;
    Run(next, lag, static_cast<int32_t>(count), values);
    glinext = next + static_cast<int32_t>(count) - 1;
    glinextp = lag + static_cast<int32_t>(count) - 1;
    if (values != nullptr) values += count;
    n -= count;
  }
}

}  // namespace quibrel

extern "C" float Ran3(int32_t *seed) {
  if (seed != nullptr && *seed < 0) quibrel::Rebuild(seed);
  return quibrel::Deviate(quibrel::Step());
}

extern "C" void InitRan3(int32_t count) {
  quibrel::gRan3Seed = -1;
  // The count is taken as a 64-bit total, so 2^31 - 1 draws end without a
  // counter overflow; they are made in runs rather than one call each.
  quibrel::DrawValues(nullptr, count);
}
