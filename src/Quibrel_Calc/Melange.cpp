// The shuffle: a fresh random key per position, then a Shell sort of the keys
// that carries the permutation entries along.
#include <cmath>

#include "Generator.h"
#include "Limits.h"
#include "Quibrel1.h"

namespace quibrel {
namespace {

constexpr double kLog2Factor = 1.442695022;
constexpr double kLog2Epsilon = 0.00001;

// Shell sort with halving gaps over positions 1..n (position p is index p-1).
// Equal keys are never exchanged, so where tied entries end up depends on
// the whole sequence of passes.
void TriShell(int32_t n, double *keys, int32_t *permutation) {
  if (n <= 1) return;
  const int32_t passes = static_cast<int32_t>(std::log(static_cast<double>(n)) * kLog2Factor + kLog2Epsilon);
  double *key = keys - 1;  // 1-based views
  int32_t *perm = permutation - 1;
  int32_t m = n;
  for (int32_t pass = 0; pass < passes; ++pass) {
    m /= 2;
    for (int32_t j = 1; j <= n - m; ++j) {
      for (int32_t i = j; i >= 1; i -= m) {
        const int32_t l = i + m;
        if (!(key[l] < key[i])) break;
        const double k = key[i];
        key[i] = key[l];
        key[l] = k;
        const int32_t p = perm[i];
        perm[i] = perm[l];
        perm[l] = p;
      }
    }
  }
}

}  // namespace
}  // namespace quibrel

extern "C" void Melange(double **cles, Permutation *permutation, int32_t n1, int32_t n2) {
  if (n1 < 0 || n2 < 0 || int64_t{n1} + n2 > quibrel::kMaxEntries) return;
  const int32_t n = n1 + n2;
  if (n <= 0) return;
  if (cles == nullptr || permutation == nullptr || *cles == nullptr || *permutation == nullptr) return;
  quibrel::DrawKeys(*cles, nullptr, n);
  quibrel::TriShell(n, *cles, *permutation);
}
