// The one matrix product a screen needs, through the system's BLAS (dgemm).
// Whatever order BLAS sums in, each entry is within n rounding units of the
// sum of magnitudes of its terms: callers that need the exact-arithmetic
// answer recompute the few entries that close to a threshold.
#ifndef QUIBREL_ENGINE_BLAS_H
#define QUIBREL_ENGINE_BLAS_H

#include <cstdint>

namespace quibrel::engine::detail {

// c (m x n, column-major, columns ldc apart; 0: m) = a^T b, where a is
// k x m and b is k x n, both column-major: entry (i, j) is the dot product
// of column i of a with column j of b.
// Safe to call from any number of threads (the calls take turns).
void TransposedProduct(int64_t m, int64_t n, int64_t k, const double *a, const double *b, double *c, int64_t ldc = 0);

}  // namespace quibrel::engine::detail

#endif
