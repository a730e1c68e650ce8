// The shuffle's sort: the result of the Shell sort with halving gaps over
// the keys of n positions, computed without its element-by-element exchanges.
#ifndef QUIBREL_CALC_KEY_SORT_H
#define QUIBREL_CALC_KEY_SORT_H

#include <cstdint>

namespace quibrel {

// Passes of the Shell sort over n entries: trunc(ln(n) * 1.442695022 + 1e-5),
// which for 2 <= n <= 2001 is floor(log2(n)); 0 for n <= 1.
int32_t ShellPasses(int32_t n);

// Given the generator's table values of the n keys (1 <= n <= 2001), leaves
// in keys the sorted deviates and rearranges perm exactly as the Shell sort
// of the deviates would, including where it leaves entries with equal keys.
// perm is written only if some entry moves.
void ShellSortByValues(int32_t n, const uint32_t *values, double *keys, int32_t *perm);

}  // namespace quibrel

#endif
