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

// Advances the generator through gRan3Seed by n draws (rebuilding first if
// the seed variable is negative), exactly as n calls of Ran3(&gRan3Seed)
// would, and stores each draw's table value — a whole number in 0..4000000
// — in values[i]. values may be null when only the advance matters.
void DrawValues(uint32_t *values, int64_t n);

// The deviate of a table value: the value times kRan3Scale (a double),
// rounded to single precision. Distinct table values give distinct
// deviates, in the same order, so table values can stand in for keys.
inline float Deviate(float value) { return static_cast<float>(static_cast<double>(value) * kRan3Scale); }

}  // namespace quibrel

#endif
