// Range checks shared by the routines: one place decides what counts as a
// breach of the index limit, so every routine answers it the same way.
#ifndef QUIBREL_CALC_LIMITS_H
#define QUIBREL_CALC_LIMITS_H

#include <cstdint>

#include "Quibrel1.h"

namespace quibrel {

inline constexpr int64_t kMaxEntries = int64_t{kMaxIndex} + 1;

// True when positions first .. first + count - 1 all lie within 0..kMaxIndex
// (count >= 1). 64-bit so that no sum of 32-bit arguments can wrap.
inline bool StretchInRange(int64_t first, int64_t count) {
  return first >= 0 && first + count <= kMaxEntries;
}

// An element index read from a caller's Permutation.
inline bool IndexInRange(int32_t index) {
  return static_cast<uint32_t>(index) <= static_cast<uint32_t>(kMaxIndex);
}

// Only the low byte of a Boolean slot counts.
inline bool IsTrue(QuibrelBoolean slot) { return (slot & 0xFF) != 0; }

}  // namespace quibrel

#endif
