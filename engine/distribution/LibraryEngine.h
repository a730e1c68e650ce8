// The library engine's shuffle on several threads, with the permutations of
// the plain loop (InitRan3, then Melange per resample) bit for bit.
//
// After a Melange call the permutation is the one before reordered by an
// order that depends only on that call's keys (ties settled by position).
// So the keys of a batch of resamples are drawn on one thread from one
// generator, advanced exactly as Melange advances the library's; each
// resample's order is sorted from its keys on any thread, with a sort
// scratch of its own; the orders are then composed in sequence, one gather
// each, and the statistics evaluated on any thread.
#ifndef QUIBREL_ENGINE_LIBRARY_ENGINE_H
#define QUIBREL_ENGINE_LIBRARY_ENGINE_H

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "Parallel.h"
#include "Tally.h"
#include "Generator.h"
#include "KeySort.h"

namespace quibrel::engine::detail {

// The generator as InitRan3(stream) leaves the library's, before the first
// Melange or Ran3 call: a run's own, so that runs on other threads neither
// disturb it nor are disturbed.
quibrel::Ran3State LibraryGenerator(int64_t stream);

// The generator `draws` draws on: the state quibrel::Draw(g, nullptr,
// draws) leaves, in time logarithmic in draws. Modulo kModulus each table
// value is the one 55 draws back minus the one 24 back, a linear recurrence
// with characteristic polynomial t^55 + t^31 - 1, so the value `draws` on
// is a fixed combination of the last 55, its coefficients t^draws modulo
// that polynomial. A value kModulus itself (congruent to 0) arises only
// from a kModulus 55 draws back less a 0 24 back, so once the table holds
// none, none comes again and the residues are the values: while it holds
// one, the generator steps (after seeding, or a step that makes one, a run
// of about 55 draws but for odds of 2.5e-7 a step).
void Advance(quibrel::Ran3State &g, int64_t draws);
// Where Advance jumps rather than steps: 2^16 draws stepped took 25 us,
// jumped 65 us; 2^20, 516 against 81 us; 2^40 jumped, 163 us
// (quibrel_engine_bench --benchmark_filter=GeneratorAdvance, 2026-12-17).
inline constexpr int64_t kJumpFrom = int64_t{1} << 18;
// The jump alone, whatever the count (Advance steps below a count where
// stepping is cheaper): what Advance's test checks against stepping.
void JumpAhead(quibrel::Ran3State &g, int64_t draws);

// Sign flips from one table value a difference, as Ran3 gives the deviates:
// bit i of negative set when deviate i is below 1/2.
void SignsFromValues(const uint32_t *values, int32_t n, uint64_t *negative);

// One Melange call's shuffle of permutation from the table values of its
// keys in s.drawn: its entries as the call leaves them. moved: n entries of
// scratch.
void ComposeNext(quibrel::SortScratch &s, int32_t n, std::vector<int32_t> &permutation, std::vector<int32_t> &moved);

// Memory for a part's kept permutations (hundreds of MB): not zeroed, as
// every entry is written before it is read, and on huge pages where the
// system gives them for the asking (a page fault each 2 MiB rather than each
// 4 KiB: 200 MB in 4 KiB pages cost a rank 0.17 s of faults, 2026-12-17).
template <typename T>
struct KeptAllocator {
  using value_type = T;
  static constexpr std::size_t kHugePage = std::size_t{1} << 21;
  KeptAllocator() = default;
  template <typename U>
  KeptAllocator(const KeptAllocator<U> &) {}
  T *allocate(std::size_t n) {
    std::size_t bytes = n * sizeof(T);
    void *p = nullptr;
    if (bytes >= kHugePage) {
      bytes = (bytes + kHugePage - 1) / kHugePage * kHugePage;
      p = std::aligned_alloc(kHugePage, bytes);
#if defined(__linux__)
      if (p != nullptr) madvise(p, bytes, MADV_HUGEPAGE);  // a hint: plain pages if refused
#endif
    } else {
      p = std::malloc(bytes == 0 ? 1 : bytes);
    }
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T *>(p);
  }
  void deallocate(T *p, std::size_t) { std::free(p); }
  // Default-initialised (for T = uint16_t: left as it is) unless given a value.
  template <typename U>
  void construct(U *p) {
    ::new (static_cast<void *>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U *p, Args &&...args) {
    ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  bool operator==(const KeptAllocator<U> &) const {
    return true;
  }
};

// Where a run of the library engine starts: the resamples it evaluates, the
// generator before their first draw and the permutation before their first
// shuffle (empty: the identity).
struct LibraryStart {
  int64_t first = 0, count = 0;
  quibrel::Ran3State generator{};
  std::vector<int32_t> permutation;
  // Kept by a part that composed its own range (StartOfPart's keep): each
  // resample's permutation from the start of its piece of the range, n a
  // resample, and the permutation before each piece (piece q: resamples
  // pieceFirsts[q] .. pieceFirsts[q + 1] of the part). The run then gathers
  // and evaluates, and sorts nothing again.
  std::vector<uint16_t, KeptAllocator<uint16_t>> kept;  // positions below kLibraryMaxValues: half the memory of int32
  std::vector<int64_t> pieceFirsts;
  std::vector<std::vector<int32_t>> pieceStarts;
};

// The start of this process's part of a run (see Partition), or of the
// whole run without one. The generator jumps past the earlier parts'
// draws (Advance). Each
// shuffle reorders the permutation before it by an order of its own keys
// alone, so the permutation after a range of shuffles is the composition
// of each range's own, taken from the identity: every part but the last
// composes its own range first (its keys drawn and sorted on its threads),
// the parts share them, and each starts from the composition of those
// before it. shuffles: false for sign flips, which need no permutation;
// keep: keep what the composing computed (see LibraryStart::kept), within
// a memory budget (the last part then composes too); without,
// the run draws and sorts the keys once more. Collective over the parts. range: this part's resamples (the whole run's
// without a partition).
LibraryStart StartOfPart(int32_t n, int64_t stream, ItemRange range, bool shuffles, bool keep, int threads,
                         Partition *partition, const Progress *progress);

// The library's shuffle of n positions cut into its three steps.
class LibraryShuffle {
 public:
  // The generator as InitRan3(stream) leaves the library's, before the first
  // Melange call; the permutation the identity.
  LibraryShuffle(int32_t n, int64_t stream);
  // The generator and permutation at `start`.
  LibraryShuffle(int32_t n, const LibraryStart &start);
  int32_t n() const { return n_; }

  // The table values of the keys of the next `count` shuffles, n a shuffle,
  // as that many Melange calls draw them.
  void Draw(uint32_t *values, int64_t count) { quibrel::Draw(generator_, values, count * n_); }

  // Working memory of Order, one per thread.
  using Scratch = quibrel::SortScratch;
  // order[i]: the position whose entry one shuffle with these keys moves to i.
  static void Order(Scratch &s, int32_t n, const uint32_t *values, int32_t *order);

  // Turns `count` consecutive orders (n entries each, in shuffle order) into
  // the permutations after each shuffle, in place; shuffles are composed in
  // sequence, so calls come in shuffle order.
  void Compose(int32_t *orders, int64_t count);

 private:
  int32_t n_;
  quibrel::Ran3State generator_{};
  std::vector<int32_t> current_;  // the permutation after the last shuffle composed
};

// RunLibraryEngine on `threads` threads (2 or more), for n >= 1 values: the
// keyed shuffle in steps, or sign flips from the same draws, from start.
void RunLibraryShuffles(const Sample &sample, const RunSettings &settings, const LibraryStart &start, Tally &tally,
                        int threads);

}  // namespace quibrel::engine::detail

#endif
