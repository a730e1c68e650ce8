// Runs split into parts (Partition: quibrel-mpi's ranks), with the parts
// run here on threads of one process that meet in memory. The library
// engine's start of each part against the exported routines' plain loop
// (InitRan3, then one Melange a resample); every engine, the exact
// enumerations, blocks and screens merged on part 0 against the same run
// unsplit, bit for bit, for several part and thread counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Driver.h"
#include "Generator.h"
#include "KeySort.h"
#include "LibraryEngine.h"
#include "Quibrel1.h"
#include "Screen.h"
#include "Strata.h"

namespace {

using namespace quibrel::engine;

// Where the parts meet: each writes its slot, all wait, each reads.
class Room {
 public:
  explicit Room(int parts) : parts(parts), ints(parts), longs(parts), doubles(parts) {}
  void Meet() {
    std::unique_lock lock(mutex_);
    const int64_t generation = generation_;
    if (++arrived_ == parts) {
      arrived_ = 0;
      ++generation_;
      met_.notify_all();
    } else {
      met_.wait(lock, [&] { return generation_ != generation; });
    }
  }
  const int parts;
  std::vector<std::vector<int32_t>> ints;
  std::vector<std::vector<int64_t>> longs;
  std::vector<std::vector<double>> doubles;

 private:
  std::mutex mutex_;
  std::condition_variable met_;
  int arrived_ = 0;
  int64_t generation_ = 0;
};

class ThreadPartition final : public Partition {
 public:
  ThreadPartition(Room &room, int part) : room_(room), part_(part) {}
  int Part() const override { return part_; }
  int Parts() const override { return room_.parts; }
  std::vector<int32_t> AllGather(std::span<const int32_t> mine) override {
    room_.ints[part_].assign(mine.begin(), mine.end());
    room_.Meet();
    std::vector<int32_t> all;
    for (const auto &each : room_.ints) all.insert(all.end(), each.begin(), each.end());
    room_.Meet();
    return all;
  }
  void Sum(std::span<int64_t> values) override {
    room_.longs[part_].assign(values.begin(), values.end());
    room_.Meet();
    if (part_ == 0)
      for (int q = 1; q < room_.parts; ++q)
        for (std::size_t i = 0; i < values.size(); ++i) values[i] += room_.longs[q][i];
    room_.Meet();
  }
  std::vector<double> Gather(std::span<const double> mine) override {
    room_.doubles[part_].assign(mine.begin(), mine.end());
    room_.Meet();
    std::vector<double> all;
    if (part_ == 0)
      for (const auto &each : room_.doubles) all.insert(all.end(), each.begin(), each.end());
    room_.Meet();
    return all;
  }

