/*
 * Keeps the large-sample engine's interface in place: its generator has a name, but every run
 * throws TestError.
 */
#include "Engines.h"

namespace quibrel::host::detail {

const char *LargeEngineGenerator() { return "Philox4x32-10"; }

void RunLargeEngine(const Sample &, const RunSettings &, Tally &) {
  throw TestError("the large-sample engine is not available in this build");
}

}  // namespace quibrel::host::detail
