// Per resample cost of the driver's engines: the large-sample engine at
// 1e4, 1e5 and 1e6 values a group, and the library engine at its 2001
// values, on one thread and on every core. The per_resample counter is the
// figure to read.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "PermutationTest.h"

namespace {

using namespace quibrel::host;

std::vector<double> Normal(int64_t n, double mean, unsigned seed) {
  std::mt19937_64 random(seed);
  std::normal_distribution<double> normal(mean, 1.0);
  std::vector<double> v(static_cast<std::size_t>(n));
  for (double &x : v) x = normal(random);
  return v;
}

// args: statistic (0 diff, 1 t, 2 ranksum), values a group, threads (0: all).
void Resamples(benchmark::State &state, Engine engine) {
  static const char *const kStatistics[] = {"diff", "t", "ranksum"};
  const int64_t n = state.range(1);
  const std::vector<double> x = Normal(n, 0.0, 1), y = Normal(n, 0.05, 2);
  const std::span<const double> groups[] = {x, y};
  Options o;
  o.statistic = kStatistics[state.range(0)];
  o.engine = engine;
  o.threads = static_cast<int>(state.range(2));
  // About a second of work a repetition, whatever the size.
  o.resamples = std::max<int64_t>(20, int64_t{200000000} / (2 * n));
  for (auto _ : state) benchmark::DoNotOptimize(RunTest(groups, o).pvalue);
  state.counters["per_resample"] = benchmark::Counter(
      static_cast<double>(state.iterations() * o.resamples), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(o.statistic);
}

void LargeArgs(benchmark::internal::Benchmark *b) {
  for (int64_t statistic : {0, 1, 2})
    for (int64_t n : {10000, 100000, 1000000})
      for (int64_t threads : {1, 0}) b->Args({statistic, n, threads});
}

void LibraryArgs(benchmark::internal::Benchmark *b) {
  for (int64_t statistic : {0, 1, 2})
    for (int64_t threads : {1, 0}) b->Args({statistic, 1000, threads});  // 1000 + 1000 of the 2001
}

}  // namespace

BENCHMARK_CAPTURE(Resamples, large, Engine::kLarge)->Apply(LargeArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Resamples, library, Engine::kLibrary)->Apply(LibraryArgs)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