 private:
  Room &room_;
  int part_;
};

// run(partition) on `parts` threads, one a part; every part's answer.
template <typename Answer>
std::vector<Answer> RunParts(int parts, const std::function<Answer(Partition *)> &run) {
  Room room(parts);
  std::vector<std::optional<Answer>> answers(static_cast<std::size_t>(parts));
  {
    std::vector<std::jthread> threads;
    for (int p = 0; p < parts; ++p)
      threads.emplace_back([&, p] {
        ThreadPartition partition(room, p);
        answers[static_cast<std::size_t>(p)].emplace(run(&partition));
      });
  }
  std::vector<Answer> out;
  for (auto &a : answers) out.push_back(std::move(*a));
  return out;
}

std::vector<double> Values(int64_t n, double mean, unsigned seed) {
  std::mt19937_64 random(seed);
  std::normal_distribution<double> normal(mean, 1.0);
  std::vector<double> v(static_cast<std::size_t>(n));
  for (double &x : v) x = std::round(normal(random) * 100) / 100;  // some ties among ranks
  return v;
}

// The same double, NaN included.
bool Same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The same generator state: every table value bit for bit, both positions.
void ExpectSameGenerator(const quibrel::Ran3State &jumped, const quibrel::Ran3State &stepped) {
  EXPECT_EQ(jumped.next, stepped.next);
  EXPECT_EQ(jumped.lag, stepped.lag);
  EXPECT_EQ(std::memcmp(jumped.table, stepped.table, sizeof jumped.table), 0);
  // And the draws that follow (n values read the positions as Step does).
  quibrel::Ran3State a = jumped, b = stepped;
  for (int i = 0; i < 130; ++i) ASSERT_EQ(quibrel::Step(a), quibrel::Step(b)) << "draw " << i << " after";
}

// The jump ahead against Step, one draw at a time: from every position of
// the table (after seeding, and 1..55 draws on), from seeds and stream
// counts the library uses, and from states holding the value kModulus
// (which stands for residue 0 and lasts while a 0 lies 24 draws back).
TEST(Partition, GeneratorJumpIsSteppingDrawByDraw) {
  struct Start {
    std::string name;
    quibrel::Ran3State g;
  };
  std::vector<Start> starts;
  for (int32_t drawn = 0; drawn <= 55; ++drawn) {
    quibrel::Ran3State g{};
    quibrel::Seed(g, -1);
    for (int32_t i = 0; i < drawn; ++i) quibrel::Step(g);
    starts.push_back({"seed -1, " + std::to_string(drawn) + " steps", g});
  }
  starts.push_back({"stream 7", detail::LibraryGenerator(7)});
  {
    quibrel::Ran3State g{};
    quibrel::Seed(g, -123456789);
    starts.push_back({"seed -123456789", g});
  }
  // Rows of the last 55 values (oldest first) written in the table as Step
  // reads it: value kModulus where a 0 lies 24 back from the value it makes,
  // so it is made again once or twice before it dies out.
  std::mt19937 random(5);
  std::uniform_int_distribution<int32_t> value(1, static_cast<int32_t>(quibrel::kMaxTableValue) - 1);
  for (int32_t next : {0, 17, 55}) {
    float row[55];
    for (float &v : row) v = static_cast<float>(value(random));
    row[0] = row[3] = quibrel::kModulus;
    row[31] = row[34] = 0;  // the values 55 and 58 draws on: kModulus again
    quibrel::Ran3State g{};
    for (int32_t j = 0; j < 55; ++j) g.table[(next + j) % 55 + 1] = row[j];
    g.next = next;
    g.lag = (next + 30) % 55 + 1;
    starts.push_back({"kModulus in the table, next " + std::to_string(next), g});
  }
  {
    // Only 0 and kModulus: residues 0 for ever, the kModulus values living
    // on wherever a 0 lies 24 back (the jump steps throughout).
    quibrel::Ran3State g{};
    for (int32_t p = 1; p <= 55; ++p) g.table[p] = p % 3 == 0 ? quibrel::kModulus : 0.0f;
    g.lag = 31;
    starts.push_back({"only 0 and kModulus", g});
  }

  const int64_t counts[] = {0, 1, 2, 23, 24, 25, 30, 31, 32, 54, 55, 56, 109, 110, 111, 1000, 4001, 123457};
  for (const Start &start : starts)
    for (int64_t count : counts) {
      SCOPED_TRACE(testing::Message() << start.name << ", " << count << " draws");
      quibrel::Ran3State stepped = start.g, jumped = start.g;
      for (int64_t i = 0; i < count; ++i) quibrel::Step(stepped);
      detail::JumpAhead(jumped, count);
      ExpectSameGenerator(jumped, stepped);
    }
  // Long jumps, and Advance on either side of where it starts jumping,
  // against Draw (itself checked against Step by the generator's tests).
  for (int64_t count : {detail::kJumpFrom - 1, detail::kJumpFrom, int64_t{100000007}}) {
    SCOPED_TRACE(testing::Message() << count << " draws");
    quibrel::Ran3State drawn = starts[3].g, jumped = starts[3].g, advanced = starts[3].g;
    quibrel::Draw(drawn, nullptr, count);
    detail::JumpAhead(jumped, count);
    detail::Advance(advanced, count);
    ExpectSameGenerator(jumped, drawn);
    ExpectSameGenerator(advanced, drawn);
  }
}

// Each part's start: the permutation the plain loop has after part's first
// resamples, and a generator whose next shuffle of it gives the next one.
TEST(Partition, LibraryStartIsThePlainLoopsState) {
  struct Shape {
    int32_t n1, n2;
    int64_t stream, resamples;
  };
  // The last: parts start past kJumpFrom draws in, where the generator jumps.
  const Shape shapes[] = {{3, 4, 0, 50}, {20, 25, 7, 600}, {300, 401, 3, 40}, {1, 1, 2, 5}, {500, 501, 1, 2200}};
  for (const Shape &shape : shapes) {
    const int32_t n = shape.n1 + shape.n2;
    // The plain loop: the permutation before each resample.
    std::vector<std::vector<int32_t>> before;
    std::vector<int32_t> perm(static_cast<std::size_t>(n));
    std::vector<double> keys(static_cast<std::size_t>(n));
    std::iota(perm.begin(), perm.end(), 0);
    double *keyArray = keys.data();
    int32_t *permArray = perm.data();
    InitRan3(static_cast<int32_t>(shape.stream));
    for (int64_t r = 0; r <= shape.resamples; ++r) {
      before.push_back(perm);
      Melange(&keyArray, &permArray, shape.n1, shape.n2);
    }
    for (int parts : {2, 3, 7}) {
      for (int threads : {1, 3}) {
        for (bool keep : {true, false}) {
          SCOPED_TRACE(testing::Message() << shape.n1 << " + " << shape.n2 << ", " << parts << " parts, " << threads
                                          << " threads, keep " << keep);
          const auto starts = RunParts<detail::LibraryStart>(parts, [&](Partition *partition) {
            return detail::StartOfPart(n, shape.stream, detail::PartItems(shape.resamples, partition), true, keep,
                                       threads, partition, nullptr);
          });
          int64_t next = 0;
          for (int p = 0; p < parts; ++p) {
            const detail::LibraryStart &start = starts[static_cast<std::size_t>(p)];
            ASSERT_EQ(start.first, next) << "part " << p;  // contiguous, in order
            next += start.count;
            std::vector<int32_t> at = start.permutation;
            if (at.empty()) {
              at.resize(static_cast<std::size_t>(n));
              std::iota(at.begin(), at.end(), 0);
            }
            EXPECT_EQ(at, before[static_cast<std::size_t>(start.first)]) << "part " << p;
            // One shuffle on: the generator stands where the loop's does.
            quibrel::Ran3State generator = start.generator;
            auto scratch = std::make_unique<quibrel::SortScratch>();
            quibrel::Draw(generator, scratch->drawn, n);
            std::vector<double> sorted(static_cast<std::size_t>(n));
            quibrel::ShellSortByValues(*scratch, n, scratch->drawn, sorted.data(), at.data());
            EXPECT_EQ(at, before[static_cast<std::size_t>(start.first + 1)]) << "part " << p;
            // Kept by every part: each of its resamples' permutations.
            ASSERT_EQ(start.kept.empty(), !keep || start.count == 0) << "part " << p;
            for (int64_t r = 0; r < start.count && !start.kept.empty(); ++r) {
              const auto piece = std::upper_bound(start.pieceFirsts.begin(), start.pieceFirsts.end(), r) -
                                 start.pieceFirsts.begin() - 1;
              std::vector<int32_t> permutation(static_cast<std::size_t>(n));
              for (int32_t i = 0; i < n; ++i)
                permutation[i] = start.pieceStarts[static_cast<std::size_t>(piece)][start.kept[r * n + i]];
              ASSERT_EQ(permutation, before[static_cast<std::size_t>(start.first + r + 1)]) << "resample " << r;
            }
          }
          EXPECT_EQ(next, shape.resamples);
        }
      }
    }
  }
}

// What a run reports that the parts could change.
void ExpectSameResult(const Result &whole, const Result &merged) {
  EXPECT_EQ(merged.extreme, whole.extreme);
  EXPECT_EQ(merged.evaluated, whole.evaluated);
  EXPECT_TRUE(Same(merged.pvalue, whole.pvalue)) << merged.pvalue << " " << whole.pvalue;
  EXPECT_TRUE(Same(merged.ciLow, whole.ciLow) && Same(merged.ciHigh, whole.ciHigh));
  EXPECT_EQ(merged.hasConfInt, whole.hasConfInt);
  EXPECT_TRUE(Same(merged.confLow, whole.confLow) && Same(merged.confHigh, whole.confHigh))
      << merged.confLow << " " << merged.confHigh << " against " << whole.confLow << " " << whole.confHigh;
  EXPECT_TRUE(Same(merged.confLevel, whole.confLevel));
  EXPECT_EQ(merged.estimateNote, whole.estimateNote);
  ASSERT_EQ(merged.nullDistribution.size(), whole.nullDistribution.size());
  for (std::size_t i = 0; i < whole.nullDistribution.size(); ++i)
    ASSERT_TRUE(Same(merged.nullDistribution[i], whole.nullDistribution[i])) << "statistic " << i;
}

struct TestCase {
  const char *name;
  Design design;
  const char *statistic;
  Engine engine;
  bool exact;
  int64_t resamples;
  std::vector<int64_t> sizes;
  Alternative alternative = Alternative::kTwoSided;
  TwoSided twoSided = TwoSided::kDistance;
  double mu = 0;
};

// Statistics that keep the thresholds of the interval for a shift (diff,
// ranksum, one-sample mean) merge those too.
const TestCase kCases[] = {
    {"library_t", Design::kIndependent, "t", Engine::kLibrary, false, 3000, {30, 25}},
    {"library_diff_shifts", Design::kIndependent, "diff", Engine::kLibrary, false, 2000, {20, 24}},
    {"library_ranksum_doubled",
     Design::kIndependent,
     "ranksum",
     Engine::kLibrary,
     false,
     1500,
     {12, 15},
     Alternative::kTwoSided,
     TwoSided::kDoubled},
    {"library_fewer_resamples_than_parts", Design::kIndependent, "diff", Engine::kLibrary, false, 3, {6, 7}},
    {"library_three_groups", Design::kIndependent, "F", Engine::kLibrary, false, 1000, {8, 9, 10}},
    {"library_sign_flips",
     Design::kOneSample,
     "mean",
     Engine::kLibrary,
     false,
     2500,
     {40},
     Alternative::kGreater,
     TwoSided::kDistance,
     0.1},
    {"library_association", Design::kAssociation, "spearman", Engine::kLibrary, false, 1200, {30, 30}},
    {"large_ranksum", Design::kIndependent, "ranksum", Engine::kLarge, false, 2500, {200, 180}},
    {"large_sign_flips", Design::kPaired, "t", Engine::kLarge, false, 2000, {150, 150}},
    {"exact_diff", Design::kIndependent, "diff", Engine::kAuto, true, 0, {8, 9}},
    {"exact_three_groups", Design::kIndependent, "kruskal", Engine::kAuto, true, 0, {4, 4, 4}},
    {"exact_sign_flips", Design::kOneSample, "signedrank", Engine::kAuto, true, 0, {13}},
    {"exact_association", Design::kAssociation, "pearson", Engine::kAuto, true, 0, {7, 7}},
};

void PrintTo(const TestCase &c, std::ostream *os) { *os << c.name; }

class PartsTest : public testing::TestWithParam<TestCase> {};

TEST_P(PartsTest, MergeIntoTheUnsplitRun) {
  const TestCase &c = GetParam();
  std::vector<std::vector<double>> data;
  for (std::size_t j = 0; j < c.sizes.size(); ++j)
    data.push_back(Values(c.sizes[j], 0.3 * static_cast<double>(j), 11 + static_cast<unsigned>(j)));
  const std::vector<std::span<const double>> groups(data.begin(), data.end());
  Options o;
  o.design = c.design;
  o.statistic = c.statistic;
  o.engine = c.engine;
  o.exact = c.exact;
  if (!c.exact) o.resamples = c.resamples;
  o.alternative = c.alternative;
  o.twoSided = c.twoSided;
  o.mu = c.mu;
  o.stream = 5;
  o.threads = 1;
  o.keepNullDistribution = true;
  const Result whole = RunTest(groups, o);
  for (int parts : {2, 3, 5}) {
    for (int threads : {1, 2}) {
      SCOPED_TRACE(testing::Message() << parts << " parts, " << threads << " threads");
      Options split = o;
      split.threads = threads;
      const auto results = RunParts<Result>(parts, [&](Partition *partition) {
        Options mine = split;
        mine.partition = partition;
        return RunTest(groups, mine);
      });
      ExpectSameResult(whole, results[0]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, PartsTest, testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Partition, BlocksMergeIntoTheUnsplitRun) {
  const std::vector<double> x = Values(40, 0.4, 3), y = Values(45, 0, 4);
  std::vector<int32_t> bx(x.size()), by(y.size());
  for (std::size_t i = 0; i < bx.size(); ++i) bx[i] = static_cast<int32_t>(i % 3);
  for (std::size_t i = 0; i < by.size(); ++i) by[i] = static_cast<int32_t>(i % 3);
  const std::span<const double> groups[] = {x, y};
  const std::span<const int32_t> blocks[] = {bx, by};
  Options o;
  o.resamples = 2500;
  o.threads = 1;
  o.keepNullDistribution = true;
  const Result whole = RunBlocked(groups, blocks, o);
  for (int parts : {2, 3}) {
    const auto results = RunParts<Result>(parts, [&](Partition *partition) {
      Options mine = o;
      mine.threads = 2;
      mine.partition = partition;
      return RunBlocked(groups, blocks, mine);
    });
    ExpectSameResult(whole, results[0]);
  }
}

// Screens: counts, max-T step-down and single-step, min-P (its resampled
// statistics gathered), every variable's p.
TEST(Partition, ScreensMergeIntoTheUnsplitRun) {
  struct ScreenCase {
    const char *name;
    Engine engine;
    bool exact;
    int64_t resamples, subjects;
    const char *statistic;
  };
  const ScreenCase cases[] = {{"library", Engine::kLibrary, false, 1000, 30, "t"},
                              {"large", Engine::kLarge, false, 700, 30, "welch"},
                              {"exact", Engine::kAuto, true, 0, 12, "diff"}};
  for (const ScreenCase &c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t variables = 9;
    std::vector<double> values;
    for (int64_t v = 0; v < variables; ++v) {
      const std::vector<double> column = Values(c.subjects, 0, 100 + static_cast<unsigned>(v));
      values.insert(values.end(), column.begin(), column.end());
    }
    std::vector<int32_t> labels(static_cast<std::size_t>(c.subjects));
    for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = i < labels.size() / 2 ? 0 : 1;
    for (int64_t v = 0; v < 3; ++v)  // a few variables that differ between the groups
      for (int64_t i = 0; i < c.subjects / 2; ++i) values[static_cast<std::size_t>(v * c.subjects + i)] += 1;
    const ScreenData data{values, c.subjects, labels, {}};
    ScreenOptions o;
    o.test.engine = c.engine;
    o.test.exact = c.exact;
    o.test.statistic = c.statistic;
    if (!c.exact) o.test.resamples = c.resamples;
    o.test.threads = 1;
    o.adjustments = ParseAdjustments("all");
    const ScreenResult whole = RunScreen(data, o);
    for (int parts : {2, 3}) {
      const auto results = RunParts<ScreenResult>(parts, [&](Partition *partition) {
        ScreenOptions mine = o;
        mine.test.threads = 2;
        mine.test.partition = partition;
        return RunScreen(data, mine);
      });
      const ScreenResult &merged = results[0];
      ASSERT_EQ(merged.variables.size(), whole.variables.size());
      for (std::size_t v = 0; v < whole.variables.size(); ++v) {
        SCOPED_TRACE(testing::Message() << parts << " parts, variable " << v);
        EXPECT_EQ(merged.variables[v].extreme, whole.variables[v].extreme);
        EXPECT_TRUE(Same(merged.variables[v].pvalue, whole.variables[v].pvalue));
        for (std::size_t a = 0; a < kAdjustmentCount; ++a)
          EXPECT_TRUE(Same(merged.variables[v].adjusted[a], whole.variables[v].adjusted[a])) << "adjustment " << a;
      }
    }
  }
}

}  // namespace
