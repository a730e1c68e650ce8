#include "LibraryEngine.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <memory>
#include <numeric>
#include <optional>

#include "Parallel.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quibrel::engine::detail {

quibrel::Ran3State LibraryGenerator(int64_t stream) {
  // InitRan3(count) sets the library's seed variable to -1 and, for a
  // positive count, reseeds at once and advances that many draws; with none,
  // the first draw reseeds. Either way: seed -1, then the count.
  quibrel::Ran3State generator{};
  quibrel::Seed(generator, -1);
  const auto count = static_cast<int32_t>(stream);  // as InitRan3 takes it
  if (count > 0) quibrel::Draw(generator, nullptr, count);
  return generator;
}

namespace {

// The generator's recurrence on residues modulo kModulus, as polynomials in
// the shift t modulo t^55 + t^31 - 1 (t^55 = 1 - t^31: the value 55 draws
// on is the one now less the one 31 on). Coefficients below kModulus.
constexpr int32_t kLong = quibrel::kHistory;
constexpr int32_t kShort = quibrel::kHistory - quibrel::kShortLag;  // 31
constexpr uint64_t kResidues = quibrel::kMaxTableValue;
using Shift = std::array<uint64_t, kLong>;

// a b, reduced. A product is below 2^44 and a sum of 55 below 2^50.
Shift Times(const Shift &a, const Shift &b) {
  std::array<uint64_t, 2 * kLong - 1> p{};
  for (int32_t i = 0; i < kLong; ++i)
    if (a[i] != 0)
      for (int32_t j = 0; j < kLong; ++j) p[i + j] += a[i] * b[j];
  for (uint64_t &c : p) c %= kResidues;
  // From the top: t^d = t^(d - 55) - t^(d - 24), and d - 24 may need it again.
  for (int32_t d = 2 * kLong - 2; d >= kLong; --d) {
    const uint64_t c = p[d];
    p[d - kLong] = (p[d - kLong] + c) % kResidues;
    p[d - kLong + kShort] = (p[d - kLong + kShort] + kResidues - c) % kResidues;
  }
  Shift out;
  std::copy_n(p.begin(), kLong, out.begin());
  return out;
}

// a t, reduced.
void TimesShift(Shift &a) {
  const uint64_t top = a[kLong - 1];
  for (int32_t j = kLong - 1; j > 0; --j) a[j] = a[j - 1];
  a[0] = top;
  a[kShort] = (a[kShort] + kResidues - top) % kResidues;
}

// The table's position of the j-th oldest of the last 55 values (as Draw
// lays them out: the oldest just after `next`, which is 0 after seeding).
int32_t PositionOf(int32_t next, int32_t j) { return (next + j) % kLong + 1; }

bool HoldsModulus(const quibrel::Ran3State &g) {
  return std::find(g.table + 1, g.table + kLong + 1, quibrel::kModulus) != g.table + kLong + 1;
}

}  // namespace

void JumpAhead(quibrel::Ran3State &g, int64_t draws) {
  // A table value kModulus stands for residue 0 but is no residue: step
  // until the last 55 values hold none (see Advance).
  while (draws > 0 && HoldsModulus(g)) {
    const int64_t step = std::min<int64_t>(draws, kLong);
    quibrel::Draw(g, nullptr, step);
    draws -= step;
  }
  if (draws <= 0) return;
  Shift row;  // the last 55 values, oldest first
  for (int32_t j = 0; j < kLong; ++j) row[j] = static_cast<uint64_t>(g.table[PositionOf(g.next, j)]);
  // t^draws, from the top bit down.
  Shift power{};
  power[0] = 1;
  for (int bit = 62; bit >= 0; --bit) {
    power = Times(power, power);
    if ((draws >> bit) & 1) TimesShift(power);
  }
  // The new last 55: the values draws, draws + 1, ... draws + 54 on from the
  // oldest, each its power of t applied to the row.
  Shift later;
  for (int32_t i = 0; i < kLong; ++i) {
    uint64_t sum = 0;
    for (int32_t j = 0; j < kLong; ++j) sum += power[j] * row[j];
    later[i] = sum % kResidues;
    TimesShift(power);
  }
  g.next = static_cast<int32_t>((g.next + draws - 1) % kLong) + 1;
  g.lag = (g.next + kShort - 1) % kLong + 1;  // 31 ahead, as Draw leaves it
  for (int32_t j = 0; j < kLong; ++j) g.table[PositionOf(g.next, j)] = static_cast<float>(later[j]);
}

