// The engine's split statistic with t and diff values from the library's
// StatistiqueTest (its own summation, on the centred data) in place of the
// engine's, which follow from the group-1 sum. The comparison key stays the
// engine's, so a run counts the same resamples either way; the values may
// differ in the last places. For the tests that hold the library engine to
// the plain loop of the exported routines, and for the benchmark that
// compares the two values' cost.
#ifndef QUIBREL_TESTS_LIBRARY_STATISTIC_H
#define QUIBREL_TESTS_LIBRARY_STATISTIC_H

#include <cstdint>

#include "Statistics.h"

namespace ref {

// A detail::SplitStatistic (RunSettings::splitStatistic).
quibrel::engine::detail::Evaluation LibraryStatistic(const quibrel::engine::detail::Sample &sample,
                                                     const int32_t *order, double *scratch);

}  // namespace ref

#endif
