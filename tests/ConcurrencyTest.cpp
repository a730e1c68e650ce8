// The routines that do not draw touch only their arguments, the heap and the
// thread's error code, so they may run at once from several threads on
// distinct arrays. Each thread's results must equal those computed alone;
// under ThreadSanitizer any shared write is also a report.
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Bits.h"
#include "Quibrel1.h"

namespace {

struct Work {
  std::vector<double> x = std::vector<double>(900), y = std::vector<double>(1100);
  std::vector<int32_t> order = std::vector<int32_t>(2000);
  explicit Work(int seed) {
    for (int i = 0; i < 900; ++i) x[i] = std::sin(i + seed) * 100;
    for (int i = 0; i < 1100; ++i) y[i] = std::cos(i * 3 + seed) * 100;
    for (int i = 0; i < 2000; ++i) order[i] = (i * 7 + seed) % 2000;
  }
  // One round of every non-drawing routine; returns the bits of its results.
  std::vector<uint64_t> Round() {
    std::vector<uint64_t> bits;
    double *pooled = CopieDonnees(x.data(), y.data(), 900, 1100);
    auto *scratch = static_cast<unsigned char *>(NewPtrClear(256));
    if (pooled == nullptr || scratch == nullptr) return {};
    for (int32_t testT : {0, 1}) {
      bits.push_back(Bits(StatistiqueTest(pooled, nullptr, order.data(), 900, 1100, testT)));
      bits.push_back(Bits(StatistiqueTest(x.data(), y.data(), nullptr, 900, 1100, testT)));
    }
    bits.push_back(Bits(MoyenneSerie(pooled, order.data(), 500, 1000)));
    bits.push_back(Bits(pooled[1234]));
    bits.push_back(scratch[100]);
    bits.push_back(MyNewHandle(8) == nullptr);
    (void)MemError();
    DisposePtr(scratch);
    DisposePtr(pooled);
    return bits;
  }
};

}  // namespace

TEST(Concurrency, NonDrawingRoutinesRunInParallelOnDistinctArrays) {
  constexpr int kThreads = 4, kRounds = 200;
  std::vector<std::vector<uint64_t>> expected;
  for (int t = 0; t < kThreads; ++t) expected.push_back(Work(t).Round());
  std::vector<int> mismatches(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &expected, &mismatches] {
      Work work(t);
      for (int round = 0; round < kRounds; ++round) mismatches[t] += work.Round() != expected[t];
    });
  for (auto &thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}