void Advance(quibrel::Ran3State &g, int64_t draws) {
  if (draws < kJumpFrom) return quibrel::Draw(g, nullptr, draws);
  JumpAhead(g, draws);
}

void SignsFromValues(const uint32_t *values, int32_t n, uint64_t *negative) {
  std::fill_n(negative, (n + 63) / 64, uint64_t{0});
  for (int32_t i = 0; i < n; ++i)
    if (quibrel::Deviate(static_cast<float>(static_cast<int32_t>(values[i]))) < 0.5f)
      negative[i >> 6] |= uint64_t{1} << (i & 63);
}

namespace {

// Entries of the permutations a part of a split run keeps at most (2 bytes
// each: 256 MiB); beyond, its run draws and sorts its keys once more. Only
// the time changes, not the answer.
constexpr int64_t kKeptPermutationEntries = int64_t{1} << 27;

}  // namespace

void ComposeNext(quibrel::SortScratch &s, int32_t n, std::vector<int32_t> &permutation, std::vector<int32_t> &moved) {
  // The shuffle's order alone, then one gather: what Melange's sort does to
  // the permutation, without its keys (which no one reads here) or carrying
  // the entries through the sort's passes.
  quibrel::OrderByValues(s, n, s.drawn);
  for (int32_t i = 0; i < n; ++i) moved[i] = permutation[s.from[i]];
  permutation.swap(moved);
}

namespace {

LibraryStart StartOfStream(int64_t stream) {
  LibraryStart start;
  start.generator = LibraryGenerator(stream);
  return start;
}

}  // namespace

LibraryShuffle::LibraryShuffle(int32_t n, int64_t stream) : LibraryShuffle(n, StartOfStream(stream)) {}

LibraryShuffle::LibraryShuffle(int32_t n, const LibraryStart &start)
    : n_(n), generator_(start.generator), current_(start.permutation) {
  if (current_.empty()) {
    current_.resize(static_cast<std::size_t>(n));
    std::iota(current_.begin(), current_.end(), 0);
  }
}

