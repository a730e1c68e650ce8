// Test helpers. Bit patterns for exact comparison: NaN payloads, -0.0 and every last
// rounding count, so results are compared as integers.
#ifndef QUIBREL_TESTS_BITS_H
#define QUIBREL_TESTS_BITS_H

#include <bit>
#include <cstdint>

inline uint64_t Bits(double x) { return std::bit_cast<uint64_t>(x); }
inline uint32_t Bits(float x) { return std::bit_cast<uint32_t>(x); }

// One StatistiqueTest call for a table of cases.
struct StatisticCall {
  const char *name;
  double *d1, *d2;
  int32_t *perm;
  int32_t n1, n2, testT;
};

#endif
