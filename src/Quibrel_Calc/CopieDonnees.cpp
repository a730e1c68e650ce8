// The pooled sample: both groups copied, bit for bit, into one new block.
#include "QuibrelLimits.h"
#include "Quibrel1.h"

extern "C" double *CopieDonnees(Serie donnees1, Serie donnees2, int32_t n1, int32_t n2) {
  if (n1 < 0 || n2 < 0 || int64_t{n1} + n2 > quibrel::kMaxEntries ||
      (n1 > 0 && donnees1 == nullptr) || (n2 > 0 && donnees2 == nullptr))
    return nullptr;
  auto *block = static_cast<double *>(NewPtrClear((n1 + n2) * static_cast<int32_t>(sizeof(double))));
  if (block == nullptr) return nullptr;
  // Bytes, not doubles: nothing may pass through a floating-point register
  // that could quieten a signalling NaN.
  if (n1 > 0) quibrel::CopyBytes(block, donnees1, sizeof(double) * n1);
  if (n2 > 0) quibrel::CopyBytes(block + n1, donnees2, sizeof(double) * n2);
  return block;
}
