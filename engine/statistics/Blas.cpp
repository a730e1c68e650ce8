#include "Blas.h"

#include <algorithm>
#include <mutex>

// The Fortran interface every BLAS exports (arguments by reference).
extern "C" void dgemm_(const char *transa, const char *transb, const int *m, const int *n, const int *k,
                       const double *alpha, const double *a, const int *lda, const double *b, const int *ldb,
                       const double *beta, double *c, const int *ldc);

namespace quibrel::engine::detail {

namespace {
// Debian's single-threaded OpenBLAS keeps its work buffers in a table
// without a lock (it is not built with USE_LOCKING): two calls at once from
// different threads corrupt each other's products. Calls take turns here;
// the passes over their results run side by side.
std::mutex blasTurn;
}  // namespace

void TransposedProduct(int64_t m, int64_t n, int64_t k, const double *a, const double *b, double *c, int64_t ldc) {
  if (m <= 0 || n <= 0) return;
  if (ldc == 0) ldc = m;
  if (k <= 0) {
    for (int64_t j = 0; j < n; ++j) std::fill(c + j * ldc, c + j * ldc + m, 0.0);
    return;
  }
  // BLAS counts in int: the screen keeps variables, subjects and block
  // sizes below 2^31.
  const double one = 1, zero = 0;
  const int rows = static_cast<int>(k), cols = static_cast<int>(n), first = static_cast<int>(m),
            stride = static_cast<int>(ldc);
  const std::lock_guard<std::mutex> turn(blasTurn);
  dgemm_("T", "N", &first, &cols, &rows, &one, a, &rows, b, &rows, &zero, c, &stride);
}

}  // namespace quibrel::engine::detail
