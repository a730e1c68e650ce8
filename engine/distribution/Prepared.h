// A test as the driver prepares it, before any resample: its plan (what
// the options and sizes decide) and its data (missing values dropped,
// scaled, centred or ranked). The driver runs one; a screen of many
// variables prepares one a variable.
#ifndef QUIBREL_ENGINE_PREPARED_H
#define QUIBREL_ENGINE_PREPARED_H

#include <cstdint>
#include <span>
#include <vector>

#include "Counting.h"
#include "Options.h"
#include "Statistics.h"

namespace quibrel::engine::detail {

// What a run is, known from the options, the sizes and one scan of the
// values for missing and infinite ones: nothing copied, centred or ranked.
// CountStatistics stops here; Prepare goes on from it.
struct Plan {
  const StatisticDef *def = nullptr;
  Family family = Family::kTwoGroups;
  std::vector<GroupSummary> summaries;  // n and dropped (the means come with Prepare)
  int64_t n = 0;                        // values tested: pooled, or differences for sign flips
  Engine engine = Engine::kLibrary;
  int64_t count = 0;  // statistics the run evaluates
  // Exact beyond kMaxExact: the distribution of the statistic's sum is
  // counted (CountExact), no statistic evaluated one by one (count 0).
  bool counting = false;
};

// The test as prepared from the caller's groups: planned, missing values
// dropped, centred or ranked.
struct Prepared {
  Plan plan;
  const StatisticDef *def = nullptr;
  // The groups as tested (paired: x and y): the caller's own data unless
  // missing values had to be left out, so that large samples are not copied.
  std::vector<std::span<const double>> raw;
  std::vector<std::vector<double>> kept;
  // Sign flips: d_i (paired x - y, one-sample x), before mu, divided by
  // sample.unit as every prepared value is.
  std::vector<double> differences;
  double mu = 0;  // divided by sample.unit
  Sample sample;
};

// Throws OptionError unless the options every design shares are in range
// (resamples, stream, level, threads, mu).
void CheckOptions(const Options &options);

// Throws TestError (OptionError for the options alone) where the run is refused.
// mayCount: an exact test beyond kMaxExact may be counted (a single test);
// else it is refused as too large to enumerate (a screen).
Plan MakePlan(Groups groups, const Options &options, bool mayCount = true);
Prepared Prepare(Groups groups, const Options &options);

// The exact tails of a kGroup1Sum or kSignedSum statistic, counted over its
// scores as whole numbers (Counting.h): mid-ranks doubled; values times the
// least 10^d (d <= 9) that brings each within 10^-9 of a whole number,
// relative to the data it was formed from (the sign-flip differences less
// mu; independent groups before centring, a shift that moves no split's
// order). Throws TestError saying why where the scores are not whole or the
// work passes max_counting_cells or max_counting_table. Counts whatever the
// plan says, so that it can be set beside enumeration; tails (a TailSet)
// those the caller reads.
SumTails CountExact(const Prepared &prepared, const Progress *progress, unsigned tails = kAllTails);

// The interval for a shift of such a test (StatisticDef::invertsShift),
// counted (Counting.h: GroupShiftInterval, SignedShiftInterval) at
// options' level and alternative, in the prepared values' units (before
// mu). Not valid, skipped saying why, where its work passes
// max_counting_cells or max_counting_table. Counts whatever the plan says.
Interval CountedShift(const Prepared &prepared, const Options &options, const Progress *progress);

class Tally;
// The p-value from a run's tally (doubled two-sided: twice the smaller
// tail's), with its Clopper-Pearson interval under Monte Carlo.
void SetPValue(Result &r, const Tally &tally, const Options &options);

}  // namespace quibrel::engine::detail

#endif
