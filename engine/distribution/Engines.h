// The resampling engines: each visits resamples (or every split or sign
// pattern), evaluates the statistic and hands it to a Tally.
#ifndef QUIBREL_ENGINE_ENGINES_H
#define QUIBREL_ENGINE_ENGINES_H

#include <cstdint>
#include <vector>

#include "Tally.h"

namespace quibrel::engine::detail {

// The library's generator and keyed shuffle (independent groups), or its
// deviates as signs (one Ran3 deviate per difference, negative below 1/2).
void RunLibraryEngine(const Sample &sample, const RunSettings &settings, Tally &tally);
// Every split into groups of the sample's sizes, or every sign pattern.
void RunExact(const Sample &sample, const RunSettings &settings, Tally &tally);
// Counter-based streams for any size (see LargeEngine.cpp).
void RunLargeEngine(const Sample &sample, const RunSettings &settings, Tally &tally);
const char *LargeEngineGenerator();

}  // namespace quibrel::engine::detail

#endif
