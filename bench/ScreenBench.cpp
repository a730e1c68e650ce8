// A screen's cost per resample beside the matrix product it rests on, in
// the same run: the whole screen (t, two-sided, max-T step-down) on
// expression-sized data, and BLAS alone multiplying the same shapes in one
// call (the data's variables x subjects by subjects x a block of
// resamples; the screen forms that product a panel of variables at a
// time). The
// per_resample counter is the figure to read for both; a screen's includes
// preparing its variables once, so read it at many resamples, or read
// Loop's, which leaves that out.
//   quibrel_screen_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "Blas.h"
#include "Screen.h"

namespace {

using namespace quibrel::engine;

struct Shape {
  int64_t variables, group1, group2;
};

std::vector<double> Data(const Shape &s) {
  std::mt19937_64 random(11);
  std::normal_distribution<double> normal;
  std::vector<double> v(static_cast<std::size_t>(s.variables * (s.group1 + s.group2)));
  for (double &x : v) x = normal(random);
  return v;
}

// args: variables, subjects in group 1, in group 2, resamples, threads.
void Screen(benchmark::State &state) {
  const Shape shape{state.range(0), state.range(1), state.range(2)};
  const std::vector<double> values = Data(shape);
  std::vector<int32_t> groups(static_cast<std::size_t>(shape.group1), 0);
  groups.resize(static_cast<std::size_t>(shape.group1 + shape.group2), 1);
  ScreenOptions o;
  o.test.resamples = state.range(3);
  o.test.threads = static_cast<int>(state.range(4));
  o.adjustments = ParseAdjustments("maxT-step-down");
  const ScreenData data{values, shape.group1 + shape.group2, groups, {}};
  for (auto _ : state) benchmark::DoNotOptimize(RunScreen(data, o));
  state.counters["per_resample"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(3)),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// args: variables, subjects, block of resamples: a block's product in one call.
void Product(benchmark::State &state) {
  const int64_t variables = state.range(0), subjects = state.range(1), block = state.range(2);
  std::vector<double> a(static_cast<std::size_t>(variables * subjects)), b(static_cast<std::size_t>(subjects * block)),
      c(static_cast<std::size_t>(variables * block));
  std::mt19937_64 random(3);
  std::normal_distribution<double> normal;
  for (double &x : a) x = normal(random);
  for (double &x : b) x = static_cast<double>(random() & 1);
  for (auto _ : state) {
    quibrel::engine::detail::TransposedProduct(variables, block, subjects, a.data(), b.data(), c.data());
    benchmark::DoNotOptimize(c.data());
  }
  state.counters["per_resample"] = benchmark::Counter(static_cast<double>(state.iterations() * block),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The resampling loop alone: a screen of 2R resamples less one of R, timed
// side by side, so that preparing the variables and adjusting their
// p-values (the same in both) drop out. Its per_resample is the loop's
// cost to set beside Product's. args as Screen's, R the resamples.
void Loop(benchmark::State &state) {
  const Shape shape{state.range(0), state.range(1), state.range(2)};
  const std::vector<double> values = Data(shape);
  std::vector<int32_t> groups(static_cast<std::size_t>(shape.group1), 0);
  groups.resize(static_cast<std::size_t>(shape.group1 + shape.group2), 1);
  ScreenOptions once, twice;
  once.test.resamples = state.range(3);
  twice.test.resamples = 2 * state.range(3);
  once.test.threads = twice.test.threads = static_cast<int>(state.range(4));
  once.adjustments = twice.adjustments = ParseAdjustments("maxT-step-down");
  const ScreenData data{values, shape.group1 + shape.group2, groups, {}};
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(RunScreen(data, once));
    const auto middle = Clock::now();
    benchmark::DoNotOptimize(RunScreen(data, twice));
    const std::chrono::duration<double> first = middle - start, second = Clock::now() - middle;
    state.SetIterationTime(second.count() - first.count());
  }
  state.counters["per_resample"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(3)),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// 3000 variables x 40 subjects (27 / 13) and 20000 x 100 (50 / 50).
BENCHMARK(Screen)
    ->Args({3000, 27, 13, 20000, 1})
    ->Args({3000, 27, 13, 20000, 2})
    ->Args({20000, 50, 50, 200, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(Loop)->Args({3000, 27, 13, 20000, 1})->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(Product)->Args({3000, 40, 128})->Args({20000, 100, 128})->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
