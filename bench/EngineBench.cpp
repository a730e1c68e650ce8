// Per resample cost of the driver's engines: the large-sample engine at
// 1e4, 1e5 and 1e6 values a group, and the library engine at N = 20, 200
// and 2001 values in all, on one thread and on every core, beside the plain
// reference model (its shuffle and statistic) in the same run. The
// per_resample counter is the figure to read; the table at the end compares
// the library engine's cases.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "Engines.h"
#include "Driver.h"
#include "LibraryEngine.h"
#include "LibraryStatistic.h"
#include "ReferenceModel.h"
#include "Statistics.h"

namespace {

using namespace quibrel::engine;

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
  state.counters["per_resample"] = benchmark::Counter(static_cast<double>(state.iterations() * o.resamples),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(o.statistic);
}

void LargeArgs(benchmark::internal::Benchmark *b) {
  for (int64_t statistic : {0, 1, 2})
    for (int64_t n : {10000, 100000, 1000000})
      for (int64_t threads : {1, 0}) b->Args({statistic, n, threads});
}

// The library engine through the whole driver. args: statistic (0 diff,
// 1 t), N = n1 + n2 (n1 = N / 2), threads (0: all).
void Library(benchmark::State &state) {
  static const char *const kStatistics[] = {"diff", "t"};
  const int64_t n = state.range(1);
  const std::vector<double> x = Normal(n / 2, 0.0, 1), y = Normal(n - n / 2, 0.05, 2);
  const std::span<const double> groups[] = {x, y};
  Options o;
  o.statistic = kStatistics[state.range(0)];
  o.engine = Engine::kLibrary;
  o.threads = static_cast<int>(state.range(2));
  o.resamples = std::clamp<int64_t>(int64_t{20000000} / n, 10000, 1000000);  // at least 10^4
  for (auto _ : state) benchmark::DoNotOptimize(RunTest(groups, o).pvalue);
  state.counters["per_resample"] = benchmark::Counter(static_cast<double>(state.iterations() * o.resamples),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(o.statistic);
}

// The library engine alone at N = 2001, t and diff values from the library's
// StatistiqueTest (ref::LibraryStatistic) or from the group-1 sum the
// comparison key is anyway (the driver's). args: statistic, threads (0: all),
// library value.
void LibraryValue(benchmark::State &state) {
  const int64_t n = 2001;
  detail::Sample s;
  s.def = &detail::FindStatistic(Design::kIndependent, 2, state.range(0) == 1 ? "t" : "diff");
  s.sizes = {n / 2, n - n / 2};
  s.values = Normal(n, 0.0, 1);
  detail::FillTotalsAndTolerance(s);
  detail::RunSettings settings;
  settings.resamples = 10000;
  settings.threads = static_cast<int>(state.range(1));
  settings.splitStatistic = state.range(2) == 1 ? ref::LibraryStatistic : detail::EvaluateSplit;
  const detail::Evaluation observed = detail::Observed(s);
  for (auto _ : state) {
    detail::Tally tally(s, Alternative::kTwoSided, observed, false, nullptr);
    detail::RunLibraryEngine(s, settings, tally);
    benchmark::DoNotOptimize(tally.extreme);
  }
  state.counters["per_resample"] = benchmark::Counter(static_cast<double>(state.iterations() * settings.resamples),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(state.range(2) == 1 ? "StatistiqueTest" : "from the key");
}

// The plain reference model's resampling (shuffle, then statistic), one
// thread. args: statistic, N.
void Reference(benchmark::State &state) {
  const auto n = static_cast<int32_t>(state.range(1)), n1 = n / 2;
  std::vector<double> data = Normal(n, 0.0, 1), keys(static_cast<std::size_t>(n));
  std::vector<int32_t> perm(static_cast<std::size_t>(n));
  std::iota(perm.begin(), perm.end(), 0);
  ref::Generator model;
  model.Init(1);
  for (auto _ : state) {
    model.Shuffle(keys.data(), perm.data(), n1, n - n1);
    benchmark::DoNotOptimize(ref::Statistic(data.data(), nullptr, perm.data(), n1, n - n1, state.range(0) == 1));
  }
  state.counters["per_resample"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void LibraryArgs(benchmark::internal::Benchmark *b) {
  for (int64_t statistic : {0, 1})
    for (int64_t n : {20, 200, 2001})
      for (int64_t threads : {1, 0}) b->Args({statistic, n, threads});
}

void ReferenceArgs(benchmark::internal::Benchmark *b) {
  for (int64_t statistic : {0, 1})
    for (int64_t n : {20, 200, 2001}) b->Args({statistic, n});
}

// The machines are shared and their speed drifts: run with
// --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true;
// the table uses the fastest repetition of each case.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto &run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const auto counter = run.counters.find("per_resample");
      if (counter == run.counters.end()) continue;
      const std::string name = run.run_name.function_name + "/" + run.run_name.args;
      const auto [at, fresh] = fastest_.emplace(name, counter->second.value);
      if (!fresh) at->second = std::min(at->second, counter->second.value);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf(
        "\nlibrary engine per resample (us, fastest repetition): statistic, N, 1 thread, all threads, "
        "speed-up, reference model\n");
    for (int statistic : {0, 1})
      for (int n : {20, 200, 2001}) {
        const std::string args = std::to_string(statistic) + "/" + std::to_string(n);
        const auto one = fastest_.find("Library/" + args + "/1"), all = fastest_.find("Library/" + args + "/0"),
                   model = fastest_.find("Reference/" + args);
        if (one == fastest_.end() || all == fastest_.end() || model == fastest_.end()) continue;
        std::printf("library %-4s N=%-5d %8.3f %8.3f %5.2fx %9.3f\n", statistic ? "t" : "diff", n, one->second * 1e6,
                    all->second * 1e6, one->second / all->second, model->second * 1e6);
      }
    std::printf("\nlibrary engine at N = 2001 (us): statistic, threads, value from StatistiqueTest, from the key\n");
    for (int statistic : {0, 1})
      for (int threads : {1, 0}) {
        const std::string args = std::to_string(statistic) + "/" + std::to_string(threads);
        const auto library = fastest_.find("LibraryValue/" + args + "/1"),
                   key = fastest_.find("LibraryValue/" + args + "/0");
        if (library == fastest_.end() || key == fastest_.end()) continue;
        std::printf("value %-4s threads=%-3s %8.3f %8.3f\n", statistic ? "t" : "diff", threads ? "1" : "all",
                    library->second * 1e6, key->second * 1e6);
      }
  }

 private:
  std::map<std::string, double> fastest_;
};

}  // namespace

// A library-engine run split over processes (LibraryStart): what a part does
// before its own resamples, per resample of the run. Part 1 of 2 (the last)
// advances the generator past part 0's draws; part 0 of 2 composes its own
// range's shuffles (drawn and sorted once more) for the parts after it.
// args: N values in all, which part. One process stands for both: the
// exchange of compositions is a copy here.
class CopyPartition final : public Partition {
 public:
  explicit CopyPartition(int part) : part_(part) {}
  int Part() const override { return part_; }
  int Parts() const override { return 2; }
  std::vector<int32_t> AllGather(std::span<const int32_t> mine) override {
    std::vector<int32_t> all(mine.begin(), mine.end());
    all.insert(all.end(), mine.begin(), mine.end());
    return all;
  }
  void Sum(std::span<int64_t>) override {}
  std::vector<double> Gather(std::span<const double> mine) override { return {mine.begin(), mine.end()}; }

 private:
  int part_;
};

void LibraryPartStart(benchmark::State &state) {
  const auto n = static_cast<int32_t>(state.range(0));
  const int part = static_cast<int>(state.range(1));
  const int64_t resamples = std::max<int64_t>(20, int64_t{100000000} / n);
  CopyPartition partition(part);
  const detail::ItemRange range = detail::PartItems(resamples, &partition);
  for (auto _ : state)
    benchmark::DoNotOptimize(detail::StartOfPart(n, 0, range, true, false, 1, &partition, nullptr).permutation.data());
  state.counters["per_resample"] = benchmark::Counter(static_cast<double>(state.iterations() * resamples),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(part == 0 ? "compose own range" : "advance the generator");
}

// The generator moved on `draws` draws: stepped (Draw) or jumped
// (JumpAhead): where the one overtakes the other sets Advance's switch.
void GeneratorAdvance(benchmark::State &state) {
  const int64_t draws = int64_t{1} << state.range(0);
  const bool jump = state.range(1) != 0;
  quibrel::Ran3State g = detail::LibraryGenerator(0);
  for (auto _ : state) {
    if (jump) detail::JumpAhead(g, draws);
    else quibrel::Draw(g, nullptr, draws);
    benchmark::DoNotOptimize(g.table[1]);
  }
  state.SetLabel(jump ? "jump" : "step");
}

BENCHMARK(GeneratorAdvance)
    ->ArgsProduct({{16, 20, 24, 28}, {0, 1}})
    ->Args({40, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(LibraryPartStart)->ArgsProduct({{200, 2001}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Resamples, large, Engine::kLarge)->Apply(LargeArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Library)->Apply(LibraryArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Reference)->Apply(ReferenceArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(LibraryValue)->ArgsProduct({{0, 1}, {1, 0}, {1, 0}})->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
