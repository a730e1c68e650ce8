// Cost of one resampling — Melange, then the pooled-mode statistic — for the
// shipped library and for the plain reference model, measured in the same
// run; the table at the end gives the ratios.
#include <benchmark/benchmark.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "Quibrel1.h"
#include "ReferenceModel.h"

namespace {

struct Sample {
  std::vector<double> data, keys;
  std::vector<int32_t> perm;
  int32_t n1, n2;
  explicit Sample(int32_t n) : data(n), keys(n), perm(n), n1(n / 2), n2(n - n / 2) {
    for (int32_t i = 0; i < n; ++i)
      data[i] = std::sin(i * 12.9898) * 43758.5453 - std::floor(std::sin(i * 12.9898) * 43758.5453);
    std::iota(perm.begin(), perm.end(), 0);
  }
};

void Library(benchmark::State &state, int32_t testT) {
  Sample s(static_cast<int32_t>(state.range(0)));
  InitRan3(1);
  double *k = s.keys.data();
  int32_t *p = s.perm.data();
  for (auto _ : state) {
    Melange(&k, &p, s.n1, s.n2);
    benchmark::DoNotOptimize(StatistiqueTest(s.data.data(), nullptr, p, s.n1, s.n2, testT));
  }
}

void Reference(benchmark::State &state, int32_t testT) {
  Sample s(static_cast<int32_t>(state.range(0)));
  ref::Generator model;
  model.Init(1);
  for (auto _ : state) {
    model.Shuffle(s.keys.data(), s.perm.data(), s.n1, s.n2);
    benchmark::DoNotOptimize(ref::Statistic(s.data.data(), nullptr, s.perm.data(), s.n1, s.n2, testT));
  }
}

void Library_t(benchmark::State &state) { Library(state, 1); }
void Library_diff(benchmark::State &state) { Library(state, 0); }
void Reference_t(benchmark::State &state) { Reference(state, 1); }
void Reference_diff(benchmark::State &state) { Reference(state, 0); }

// The machines are shared and their speed drifts: each case is measured in
// several repetitions, interleaved with the others (run with
// --benchmark_enable_random_interleaving=true), and the ratios use the
// fastest repetition of each, the one least disturbed.
double Fastest(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }
#define QUIBREL_CASE(f) BENCHMARK(f)->Arg(20)->Arg(200)->Arg(2001)->Repetitions(5)->ComputeStatistics("min", Fastest)
QUIBREL_CASE(Library_t);
QUIBREL_CASE(Reference_t);
QUIBREL_CASE(Library_diff);
QUIBREL_CASE(Reference_diff);

// Prints the usual table, then library-versus-reference ratios per size.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto &run : runs)
      if (!run.error_occurred && run.run_type == Run::RT_Aggregate && run.aggregate_name == "min")
        times_[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nper resampling (us, fastest of the repetitions): statistic, N, library, reference, speed-up\n");
    for (const char *stat : {"t", "diff"})
      for (int n : {20, 200, 2001}) {
        const std::string suffix = std::string("_") + stat + "/" + std::to_string(n);
        const auto lib = times_.find("Library" + suffix), ref = times_.find("Reference" + suffix);
        if (lib == times_.end() || ref == times_.end()) continue;
        std::printf("ratio %-4s N=%-5d %9.3f %9.3f %7.1fx\n", stat, n, lib->second / 1000, ref->second / 1000,
                    ref->second / lib->second);
      }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
