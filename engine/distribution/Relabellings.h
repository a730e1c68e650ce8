// Relabellings handed out rather than evaluated: for a statistic the caller
// forms itself (the Python package's permutation_test with a callable), the
// same draws and enumerations the engine's own runs make.
#ifndef QUIBREL_ENGINE_RELABELLINGS_H
#define QUIBREL_ENGINE_RELABELLINGS_H

#include <cstdint>
#include <span>
#include <string_view>

namespace quibrel::engine {

enum class RelabellingKind { kIndependent, kSamples, kPairings };
RelabellingKind ParseRelabellingKind(std::string_view name);

// Distinct relabellings of the kind for samples of these sizes, as a double
// (they may exceed every integer type); throws OptionError on sizes the kind
// refuses.
double CountRelabellings(RelabellingKind kind, std::span<const int64_t> sizes);
// Integers a relabelling takes: n positions (independent), n k (samples,
// pairings).
int64_t RelabellingWidth(RelabellingKind kind, std::span<const int64_t> sizes);
// Relabellings first .. first + count - 1 into out (count * width ints):
// every one in a fixed order when exact (refused beyond kMaxExact), else the
// large engine's draws of stream.
void WriteRelabellings(RelabellingKind kind, std::span<const int64_t> sizes, int64_t stream, bool exact, int64_t first,
                       int64_t count, int32_t *out);

}  // namespace quibrel::engine

#endif
