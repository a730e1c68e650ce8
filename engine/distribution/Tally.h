// What one run of an engine is given and what it keeps: its settings, the
// evaluator of splits, and the Tally of extreme statistics, kept statistics
// and shift thresholds.
#ifndef QUIBREL_ENGINE_TALLY_H
#define QUIBREL_ENGINE_TALLY_H

#include <cstdint>
#include <vector>

#include "Estimates.h"
#include "Options.h"
#include "Statistics.h"

namespace quibrel::engine::detail {

// What a run keeps of its resamples: the count of extreme ones, and when
// asked, the statistics themselves and the shift thresholds of the
// interval for a shift. Engines that split the work keep one Tally a part
// and Merge them in resample order.
class Tally {
 public:
  // With a sink the statistics go straight there, from entry first on (a
  // caller's buffer, so that nothing is held twice); else into statistics.
  // shiftRule, when not null: keep what the interval for a shift reads.
  Tally(const Sample &sample, Alternative alternative, Evaluation observed, bool keepStatistics,
        const ShiftRule *shiftRule, double *sink = nullptr, int64_t first = 0);
  // group1Kept: how many of group 1's original members the split keeps in
  // group 1, or for a sign pattern how many signs it flips (read only when
  // shifts are kept).
  void Add(Evaluation e, int64_t group1Kept) {
    if (bothTails_) {
      extreme += AtLeastAsExtreme(*sample_, Alternative::kGreater, e.key, observed_.key);
      lowerExtreme += AtLeastAsExtreme(*sample_, Alternative::kLess, e.key, observed_.key);
    } else {
      extreme += AtLeastAsExtreme(*sample_, alternative_, e.key, observed_.key);
    }
    if (keepStatistics_) {
      if (sink_ != nullptr) sink_[next_++] = e.value;
      else statistics.push_back(e.value);
    }
    if (keepShifts_) AddShift(e, group1Kept);
  }
  void Merge(Tally &&later);
  // A run split over processes: every part's tally merged, in part order,
  // into part 0's (see Partition).
  void Combine(Partition &partition);
  // Count each one-sided tail apart (extreme: the upper one), for a
  // two-sided p made of the smaller.
  void CountBothTails() { bothTails_ = true; }
  bool KeepsShifts() const { return keepShifts_; }
  // For a run split into parts: sizes the statistics for `count` entries
  // when there is no sink, so that parts write in place.
  void PrepareParts(int64_t count);
  // An empty Tally with these settings for the entries from `first` on.
  Tally Part(int64_t first) const;

  int64_t extreme = 0;
  int64_t lowerExtreme = 0;  // with CountBothTails
  std::vector<double> statistics;
  ShiftThresholds shifts;  // see ShiftInterval; in the units of the sample's values
  int64_t always = 0;      // splits that keep group 1 whole

 private:
  void AddShift(Evaluation e, int64_t group1Kept);
  const Sample *sample_;
  Alternative alternative_;
  Evaluation observed_;
  bool keepStatistics_, keepShifts_, bothTails_ = false;
  double *sink_;
  int64_t next_;
};

// The shift at which a split (or sign pattern) starts to count for
// "greater": keyDrop is the observed key less the split's (a group-1 sum,
// or a signed sum), moved how many members of group 1 it moves out (signs
// it flips), at least 1. Nondecreasing in keyDrop. What both the
// enumerated and the counted interval read.
double ShiftThreshold(const Sample &sample, double keyDrop, int64_t moved);

// The statistic of the split order picks, scratch holding at least n + k
// doubles: EvaluateSplit, or a stand-in that gives the same key.
using SplitStatistic = Evaluation (*)(const Sample &sample, const int32_t *order, double *scratch);

struct RunSettings {
  int64_t resamples = 0;  // statistics to evaluate: resamples, or every split / sign pattern
  int64_t stream = 0;
  // What the library and exact engines evaluate each split with (the large
  // engine forms group-1 sums itself).
  SplitStatistic splitStatistic = EvaluateSplit;
  int threads = 1;
  const Progress *progress = nullptr;
  // Not null: evaluate only this process's part of them (see Partition).
  Partition *partition = nullptr;
};

// How many of group 1's original members (positions below n1) order keeps
// in group 1.
int64_t KeptInGroup1(const int32_t *order, int64_t n1);

// A split statistic with its scratch: one per thread.
class SplitEvaluator {
 public:
  SplitEvaluator(const Sample &sample, SplitStatistic statistic)
      : sample_(sample), statistic_(statistic), scratch_(static_cast<std::size_t>(sample.n()) + sample.sizes.size()) {}
  Evaluation operator()(const int32_t *order) { return statistic_(sample_, order, scratch_.data()); }

 private:
  const Sample &sample_;
  SplitStatistic statistic_;
  std::vector<double> scratch_;
};

}  // namespace quibrel::engine::detail

#endif
