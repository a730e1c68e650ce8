#include "Parallel.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace quibrel::engine::detail {

int ThreadCount(int requested) {
  if (requested > 0) return requested;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

bool WorkShare::Report() {
  if (Stopped()) return false;
  if (progress_ == nullptr || !*progress_) return true;
  const int64_t done = done_.load(std::memory_order_relaxed);
  const auto now = std::chrono::steady_clock::now();
  if (done < reported_ + 4096 && now - lastReport_ < std::chrono::milliseconds(100)) return true;
  reported_ = done;
  lastReport_ = now;
  if ((*progress_)(std::min(done, total_), total_)) return true;
  stop_.store(true, std::memory_order_relaxed);
  return false;
}

std::vector<int64_t> EvenBlocks(int64_t count, int threads, int64_t maxBlock) {
  // Several blocks a thread, so that a slow one does not hold up the rest.
  int64_t blocks = std::max<int64_t>(int64_t{threads} * 8, (count + maxBlock - 1) / maxBlock);
  blocks = std::clamp<int64_t>(blocks, 1, std::max<int64_t>(count, 1));
  std::vector<int64_t> firsts(static_cast<std::size_t>(blocks) + 1);
  // count <= 2^31 (resamples) or the exact cap, so count * b stays far below 2^63.
  for (int64_t b = 0; b <= blocks; ++b) firsts[static_cast<std::size_t>(b)] = count * b / blocks;
  return firsts;
}

BlockRange PartBlocks(int64_t blocks, const Partition *partition) {
  if (partition == nullptr) return {0, blocks};
  const int64_t part = partition->Part(), parts = partition->Parts();
  return {blocks * part / parts, blocks * (part + 1) / parts};
}

ItemRange PartItems(int64_t count, const Partition *partition) {
  const BlockRange r = PartBlocks(count, partition);
  return {r.begin, r.end - r.begin};
}

void ProgressTicker::Report() {
  next_ = done_ + 4096;
  if (!(*progress_)(std::min(done_, total_), total_)) throw Cancelled();
}

}  // namespace quibrel::engine::detail