LibraryStart StartOfPart(int32_t n, int64_t stream, ItemRange range, bool shuffles, bool keep, int threads,
                         Partition *partition, const Progress *progress) {
  LibraryStart start;
  start.first = range.first;
  start.count = range.count;
  start.generator = LibraryGenerator(stream);
  if (partition == nullptr || partition->Parts() == 1) return start;
  Advance(start.generator, start.first * n);
  if (!shuffles) return start;
  // This part's own composition, in pieces a thread each (each piece's
  // generator advanced past the pieces before it), then composed in order.
  std::vector<int32_t> own(static_cast<std::size_t>(n));
  std::iota(own.begin(), own.end(), 0);
  // The last part's composition serves no one, but a part that keeps its
  // permutations composes all the same: every part then sorts its keys once,
  // all at the same time, rather than the last sorting its own after the rest.
  keep = keep && range.count * n <= kKeptPermutationEntries;
  const bool composes = keep || partition->Part() + 1 < partition->Parts();
  const int pieces = static_cast<int>(std::clamp<int64_t>(threads, 1, std::max<int64_t>(range.count, 1)));
  std::vector<std::vector<int32_t>> composed(static_cast<std::size_t>(pieces), own);
  static_assert(kLibraryMaxValues <= 65536, "kept positions are 16-bit");
  if (keep) start.kept.resize(static_cast<std::size_t>(range.count * n));
  if (composes) {
    WorkShare share(progress, range.count, 256);
    ParallelFor(pieces, pieces, share, [&](int64_t piece, int, Ticker &ticker) {
      const int64_t begin = range.count * piece / pieces, end = range.count * (piece + 1) / pieces;
      quibrel::Ran3State generator = start.generator;
      Advance(generator, begin * n);
      const auto scratch = std::make_unique_for_overwrite<quibrel::SortScratch>();
      std::vector<int32_t> &order = composed[static_cast<std::size_t>(piece)];
      std::vector<int32_t> moved(order.size());
      for (int64_t r = begin; r < end; ++r) {
        quibrel::Draw(generator, scratch->drawn, n);
        ComposeNext(*scratch, n, order, moved);
        if (keep)
          std::transform(order.begin(), order.end(), start.kept.begin() + r * n,
                         [](int32_t i) { return static_cast<uint16_t>(i); });
        if (!ticker.Step()) return;
      }
    });
    std::vector<int32_t> next(own.size());
    for (const auto &piece : composed) {
      for (int32_t i = 0; i < n; ++i) next[i] = own[piece[i]];
      own.swap(next);
    }
  }
  // The permutation after the parts before this one: after part q, the
  // one before it reordered by q's composition.
  const std::vector<int32_t> all = partition->AllGather(own);
  start.permutation.resize(static_cast<std::size_t>(n));
  std::iota(start.permutation.begin(), start.permutation.end(), 0);
  std::vector<int32_t> next(own.size());
  for (int q = 0; q < partition->Part(); ++q) {
    const int32_t *composition = all.data() + static_cast<std::ptrdiff_t>(q) * n;
    for (int32_t i = 0; i < n; ++i) next[i] = start.permutation[composition[i]];
    start.permutation.swap(next);
  }
  if (keep) {
    start.pieceStarts.push_back(start.permutation);
    for (int q = 0; q < pieces; ++q) {
      start.pieceFirsts.push_back(range.count * q / pieces);
      if (q + 1 == pieces) break;
      const std::vector<int32_t> &before = start.pieceStarts.back();
      for (int32_t i = 0; i < n; ++i) next[i] = before[composed[static_cast<std::size_t>(q)][i]];
      start.pieceStarts.push_back(next);
    }
    start.pieceFirsts.push_back(range.count);
  }
  return start;
}

void LibraryShuffle::Order(Scratch &s, int32_t n, const uint32_t *values, int32_t *order) {
  quibrel::OrderByValues(s, n, values);
  std::memcpy(order, s.from, sizeof(int32_t) * static_cast<std::size_t>(n));
}

void LibraryShuffle::Compose(int32_t *orders, int64_t count) {
  if (count <= 0) return;
  const int32_t *before = current_.data();
  for (int64_t r = 0; r < count; ++r) {
    int32_t *row = orders + r * n_;
    for (int32_t i = 0; i < n_; ++i) row[i] = before[row[i]];
    before = row;
  }
  std::memcpy(current_.data(), before, sizeof(int32_t) * static_cast<std::size_t>(n_));
}

namespace {

// Keys a batch holds: few enough that a batch's values and orders stay in
// the cache between its steps (and that a short run touches little fresh
// memory: each first touch of a page is a fault, slow on a virtual
// machine), enough that each step is long next to the handing out of work.
// From 8192 to 65536 the time at N = 2001 on two threads was level within
// the machine's drift (2026-12-16: 9.4-9.8 us a resample in one run,
// 11.0-11.3 in another); a whole command of 10^4 resamples at N = 200 took
// about a millisecond less with 8192 than with 32768.
constexpr int64_t kBatchKeys = 8192;

// One batch of resamples in its way through draw, sort, compose, evaluate.
struct Slot {
  int64_t first = 0, count = 0, chunks = 0;
  int64_t sortNext = 0, sortDone = 0, evaluateNext = 0, evaluateDone = 0;
  // Written before they are read: left uninitialised, so that no pass over
  // them comes before the first draw.
  std::unique_ptr<uint32_t[]> values;  // the keys' table values, n a resample
  std::unique_ptr<int32_t[]> orders;   // each resample's order, then its permutation
  std::vector<std::optional<Tally>> parts;
};

enum class Step { kNone, kDraw, kSort, kCompose, kEvaluate };

// The lock is held only to hand out a step, a moment's work: a thread that
// finds it taken tries again a little before it sleeps in the kernel (each
// sleep and wake-up a system call, slow on a virtual machine).
void Acquire(std::unique_lock<std::mutex> &lock) {
  for (int attempt = 0; attempt < 256; ++attempt) {
    if (lock.try_lock()) return;
#if defined(__SSE2__)
    _mm_pause();
#endif
  }
  lock.lock();
}

}  // namespace

