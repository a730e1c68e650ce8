/*
 * Decides how many threads run, how work is cut into chunks, and when progress is reported.
 * EvenChunks sets the boundaries and PartChunks gives one process a contiguous share of them.
 * WorkShare::Report turns a callback's refusal into the stop flag workers poll, while
 * ProgressTicker throws instead.
 */
#include "Parallel.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace quibrel::engine::detail {

int ThreadCount(int requested) {
  if (requested > 0) return requested;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  // hardware_concurrency may return 0 when unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

bool WorkShare::Report() {
  if (Stopped()) return false;
  if (progress_ == nullptr || !*progress_) return true;
  const int64_t done = done_.load(std::memory_order_relaxed);
  const auto now = std::chrono::steady_clock::now();
  // Waits for 4096 more steps or 100 ms, whichever comes first.
  if (done < reported_ + 4096 && now - lastReport_ < std::chrono::milliseconds(100)) return true;
  reported_ = done;
  lastReport_ = now;
  if ((*progress_)(std::min(done, total_), total_)) return true;
  stop_.store(true, std::memory_order_relaxed);
  return false;
}

std::vector<int64_t> EvenChunks(int64_t count, int threads, int64_t maxChunk) {
  // Several chunks a thread, so that a slow one does not hold up the rest.
  int64_t chunks = std::max<int64_t>(int64_t{threads} * 8, (count + maxChunk - 1) / maxChunk);
  // At least one chunk, so the division below is defined; at most count, so none is empty unless
  // count is 0.
  chunks = std::clamp<int64_t>(chunks, 1, std::max<int64_t>(count, 1));
  std::vector<int64_t> firsts(static_cast<std::size_t>(chunks) + 1);
  // count <= 2^31 (resamples) or the exact cap, so count * b stays far below 2^63.
  for (int64_t b = 0; b <= chunks; ++b) firsts[static_cast<std::size_t>(b)] = count * b / chunks;
  return firsts;
}

ChunkRange PartChunks(int64_t chunks, const Partition *partition) {
  if (partition == nullptr) return {0, chunks};
  const int64_t part = partition->Part(), parts = partition->Parts();
  // One part's end is the next one's begin: 10 chunks over 3 parts give 0-3, 3-6, 6-10.
  return {chunks * part / parts, chunks * (part + 1) / parts};
}

ItemRange PartItems(int64_t count, const Partition *partition) {
  const ChunkRange r = PartChunks(count, partition);
  return {r.begin, r.end - r.begin};
}

void ProgressTicker::Report() {
  next_ = done_ + 4096;
  if (!(*progress_)(std::min(done_, total_), total_)) throw Cancelled();
}

}  // namespace quibrel::engine::detail
