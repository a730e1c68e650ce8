// The large-sample engine's draws, one resample at a time (the rule is
// stated at the top of LargeEngine.cpp).
#ifndef QUIBREL_ENGINE_LARGE_ENGINE_H
#define QUIBREL_ENGINE_LARGE_ENGINE_H

#include <Random123/philox.h>

#include <cstdint>
#include <utility>

namespace quibrel::engine::detail {

// The 32-bit words of one resample of one stream: Philox4x32-10 keyed by
// the stream, counter (resample low, resample high, block low, block high),
// each block's four output words used in order.
class PhiloxWords {
 public:
  PhiloxWords(int64_t stream, int64_t resample)
      : key_{{static_cast<uint32_t>(stream), static_cast<uint32_t>(static_cast<uint64_t>(stream) >> 32)}},
        counter_{
            {static_cast<uint32_t>(resample), static_cast<uint32_t>(static_cast<uint64_t>(resample) >> 32), 0, 0}} {}
  uint32_t Next() {
    if (used_ == 4) {
      block_ = r123::Philox4x32()(counter_, key_);
      if (++counter_.v[2] == 0) ++counter_.v[3];
      used_ = 0;
    }
    return block_.v[used_++];
  }
  // Uniform in 0 .. bound - 1 (bound >= 1): Lemire's multiply, rejecting
  // the low products that would favour some results.
  uint32_t Below(uint32_t bound) {
    uint64_t m = uint64_t{Next()} * bound;
    if (static_cast<uint32_t>(m) < bound) {
      const uint32_t threshold = (0u - bound) % bound;  // 2^32 mod bound
      while (static_cast<uint32_t>(m) < threshold) m = uint64_t{Next()} * bound;
    }
    return static_cast<uint32_t>(m >> 32);
  }

 private:
  r123::Philox4x32::key_type key_;
  r123::Philox4x32::ctr_type counter_;
  r123::Philox4x32::ctr_type block_{};
  int used_ = 4;
};

// The exchanges are scattered over large samples: the memory each touches is
// fetched this many steps ahead (the draws are made first), so that they do
// not each wait for memory in turn.
inline constexpr int32_t kAhead = 16;

// The first `chosen` steps of a Fisher-Yates shuffle of items (positions,
// or the values themselves): step i exchanges items[i] and
// items[i + Below(n - i)], which is also written to swapped[i]. items[0 ..
// chosen) is then a uniform random subset in random order.
template <typename Item>
void ChooseSubset(PhiloxWords &words, Item *items, int32_t n, int32_t chosen, int32_t *swapped) {
  for (int32_t i = 0; i < chosen; ++i) swapped[i] = i + static_cast<int32_t>(words.Below(static_cast<uint32_t>(n - i)));
  for (int32_t i = 0; i < chosen; ++i) {
    if (i + kAhead < chosen) __builtin_prefetch(items + swapped[i + kAhead], 1);
    std::swap(items[i], items[swapped[i]]);
  }
}

// Undoes ChooseSubset, leaving items as they were.
template <typename Item>
void RestoreSubset(Item *items, int32_t chosen, const int32_t *swapped) {
  for (int32_t i = chosen - 1; i >= 0; --i) {
    if (i >= kAhead) __builtin_prefetch(items + swapped[i - kAhead], 1);
    std::swap(items[i], items[swapped[i]]);
  }
}
// A uniform permutation of 0 .. n - 1 written afresh (inside-out
// Fisher-Yates): for i = 1 .. n - 1, j = Below(i + 1), order[i] = order[j],
// order[j] = i.
void ShuffleAll(PhiloxWords &words, int32_t *order, int32_t n);
// Sign i is negative when bit i % 32 of word i / 32 is set: words land in
// the 64-bit words two at a time, the earlier one in the low half.
void DrawSigns(PhiloxWords &words, uint64_t *negative, int64_t n);

}  // namespace quibrel::engine::detail

#endif
