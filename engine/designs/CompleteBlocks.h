// Complete blocks (the randomised complete block design): k >= 2 groups
// (treatments) of equal length b, the m-th value of every group in block m.
// Under the null every block's k values are exchangeable among the
// treatments, so a relabelling permutes each block independently (k! ways a
// block, (k!)^b in all); the paired design is the case k = 2.
// Statistics (the kBlocks rows of Statistics.h): friedman (default), quade,
// page, rcbd.
//
// Monte Carlo: resample r draws the large engine's counter-based words of
// (stream, r) and shuffles block 1, then block 2, ... in the order given,
// each by ShuffleAll of k positions (LargeEngine.h): any thread count gives
// the same answer. Exact: every one of the (k!)^b relabellings, block 1's
// permutation varying fastest, each block's k! in lexicographic order;
// refused beyond max_exact.
//
// Missing values: refused, or with Missing::kOmit the whole block is left
// out (the others keep their order).
#ifndef QUIBREL_ENGINE_COMPLETE_BLOCKS_H
#define QUIBREL_ENGINE_COMPLETE_BLOCKS_H

#include <cstdint>

#include "Options.h"

namespace quibrel::engine {

// What RunTest and CountStatistics do for Design::kCompleteBlocks. Throws
// TestError (OptionError for the options alone) where the run is refused:
// fewer than two groups, groups of unequal length, fewer than two blocks, a
// missing or infinite value, values equal within every block, more
// relabellings than max_exact for an exact run, a mu or an engine that does
// not apply, a one-sided alternative for a statistic with one tail.
Result RunCompleteBlocks(Groups groups, const Options &options, const Progress &progress = {});
int64_t CountCompleteBlocks(Groups groups, const Options &options);

}  // namespace quibrel::engine

#endif
