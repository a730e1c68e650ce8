// Many callers at once through the C interface, as a thread pool over
// columns or a web service runs tests: each run must give, bit for bit, the
// answer it gives alone. Under ThreadSanitizer any state two runs share is
// also a report.
#include <gtest/gtest.h>

#include <barrier>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quibrel_engine.h"

namespace {

struct Case {
  const char *name, *design, *statistic, *engine;
  std::vector<int> sizes;
  int exact;
  int64_t resamples;
  int threads;  // of the run itself
};

// Library engine below its thread threshold (the calling thread's own
// generator), the same on two threads of its own, the large engine, and
// exact enumeration; the shift interval (diff) keeps thresholds per run.
const Case kCases[] = {
    {"t_library", "independent", "t", "library", {15, 15}, 0, 4000, 1},
    {"diff_library", "independent", "diff", "library", {9, 12}, 0, 3000, 1},
    {"ranksum_library_default_threads", "independent", "ranksum", "auto", {8, 11}, 0, 3000, 0},
    {"kruskal_library_two_threads", "independent", "kruskal", "library", {5, 6, 7}, 0, 3000, 2},
    {"signedrank_library", "one-sample", "signedrank", "library", {25}, 0, 3000, 1},
    {"paired_t_library", "paired", "t", "auto", {14, 14}, 0, 3000, 0},
    {"t_large", "independent", "t", "large", {15, 15}, 0, 3000, 1},
    {"mean_large", "one-sample", "mean", "large", {30}, 0, 3000, 1},
    {"diff_exact", "independent", "diff", "auto", {7, 8}, 1, 0, 1},
    {"signedrank_exact", "one-sample", "signedrank", "auto", {12}, 1, 0, 0},
};

struct Answer {
  int status = -1;
  quibrel_result result{};
  std::vector<double> nulls;
  std::string error;
};

struct Call {
  const Case *c;
  std::vector<std::vector<double>> data;

  Call(const Case &c, unsigned seed) : c(&c) {
    std::mt19937 random(seed);
    std::normal_distribution<double> normal;
    for (std::size_t j = 0; j < c.sizes.size(); ++j) {
      std::vector<double> g(static_cast<std::size_t>(c.sizes[j]));
      for (double &v : g) v = std::round((normal(random) + 0.4 * static_cast<double>(j)) * 10) / 10;
      data.push_back(std::move(g));
    }
  }

  Answer operator()() const {
    std::vector<const double *> groups;
    std::vector<int64_t> sizes;
    for (const auto &g : data) groups.push_back(g.data()), sizes.push_back(static_cast<int64_t>(g.size()));
    quibrel_options o;
    quibrel_options_init(&o);
    o.design = c->design;
    o.statistic = c->statistic;
    o.engine = c->engine;
    o.exact = c->exact;
    if (c->resamples > 0) o.resamples = c->resamples;
    o.stream = 5;
    o.threads = c->threads;
    Answer a;
    char error[256] = "";
    const int64_t count = quibrel_count_statistics(groups.data(), sizes.data(), static_cast<int32_t>(groups.size()), &o,
                                                   error, sizeof error);
    if (count < 0) {
      a.error = error;
      return a;
    }
    a.nulls.resize(static_cast<std::size_t>(count));
    a.status = quibrel_test(groups.data(), sizes.data(), static_cast<int32_t>(groups.size()), &o, nullptr, nullptr,
                            a.nulls.data(), count, nullptr, nullptr, &a.result, error, sizeof error);
    a.error = error;
    return a;
  }
};

void ExpectSame(const Answer &got, const Answer &alone) {
  ASSERT_EQ(got.status, QUIBREL_OK) << got.error;
  EXPECT_EQ(got.result.extreme, alone.result.extreme);
  EXPECT_EQ(std::bit_cast<uint64_t>(got.result.pvalue), std::bit_cast<uint64_t>(alone.result.pvalue));
  EXPECT_EQ(std::bit_cast<uint64_t>(got.result.statistic), std::bit_cast<uint64_t>(alone.result.statistic));
  EXPECT_EQ(std::bit_cast<uint64_t>(got.result.conf_low), std::bit_cast<uint64_t>(alone.result.conf_low));
  EXPECT_EQ(std::bit_cast<uint64_t>(got.result.conf_high), std::bit_cast<uint64_t>(alone.result.conf_high));
  EXPECT_EQ(got.nulls, alone.nulls);
}

// Every case from several threads at once, started together, each thread
// running its own data (two data sets a case) several times over.
TEST(ConcurrentCallers, EachRunGivesItsSerialAnswer) {
  std::vector<Call> runs;
  for (const Case &c : kCases)
    for (unsigned seed : {11u, 12u}) runs.emplace_back(c, seed);
  std::vector<Answer> alone;
  for (const Call &run : runs) {
    alone.push_back(run());
    ASSERT_EQ(alone.back().status, QUIBREL_OK) << run.c->name << ": " << alone.back().error;
  }

  constexpr int kThreads = 4, kRounds = 3;
  std::barrier start(kThreads);
  std::vector<std::vector<Answer>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // Each thread walks the runs from its own starting point, so that
      // different cases and engines overlap.
      for (int round = 0; round < kRounds; ++round)
        for (std::size_t i = 0; i < runs.size(); ++i) got[t].push_back(runs[(i + 3 * t) % runs.size()]());
    });
  for (auto &thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t)
    for (std::size_t k = 0; k < got[t].size(); ++k) {
      const std::size_t i = (k % runs.size() + 3 * t) % runs.size();
      SCOPED_TRACE(testing::Message() << runs[i].c->name << ", thread " << t << ", call " << k);
      ExpectSame(got[t][k], alone[i]);
    }
}

