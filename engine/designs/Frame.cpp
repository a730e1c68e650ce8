/*
 * Stateless helpers that read a run's options: one predicate, one check that throws, and lookups
 * for the texts and scores a run needs. Nothing here keeps state or depends on an order of calls.
 */
#include "Frame.h"

#include <fmt/format.h>

#include "Engines.h"

namespace quibrel::engine::detail {

const char *const kEnumeratedGenerator = "none (every case enumerated)";
const char *const kCountedGenerator = "none (the distribution counted)";
const char *const kNoGenerator = "none (nothing resampled)";

bool Doubled(const Options &o) { return o.alternative == Alternative::kTwoSided && o.twoSided == TwoSided::kDoubled; }

void CheckKept(const Options &o, int64_t count) {
  if (!o.keepNullDistribution) return;
  if (count > kMaxKeptStatistics) {
    const std::string why = fmt::format("keeping the null distribution: at most {} statistics ({} asked)",
                                        kMaxKeptStatistics, count);
    if (o.exact) throw TestError(why);  // the data decide the count
    throw OptionError(why);
  }
  // The capacity matters only when a sink is given; without one the cap above is the sole limit.
  // An exact fit passes: 1000 statistics go into a capacity of 1000.
  if (o.nullDistributionSink != nullptr && o.nullDistributionCapacity < count)
    throw TestError(fmt::format("the null distribution buffer holds {} statistics; the run evaluates {}",
                                o.nullDistributionCapacity, count));
}

const char *GeneratorOf(Engine engine) {
  return engine == Engine::kLibrary ? "Ran3 (the library's subtractive generator)" : LargeEngineGenerator();
}

std::vector<double> GroupScores(const Options &o, std::size_t k) {
  std::vector<double> scores = o.scores;  // checked by MakePlan
  // The condition reads o.scores, since scores itself stops being empty after the first push; k =
  // 3 gives 1, 2, 3.
  for (std::size_t j = 0; o.scores.empty() && j < k; ++j) scores.push_back(static_cast<double>(j + 1));
  return scores;
}

}  // namespace quibrel::engine::detail
