// The shared subtractive generator's state and the block draw that the
// shuffle uses. Process-wide, zero at load, unguarded: draws must not overlap.
#ifndef QUIBREL_CALC_GENERATOR_H
#define QUIBREL_CALC_GENERATOR_H

#include <cstdint>

namespace quibrel {

inline constexpr double kRan3Base = 1618033.0;
inline constexpr double kRan3Modulus = 4000000.0;
inline constexpr double kRan3Scale = 2.5e-7;

// Positions 1..55 are the table; 0 is unused so positions read as specified.
extern float glma[56];
extern int32_t glinext;
extern int32_t glinextp;
extern int32_t gRan3Seed;

// Draws n deviates through gRan3Seed (rebuilding first if it is negative),
// exactly as n calls of Ran3(&gRan3Seed) would. keys[i] receives deviate i
// widened to double; values[i], when values is not null, the table value it
// came from (a whole number in 0..4000000, in the same order as the key).
void DrawKeys(double *keys, uint32_t *values, int32_t n);

}  // namespace quibrel

#endif