// Screens share no state between calls either: each one's matrix products
// and counts stay its own while others run (each screen on two threads of
// its own as well).
struct ScreenCall {
  std::vector<double> values;
  std::vector<int32_t> groups;
  static constexpr int64_t kSubjects = 24, kVariables = 300;

  explicit ScreenCall(unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> normal;
    for (int64_t i = 0; i < kSubjects; ++i) groups.push_back(i < kSubjects / 2 ? 0 : 1);
    for (int64_t v = 0; v < kVariables; ++v)
      for (int64_t i = 0; i < kSubjects; ++i)
        values.push_back(std::round((normal(random) + (v % 7 == 0 && i < kSubjects / 2 ? 1.0 : 0.0)) * 10) / 10);
  }

  std::vector<double> operator()() const {
    quibrel_options o;
    quibrel_options_init(&o);
    o.resamples = 1999;
    o.stream = 3;
    o.threads = 2;
    std::vector<double> out(static_cast<std::size_t>(kVariables) * (2 + QUIBREL_ADJUSTMENTS));
    quibrel_screen_output w{};
    w.statistic = out.data();
    w.pvalue = out.data() + kVariables;
    w.adjusted = out.data() + 2 * kVariables;
    quibrel_result summary;
    char error[256] = "";
    const int status = quibrel_screen(values.data(), kSubjects, kVariables, groups.data(), nullptr, &o, "all", nullptr,
                                      nullptr, &w, &summary, error, sizeof error);
    EXPECT_EQ(status, QUIBREL_OK) << error;
    return out;
  }
};

TEST(ConcurrentCallers, EachScreenGivesItsSerialAnswer) {
  const std::vector<ScreenCall> calls{ScreenCall(1), ScreenCall(2), ScreenCall(3)};
  std::vector<std::vector<double>> alone;
  for (const auto &call : calls) alone.push_back(call());
  constexpr int kThreads = 3, kRounds = 2;
  std::barrier start(kThreads);
  std::vector<std::vector<std::vector<double>>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round)
        for (std::size_t i = 0; i < calls.size(); ++i) got[t].push_back(calls[(i + t) % calls.size()]());
    });
  for (auto &thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t)
    for (std::size_t k = 0; k < got[t].size(); ++k) {
      const std::size_t i = (k % calls.size() + t) % calls.size();
      SCOPED_TRACE(testing::Message() << "screen " << i << ", thread " << t << ", call " << k);
      const auto &want = alone[i];
      ASSERT_EQ(got[t][k].size(), want.size());
      for (std::size_t j = 0; j < want.size(); ++j)
        ASSERT_EQ(std::bit_cast<uint64_t>(got[t][k][j]), std::bit_cast<uint64_t>(want[j])) << "entry " << j;
    }
}

}  // namespace