// The steps are handed out under one lock, the sequential ones (drawing,
// composing) first as they limit the pace; each thread, the calling one
// included, takes whichever step is ready. Batches go round a ring of
// slots: a slot is drawn into again once its batch has been merged.
void RunLibraryShuffles(const Sample &sample, const RunSettings &settings, const LibraryStart &start, Tally &tally,
                        int threads) {
  const auto n = static_cast<int32_t>(sample.n());
  const bool signs = sample.def->family == Family::kSignFlip;
  const bool shifts = tally.KeepsShifts();
  const int64_t n1 = sample.sizes[0];
  const int64_t resamples = start.count;
  const int64_t batchSize = std::clamp<int64_t>(kBatchKeys / n, 16, 1024);
  const int64_t batches = (resamples + batchSize - 1) / batchSize;
  const int64_t chunkSize = (batchSize + threads - 1) / threads;  // resamples a sort or evaluation step
  const int64_t ring = threads + 2;

  LibraryShuffle shuffle(n, start);
  std::vector<Slot> slots(static_cast<std::size_t>(ring));
  for (Slot &slot : slots) {
    slot.values = std::make_unique_for_overwrite<uint32_t[]>(static_cast<std::size_t>(batchSize * n));
    if (!signs) slot.orders = std::make_unique_for_overwrite<int32_t[]>(static_cast<std::size_t>(batchSize * n));
  }
  const auto slotOf = [&](int64_t batch) -> Slot & { return slots[static_cast<std::size_t>(batch % ring)]; };
  struct Own {
    std::unique_ptr<LibraryShuffle::Scratch> scratch;
    std::optional<SplitEvaluator> evaluate;
    std::vector<uint64_t> negative;
  };
  std::vector<Own> own(static_cast<std::size_t>(threads));

  tally.PrepareParts(resamples);
  WorkShare share(settings.progress, resamples);
  std::mutex mutex;
  std::condition_variable ready;
  int64_t drawn = 0, composed = 0, merged = 0;  // batches
  int waiting = 0;                              // threads asleep on `ready`
  bool drawing = false, composing = false;

  struct Task {
    Step step = Step::kNone;
    int64_t batch = 0, chunk = 0;
    std::optional<Tally> part;
  };
  // Under the lock: the next step ready, marked as taken.
  const auto take = [&]() -> Task {
    if (!composing && composed < drawn && slotOf(composed).sortDone == slotOf(composed).chunks) {
      composing = true;
      return {Step::kCompose, composed, 0, {}};
    }
    if (!drawing && drawn < batches && drawn - merged < ring) {
      drawing = true;
      Slot &slot = slotOf(drawn);
      slot.first = drawn * batchSize;
      slot.count = std::min(batchSize, resamples - slot.first);
      slot.chunks = (slot.count + chunkSize - 1) / chunkSize;
      slot.sortNext = slot.sortDone = slot.evaluateNext = slot.evaluateDone = 0;
      slot.parts.assign(static_cast<std::size_t>(slot.chunks), std::nullopt);
      return {Step::kDraw, drawn, 0, {}};
    }
    for (int64_t b = merged; b < composed; ++b) {
      Slot &slot = slotOf(b);
      if (slot.evaluateNext < slot.chunks) {
        const int64_t chunk = slot.evaluateNext++;
        return {Step::kEvaluate, b, chunk, tally.Part(slot.first + chunk * chunkSize)};
      }
    }
    for (int64_t b = composed; b < drawn; ++b) {
      Slot &slot = slotOf(b);
      if (slot.sortNext < slot.chunks) return {Step::kSort, b, slot.sortNext++, {}};
    }
    return {};
  };

  ParallelFor(threads, threads, share, [&](int64_t, int worker, Ticker &ticker) {
    Own &mine = own[static_cast<std::size_t>(worker)];
    std::unique_lock lock(mutex, std::defer_lock);
    Acquire(lock);
    bool reported = false;  // since this thread last waited
    while (!share.Stopped() && merged < batches) {
      Task task = take();
      if (task.step == Step::kNone) {
        if (worker == 0 && !reported) {  // progress from the calling thread only, also while it waits
          lock.unlock();
          const bool go = share.Report();
          Acquire(lock);
          if (!go) break;
          reported = true;
          continue;  // a step may have become ready meanwhile, its notice gone
        }
        ++waiting;
        ready.wait_for(lock, std::chrono::milliseconds(10));
        --waiting;
        reported = false;
        continue;
      }
      lock.unlock();
      Slot &slot = slotOf(task.batch);
      const int64_t begin = task.chunk * chunkSize, end = std::min(slot.count, begin + chunkSize);
      switch (task.step) {
        case Step::kDraw:
          shuffle.Draw(slot.values.get(), slot.count);
          break;
        case Step::kSort:
          if (!mine.scratch) mine.scratch = std::make_unique_for_overwrite<LibraryShuffle::Scratch>();
          for (int64_t r = begin; r < end; ++r)
            LibraryShuffle::Order(*mine.scratch, n, slot.values.get() + r * n, slot.orders.get() + r * n);
          break;
        case Step::kCompose:
          if (!signs) shuffle.Compose(slot.orders.get(), slot.count);
          break;
        case Step::kEvaluate: {
          Tally &part = *task.part;
          for (int64_t r = begin; r < end; ++r) {
            if (signs) {
              mine.negative.resize(static_cast<std::size_t>((n + 63) / 64));
              SignsFromValues(slot.values.get() + r * n, n, mine.negative.data());
              part.Add(EvaluateSigns(sample, mine.negative.data()), shifts ? Flipped(mine.negative.data(), n) : 0);
            } else {
              if (!mine.evaluate) mine.evaluate.emplace(sample, settings.splitStatistic);
              const int32_t *order = slot.orders.get() + r * n;
              part.Add((*mine.evaluate)(order), shifts ? KeptInGroup1(order, n1) : 0);
            }
            if (!ticker.Step()) break;
          }
          break;
        }
        case Step::kNone:
          break;
      }
      Acquire(lock);
      switch (task.step) {
        case Step::kDraw:
          drawing = false;
          // Signs need no order: their batch goes straight to evaluation.
          if (signs) slot.sortNext = slot.sortDone = slot.chunks;
          ++drawn;
          break;
        case Step::kSort:
          ++slot.sortDone;
          break;
        case Step::kCompose:
          composing = false;
          ++composed;
          break;
        case Step::kEvaluate:
          slot.parts[static_cast<std::size_t>(task.chunk)] = std::move(task.part);
          ++slot.evaluateDone;
          // Parts are merged in resample order, whichever thread finished them.
          while (merged < composed && slotOf(merged).evaluateDone == slotOf(merged).chunks) {
            for (auto &part : slotOf(merged).parts) tally.Merge(std::move(*part));
            ++merged;
          }
          break;
        case Step::kNone:
          break;
      }
      if (waiting > 0) ready.notify_all();  // a wake-up costs a system call: only for a thread asleep
    }
    lock.unlock();
    ready.notify_all();
  });
}

}  // namespace quibrel::engine::detail
