// The shuffle: a fresh random key per position, then a Shell sort of the keys
// that carries the permutation entries along.
#include "Generator.h"
#include "KeySort.h"
#include "QuibrelLimits.h"
#include "Quibrel1.h"

namespace {
quibrel::SortScratch gScratch;  // the library's one: calls that draw never overlap
}

extern "C" void Melange(double **cles, Permutation *permutation, int32_t n1, int32_t n2) {
  if (n1 < 0 || n2 < 0 || int64_t{n1} + n2 > quibrel::kMaxEntries) return;
  const int32_t n = n1 + n2;
  if (n <= 0) return;
  if (cles == nullptr || permutation == nullptr || *cles == nullptr || *permutation == nullptr) return;
  quibrel::DrawShared(gScratch.drawn, n);
  quibrel::ShellSortByValues(gScratch, n, gScratch.drawn, *cles, *permutation);
}
