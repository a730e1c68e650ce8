// Work split over threads with answers that do not depend on their number.
//
// A job is cut into chunks that are numbered in the order a single thread
// would run them. Chunks are handed out in that order to whichever thread is
// free; each chunk that tallies writes its own Tally (its statistics at its
// own offset), and the Tallies are merged in chunk order, so the result is
// bit for bit that of one thread. The calling thread works too, and it alone
// calls the progress callback; a cancellation, or an error in any thread,
// stops every thread at its next resample and is rethrown on the calling
// thread once all have joined.
#ifndef QUIBREL_ENGINE_PARALLEL_H
#define QUIBREL_ENGINE_PARALLEL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "Tally.h"

namespace quibrel::engine::detail {

// 0: every core the process may run on.
int ThreadCount(int requested);

// Calls the progress callback every so many steps; throws Cancelled when it
// asks to stop.
class ProgressTicker {
 public:
  ProgressTicker(const Progress *progress, int64_t total) : progress_(progress), total_(total) {}
  void Step(int64_t steps = 1) {
    done_ += steps;
    if (progress_ != nullptr && *progress_ && done_ >= next_) Report();
  }
  void Report();

 private:
  const Progress *progress_;
  int64_t total_, done_ = 0, next_ = 4096;
};

// What the threads of one run share: the progress count, the stop flag and
// the first error.
class WorkShare {
 public:
  // flush: resamples between looks at the shared state (see Ticker).
  WorkShare(const Progress *progress, int64_t total, int64_t flush = 256)
      : flush(flush), progress_(progress), total_(total) {}

  bool Stopped() const { return stop_.load(std::memory_order_relaxed); }
  void Fail(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = error;
    stop_.store(true, std::memory_order_relaxed);
  }
  void Add(int64_t done) { done_.fetch_add(done, std::memory_order_relaxed); }
  // Calling thread only: reports progress; false once the run must stop.
  bool Report();
  // After the threads joined: rethrows the first error, or Cancelled.
  void Rethrow() const {
    if (error_) std::rethrow_exception(error_);
    if (Stopped()) throw Cancelled();
  }

  const int64_t flush;
  std::mutex mutex_;
  std::condition_variable finished_;
  int running_ = 0;

 private:
  const Progress *progress_;
  int64_t total_, reported_ = 0;
  std::chrono::steady_clock::time_point lastReport_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> done_{0};
  std::atomic<bool> stop_{false};
  std::exception_ptr error_;
};

// Counts one worker's resamples, handing the count on every `flush` steps
// (1 where a resample takes long, so that a stop is seen at once); Step() is
// false once the run must stop.
class Ticker {
 public:
  Ticker(WorkShare &share, bool calling, int64_t flush) : share_(share), calling_(calling), flush_(flush) {}
  ~Ticker() { share_.Add(pending_); }
  Ticker(const Ticker &) = delete;
  Ticker &operator=(const Ticker &) = delete;
  bool Step(int64_t steps = 1) {
    pending_ += steps;
    if (pending_ < flush_) return true;
    share_.Add(pending_);
    pending_ = 0;
    return calling_ ? share_.Report() : !share_.Stopped();
  }

 private:
  WorkShare &share_;
  bool calling_;
  int64_t flush_, pending_ = 0;
};

// Runs job(chunk, worker, ticker) for chunks 0 .. chunks - 1 on up to
// `threads` threads (worker 0 is the calling thread); a job returns early
// when its ticker says stop. Throws what the run ended with.
template <typename Job>
void ParallelFor(int threads, int64_t chunks, WorkShare &share, Job &&job) {
  if (chunks <= 0) return;
  if (static_cast<int64_t>(threads) > chunks) threads = static_cast<int>(chunks);
  std::atomic<int64_t> next{0};
  auto work = [&](int worker) {
    try {
      Ticker ticker(share, worker == 0, share.flush);
      for (int64_t b; !share.Stopped() && (b = next.fetch_add(1, std::memory_order_relaxed)) < chunks;)
        job(b, worker, ticker);
    } catch (...) {
      share.Fail(std::current_exception());
    }
  };
  if (threads <= 1) {
    work(0);
  } else {
    std::vector<std::jthread> helpers;
    helpers.reserve(static_cast<std::size_t>(threads));
    share.running_ = 0;
    for (int w = 1; w < threads; ++w) {
      {
        std::lock_guard lock(share.mutex_);
        ++share.running_;
      }
      try {
        helpers.emplace_back([&, w] {
          work(w);
          std::lock_guard lock(share.mutex_);
          --share.running_;
          share.finished_.notify_all();
        });
      } catch (const std::system_error &) {  // no more threads to be had: those started do the work
        std::lock_guard lock(share.mutex_);
        --share.running_;
        break;
      }
    }
    work(0);
    // The helpers may still be busy: keep reporting until they are done.
    std::unique_lock lock(share.mutex_);
    while (!share.finished_.wait_for(lock, std::chrono::milliseconds(20), [&] { return share.running_ == 0; })) {
      lock.unlock();
      try {
        if (!share.Report()) share.Fail(nullptr);
      } catch (...) {
        share.Fail(std::current_exception());
      }
      lock.lock();
    }
  }
  share.Rethrow();
}

// Chunks of a tallied run: chunk b covers items firsts[b] .. firsts[b + 1]
// (resamples, splits or sign patterns, in the order one thread visits them).
// run(chunk, worker, tally, ticker) adds that chunk's items to the tally it
// is given. One thread adds straight to `tally`; more give each chunk its own
// part, merged in chunk order.
//
// A run split over processes (see Partition) cuts the same items into
// chunks for threads x parts workers, and each part runs its own share of
// the chunks, `range` (PartChunks); its tally holds its own items from
// entry 0 on.
struct ChunkRange {
  int64_t begin = 0, end = -1;  // end -1: every chunk
};

template <typename Run>
void RunTallied(int threads, std::span<const int64_t> firsts, WorkShare &share, Tally &tally, Run &&run,
                ChunkRange range = {}) {
  const int64_t begin = range.begin, end = range.end < 0 ? static_cast<int64_t>(firsts.size()) - 1 : range.end;
  const int64_t chunks = end - begin, base = firsts[begin];
  if (threads <= 1) {
    ParallelFor(1, chunks, share,
                [&](int64_t b, int worker, Ticker &ticker) { run(begin + b, worker, tally, ticker); });
    return;
  }
  tally.PrepareParts(firsts[end] - base);
  std::vector<std::optional<Tally>> parts(static_cast<std::size_t>(chunks));
  ParallelFor(threads, chunks, share, [&](int64_t b, int worker, Ticker &ticker) {
    Tally part = tally.Part(firsts[begin + b] - base);
    run(begin + b, worker, part, ticker);
    parts[b].emplace(std::move(part));
  });
  for (auto &part : parts) tally.Merge(std::move(*part));
}

// The workers a run's chunks are cut for: threads, times the parts of a
// run split over processes.
inline int Workers(int threads, const Partition *partition) {
  return partition != nullptr ? threads * partition->Parts() : threads;
}
// This part's share of chunks 0 .. chunks - 1 (all of them without a
// partition), and of count items.
ChunkRange PartChunks(int64_t chunks, const Partition *partition);
struct ItemRange {
  int64_t first = 0, count = 0;
};
ItemRange PartItems(int64_t count, const Partition *partition);

// Even chunks of count items, enough of them to keep threads busy.
std::vector<int64_t> EvenChunks(int64_t count, int threads, int64_t maxChunk);

}  // namespace quibrel::engine::detail

#endif
