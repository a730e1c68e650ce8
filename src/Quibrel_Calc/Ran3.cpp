// Knuth's subtractive generator (lags 55 and 24, modulus 4000000), kept in
// single precision. Every table value and working value is a whole number,
// and once the starting value is reduced they all lie within 0..4000000 <
// 2^24, so single-precision subtraction and addition on them are exact; only
// the starting sum and the final scaling round.
#include <cmath>
#include <cstdlib>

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

// One step of the recurrence; returns the new table value.
inline float Step() {
  if (++glinext == 56) glinext = 1;
  if (++glinextp == 56) glinextp = 1;
  float v = glma[glinext] - glma[glinextp];
  if (v < 0) v = static_cast<float>(v + kRan3Modulus);
  glma[glinext] = v;
  return v;
}

// The scale is a double: a single-precision 2.5e-7 would round some
// deviates differently (59 gives 0x377776C5, not 0x377776C4).
inline float Deviate(float value) { return static_cast<float>(static_cast<double>(value) * kRan3Scale); }

}  // namespace

void DrawKeys(double *keys, uint32_t *values, int32_t n) {
  if (n <= 0) return;
  if (gRan3Seed < 0) Rebuild(&gRan3Seed);
  for (int32_t i = 0; i < n; ++i) {
    const float v = Step();
    keys[i] = Deviate(v);
    if (values != nullptr) values[i] = static_cast<uint32_t>(v);
  }
}

}  // namespace quibrel

extern "C" float Ran3(int32_t *seed) {
  if (seed != nullptr && *seed < 0) quibrel::Rebuild(seed);
  return quibrel::Deviate(quibrel::Step());
}

extern "C" void InitRan3(int32_t count) {
  quibrel::gRan3Seed = -1;
  // Counting up to count (not count + 1) keeps the counter below 2^31 - 1.
  for (int32_t i = 0; i < count; ++i) Ran3(&quibrel::gRan3Seed);
}
