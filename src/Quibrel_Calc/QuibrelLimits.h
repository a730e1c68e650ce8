// Range checks shared by the routines (one place decides what counts as a
// breach of the index limit, so every routine answers it the same way), and
// the clearing and copying helpers they use.
#ifndef QUIBREL_CALC_QUIBREL_LIMITS_H
#define QUIBREL_CALC_QUIBREL_LIMITS_H

#include <cstdint>
#include <cstring>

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

// Clearing and copying. On Windows they are plain loops (vectorised by the
// compiler, and built so that they stay loops): the DLL's routines call
// nothing but the process-heap and error-code functions of KERNEL32, so a
// host or an emulator needs to provide no C runtime for them. Elsewhere the
// C library's versions are faster.
template <typename T>
inline void ZeroFill(T *p, int64_t n) {
#if defined(_WIN32)
  for (int64_t i = 0; i < n; ++i) p[i] = T{};
#else
  std::memset(p, 0, sizeof(T) * static_cast<size_t>(n));
#endif
}

// Byte for byte, so a signalling NaN's payload travels unchanged.
inline void CopyBytes(void *to, const void *from, int64_t n) {
#if defined(_WIN32)
  auto *d = static_cast<unsigned char *>(to);
  const auto *s = static_cast<const unsigned char *>(from);
  for (int64_t i = 0; i < n; ++i) d[i] = s[i];
#else
  std::memcpy(to, from, static_cast<size_t>(n));
#endif
}

}  // namespace quibrel

#endif
