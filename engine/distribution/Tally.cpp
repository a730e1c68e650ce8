#include "Tally.h"

#include <algorithm>
#include <utility>

namespace quibrel::engine::detail {

Tally::Tally(const Sample &sample, Alternative alternative, Evaluation observed, bool keepStatistics,
             const ShiftRule *shiftRule, double *sink, int64_t first)
    : sample_(&sample),
      alternative_(alternative),
      observed_(observed),
      keepStatistics_(keepStatistics),
      keepShifts_(shiftRule != nullptr),
      sink_(sink),
      next_(first) {
  if (shiftRule != nullptr) shifts = ShiftThresholds(*shiftRule);
}

double ShiftThreshold(const Sample &sample, double keyDrop, int64_t moved) {
  // Sign flips: testing location mu + d flips u_i - d, so a pattern
  // flipping the set F counts for "greater" while sum_F (u_i - d) <= 0,
  // that is from d = mean_F u on; keyDrop = 2 sum_F u. Two groups: testing a
  // shift d lowers a split's group-1 sum by d for each member of group 1 it
  // keeps, and the observed one's by n1 d, so they cross at keyDrop / moved.
  // One rounding from the key drop, which is exact for whole-number data.
  const bool signFlip = sample.def->family == Family::kSignFlip;
  return keyDrop / (signFlip ? 2 * static_cast<double>(moved) : static_cast<double>(moved));
}

void Tally::AddShift(Evaluation e, int64_t group1Kept) {
  // Flipping nothing, or the observed grouping again: it ties at every shift.
  const int64_t moved = sample_->def->family == Family::kSignFlip ? group1Kept : sample_->sizes[0] - group1Kept;
  if (moved == 0) {
    ++always;
    return;
  }
  shifts.Add(ShiftThreshold(*sample_, observed_.key - e.key, moved));
}

void Tally::Merge(Tally &&later) {
  if (sink_ != nullptr) next_ = std::max(next_, later.next_);
  extreme += later.extreme;
  lowerExtreme += later.lowerExtreme;
  always += later.always;
  statistics.insert(statistics.end(), later.statistics.begin(), later.statistics.end());
  shifts.Merge(std::move(later.shifts));
}

void Tally::Combine(Partition &partition) {
  int64_t counts[] = {extreme, lowerExtreme, always};
  partition.Sum(counts);
  extreme = counts[0], lowerExtreme = counts[1], always = counts[2];
  if (keepStatistics_) {
    // A sink was written from its start by this part: part 0's holds every part's once gathered.
    const std::size_t own = sink_ != nullptr ? static_cast<std::size_t>(next_) : statistics.size();
    std::vector<double> all = partition.Gather({sink_ != nullptr ? sink_ : statistics.data(), own});
    if (sink_ != nullptr) {
      std::copy(all.begin(), all.end(), sink_);
      next_ = static_cast<int64_t>(all.size());
    } else {
      statistics = std::move(all);
    }
  }
  if (keepShifts_) shifts.Combine(partition);
}

void Tally::PrepareParts(int64_t count) {
  if (keepStatistics_ && sink_ == nullptr && static_cast<int64_t>(statistics.size()) < count)
    statistics.resize(static_cast<std::size_t>(count));
}

Tally Tally::Part(int64_t first) const {
  double *sink = sink_ != nullptr ? sink_ : const_cast<double *>(statistics.data());
  Tally part(*sample_, alternative_, observed_, keepStatistics_, nullptr, keepStatistics_ ? sink : nullptr, first);
  part.keepShifts_ = keepShifts_;
  part.bothTails_ = bothTails_;
  part.shifts = shifts.Empty();
  return part;
}

int64_t KeptInGroup1(const int32_t *order, int64_t n1) {
  // Positions are int32, so n1 and the count fit 32 bits: the loop runs as
  // vectors, as it would not with 64-bit sums.
  const auto limit = static_cast<int32_t>(n1);
  uint32_t kept = 0;
  for (int32_t i = 0; i < limit; ++i) kept += static_cast<uint32_t>(order[i] < limit);
  return kept;
}

}  // namespace quibrel::engine::detail
