// The generator: Knuth's subtractive generator (lags 55 and 24) in the
// floating-point form of Numerical Recipes' ran3, held as a plain value with
// a seeding routine and one step. The library keeps one instance behind Ran3,
// InitRan3 and Melange (Ran3.cpp); anything that wants streams of its own,
// one per thread say, keeps its own Ran3State and draws from it.
#ifndef QUIBREL_CALC_GENERATOR_H
#define QUIBREL_CALC_GENERATOR_H

#include <cstdint>

namespace quibrel {

// Every table value is a whole number in 0..kModulus: kModulus itself occurs
// (see Seed). Whole numbers below 2^24 are exact in single precision, and so
// is the difference of two of them and that difference plus kModulus, so
// single-precision arithmetic gives exactly the integers of the published
// algorithm: nothing in a step rounds.
inline constexpr float kModulus = 4000000.0f;
inline constexpr uint32_t kMaxTableValue = 4000000;
static_assert(kMaxTableValue == kModulus && kMaxTableValue < (uint32_t{1} << 24),
              "table values must be exact in single precision");

// Zero-filled it is the never-seeded state, in which every draw gives 0:
// 0 - 0 is 0, wherever the positions stand.
struct Ran3State {
  float table[56];  // positions 1..55; 0 is unused, so positions read as published
  int32_t next;     // the position the last draw replaced (0 after seeding)
  int32_t lag;      // the position it was combined with: 31 ahead of next, modulo 55
};

// Fills the table from a negative seed and sets the positions for the first
// draw. The same seed always gives the same stream.
void Seed(Ran3State &g, int32_t seed);

// The recurrence: the new table value from the one it replaces (a) and the
// one 24 draws back (b), a - b modulo kModulus. Exact, as said above. T is
// float, or a GCC vector of floats, lane by lane.
template <typename T>
inline T Subtract(T a, T b) {
  const T d = a - b;
  return d < 0 ? d + kModulus : d;
}

// One draw: advances both positions (55 wraps to 1) and replaces the table
// value at the new next position. Returns the new value.
inline float Step(Ran3State &g) {
  if (++g.next == 56) g.next = 1;
  if (++g.lag == 56) g.lag = 1;
  return g.table[g.next] = Subtract(g.table[g.next], g.table[g.lag]);
}

// n draws, exactly as n calls of Step, but several at a time; each draw's
// table value is stored in values[i] as an integer. values may be null when
// only the advance matters.
void Draw(Ran3State &g, uint32_t *values, int64_t n);

// How Draw goes about it (Ran3.cpp). Fewer than kDrawRowFrom draws with
// their values kept are made in place in the table, in runs up to where a
// position wraps (up to kShortLag steps are independent); more, on the last
// kHistory values laid out as a row, kDrawChunk draws at a time.
inline constexpr int32_t kHistory = 55;   // the long lag: the table's length
inline constexpr int32_t kShortLag = 24;  // the short lag: a draw combines the values 55 and 24 back
// Chunks keep the row within one page of stack.
inline constexpr int32_t kDrawChunk = 768;
// Below this many draws, laying the table out as a row and back costs more
// than it saves: in place is faster (2026-12-16, this machine: 28 against
// 34 ns for 20 draws in a loop, more inside a test; 70 against 45 for 64).
inline constexpr int64_t kDrawRowFrom = 48;

// The deviate of a table value: the value times 2.5e-7 = 1 / kModulus in
// double, rounded to single. A single-precision scale would round some
// deviates differently (59 gives 0x377776C5, not 0x377776C4). Distinct table
// values give distinct deviates, in the same order (KeySortTest checks all
// 4000001), so table values can stand in for keys.
inline float Deviate(float value) { return static_cast<float>(static_cast<double>(value) * 2.5e-7); }

// The library's generator, drawn through its seed variable (that of
// InitRan3, which sets it to -1): a negative seed variable reseeds the table
// first and is set to 1. Process-wide, zero at load, unguarded: calls that
// draw never overlap. Stores n table values in values (which may be null).
void DrawShared(uint32_t *values, int64_t n);

}  // namespace quibrel

#endif
