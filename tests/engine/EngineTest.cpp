// The resampling engines: the same answer, bit for bit, on any number of
// threads (one thread is the plain loop over the library's shuffle); the
// large engine's draws against an independent Philox and its p-values
// against exact enumeration; cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Engines.h"
#include "Generator.h"
#include "KeySort.h"
#include "LargeEngine.h"
#include "LibraryEngine.h"
#include "Driver.h"
#include "LibraryStatistic.h"
#include "Quibrel1.h"
#include "Statistics.h"

namespace {

using namespace quibrel::engine;
using detail::Sample;

// Values with ties (one decimal), from a fixed seed.
std::vector<double> Data(int n, unsigned seed, double shift = 0) {
  // The same n, seed and shift give the same values on each call, so runs that are compared work
  // on equal data. An n of zero gives an empty sample.
  std::mt19937 random(seed);
  std::normal_distribution<double> normal(shift, 1.0);
  std::vector<double> v(static_cast<std::size_t>(n));
  // Rounding to one decimal makes the ties: 0.1234 becomes 1.234, then 1, then 0.1, and so does
  // 0.0871.
  for (double &x : v) x = std::round(normal(random) * 10) / 10;
  return v;
}

// Comparing bit patterns is stricter than == in that 0.0 and -0.0 differ, yet a NaN equals another
// NaN of the same bits, so an undefined result can still be compared between runs.
uint64_t Bits(double x) { return std::bit_cast<uint64_t>(x); }

// One run of RunTest without its thread count, which RunCase takes apart so that the same case can
// be repeated on different numbers of threads. The tables below fill it by position, so the order
// of the fields matters.
struct Case {
  const char *name;
  Design design;
  const char *statistic;
  std::vector<int> sizes;
  Engine engine;
  bool exact;
  int64_t resamples;
};

// GoogleTest finds this function by argument-dependent lookup and prints the name of a failing
// case instead of its raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Builds the groups afresh from fixed seeds: group j uses seed 17 + j and is shifted by 0.3 j, so
// three groups centre on 0, 0.3 and 0.6. Since data and stream depend on the case alone, two calls
// that differ only in threads must agree.
Result RunCase(const Case &c, int threads, const Progress &progress = {}) {
  std::vector<std::vector<double>> data;
  for (std::size_t j = 0; j < c.sizes.size(); ++j)
    data.push_back(Data(c.sizes[j], 17 + static_cast<unsigned>(j), 0.3 * static_cast<double>(j)));
  // The spans only view the vectors in data, so data must be complete here and must outlive the
  // RunTest call.
  std::vector<std::span<const double>> groups(data.begin(), data.end());
  Options o;
  o.design = c.design;
  o.statistic = c.statistic;
  o.engine = c.engine;
  o.exact = c.exact;
  o.resamples = c.resamples;
  o.stream = 3;
  o.threads = threads;
  // ThreadsTest compares the statistics one by one and needs them kept; the counts alone could
  // agree while single resamples differed.
  o.keepNullDistribution = true;
  return RunTest(groups, o, progress);
}

// The designs cover two groups, three groups, pairs and one sample. Sample sizes of 70 need more
// than 64 signs, so a pattern does not fit one 64-bit word. The exact cases stay small: 7 and 9
// values have 11440 splits, 6 and 8 have 3003, 4, 4 and 5 have 90090, and 13 signs have 8192
// patterns.
const Case kCases[] = {
    {"t_library", Design::kIndependent, "t", {7, 9}, Engine::kLibrary, false, 3000},
    {"diff_library", Design::kIndependent, "diff", {7, 9}, Engine::kLibrary, false, 3000},
    {"welch_library", Design::kIndependent, "welch", {7, 9}, Engine::kLibrary, false, 3000},
    {"median_library", Design::kIndependent, "median", {7, 9}, Engine::kLibrary, false, 3000},
    {"ranksum_library", Design::kIndependent, "ranksum", {7, 9}, Engine::kLibrary, false, 3000},
    {"F_library", Design::kIndependent, "F", {4, 4, 5}, Engine::kLibrary, false, 3000},
    {"kruskal_library", Design::kIndependent, "kruskal", {4, 4, 5}, Engine::kLibrary, false, 3000},
    {"paired_t_library", Design::kPaired, "t", {12, 12}, Engine::kLibrary, false, 3000},
    {"signedrank_library", Design::kOneSample, "signedrank", {70}, Engine::kLibrary, false, 3000},
    {"t_library_2001", Design::kIndependent, "t", {1000, 1001}, Engine::kLibrary, false, 600},
    {"diff_large", Design::kIndependent, "diff", {7, 9}, Engine::kLarge, false, 3000},
    {"t_large_group2_chosen", Design::kIndependent, "t", {9, 7}, Engine::kLarge, false, 3000},
    {"ranksum_large", Design::kIndependent, "ranksum", {7, 9}, Engine::kLarge, false, 3000},
    {"welch_large", Design::kIndependent, "welch", {7, 9}, Engine::kLarge, false, 3000},
    {"median_large", Design::kIndependent, "median", {7, 9}, Engine::kLarge, false, 3000},
    {"kruskal_large", Design::kIndependent, "kruskal", {4, 4, 5}, Engine::kLarge, false, 3000},
    {"mean_large", Design::kPaired, "mean", {70, 70}, Engine::kLarge, false, 3000},
    {"diff_exact", Design::kIndependent, "diff", {7, 9}, Engine::kAuto, true, kDefaultResamples},
    {"median_exact", Design::kIndependent, "median", {6, 8}, Engine::kAuto, true, kDefaultResamples},
    {"F_exact", Design::kIndependent, "F", {4, 4, 5}, Engine::kAuto, true, kDefaultResamples},
    {"one_sample_t_exact", Design::kOneSample, "t", {13}, Engine::kAuto, true, kDefaultResamples},
};

class ThreadsTest : public testing::TestWithParam<Case> {};

// Counts, p-value, interval and every kept statistic: bit for bit.
TEST_P(ThreadsTest, EveryThreadCountGivesTheSameBits) {
  // The run on one thread is the reference for the others.
  const Result one = RunCase(GetParam(), 1);
  // Makes sure the statistics were really kept; with an empty vector the memcmp below would
  // compare nothing and pass.
  ASSERT_EQ(one.nullDistribution.size(), static_cast<std::size_t>(one.evaluated));
  for (int threads : {2, 3}) {
    SCOPED_TRACE(threads);
    const Result many = RunCase(GetParam(), threads);
    EXPECT_EQ(many.extreme, one.extreme);
    EXPECT_EQ(Bits(many.pvalue), Bits(one.pvalue));
    EXPECT_EQ(Bits(many.confLow), Bits(one.confLow));
    EXPECT_EQ(Bits(many.confHigh), Bits(one.confHigh));
    // Must stop the test on a mismatch, because memcmp reads the reference's length from both
    // arrays.
    ASSERT_EQ(many.nullDistribution.size(), one.nullDistribution.size());
    // The comparison goes by position, so statistics that are right but stored in another order
    // than that of the single thread fail too.
    EXPECT_EQ(std::memcmp(many.nullDistribution.data(), one.nullDistribution.data(),
                          one.nullDistribution.size() * sizeof(double)),
              0);
  }
}

// The case name becomes part of the test name, so names in kCases must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Engines, ThreadsTest, testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The library engine's shuffle in steps (keys drawn in batches, orders
// sorted apart, composed in sequence) against InitRan3 and one Melange a
// resample: every permutation, with keys that tie among them.
TEST(LibraryShuffle, StepsGiveMelangesPermutations) {
  struct Shape {
    int32_t n1, n2;
    // The batch is the number of resamples handed to one Draw and one Compose. Where it does not
    // divide the resamples, the last batch is short: 300 resamples by 7 end with a batch of 6.
    int64_t stream, resamples, batch;
  };
  // Besides, both sides of the sizes at which the sort changes method, and
  // of the count from which draws are made in a row (a batch of one: one
  // shuffle's draws a call).
  using quibrel::kRanksUpTo, quibrel::kThreeDigitsUpTo;
  // The last two shapes have rowFrom - 1 and rowFrom values in all, one just below the limit and
  // one on it.
  const auto rowFrom = static_cast<int32_t>(quibrel::kDrawRowFrom);
  const Shape shapes[] = {{1, 1, 0, 300, 7},
                          {3, 5, 0, 3000, 64},
                          {10, 10, 1, 3000, 1},
                          {40, 60, 12345, 2000, 13},
                          {300, 400, 7, 400, 16},
                          {1000, 1001, 3, 300, 16},
                          {1000, 1001, 0, 100, 100},
                          {kRanksUpTo / 2, kRanksUpTo / 2, 5, 1000, 9},
                          {kRanksUpTo / 2, kRanksUpTo / 2 + 1, 5, 1000, 9},
                          {kThreeDigitsUpTo / 2, kThreeDigitsUpTo / 2, 6, 200, 16},
                          {kThreeDigitsUpTo / 2, kThreeDigitsUpTo / 2 + 1, 6, 200, 16},
                          {1, rowFrom - 2, 8, 500, 1},
                          {1, rowFrom - 1, 8, 500, 1}};
  for (const Shape &shape : shapes) {
    SCOPED_TRACE(testing::Message() << shape.n1 << " + " << shape.n2 << ", stream " << shape.stream);
    const int32_t n = shape.n1 + shape.n2;
    std::vector<int32_t> perm(static_cast<std::size_t>(n));
    std::vector<double> keys(static_cast<std::size_t>(n));
    std::iota(perm.begin(), perm.end(), 0);
    double *keyArray = keys.data();
    int32_t *permArray = perm.data();
    // Melange draws from the generator that InitRan3 seeds, so this must come before the first
    // Melange of each shape, with the same stream that the LibraryShuffle gets.
    InitRan3(static_cast<int32_t>(shape.stream));

    detail::LibraryShuffle shuffle(n, shape.stream);
    auto scratch = std::make_unique<detail::LibraryShuffle::Scratch>();
    // Row r of a batch starts at r * n in both arrays. With n = 8 and a batch of 64 there are 512
    // places, and resample 2 has places 16 to 23.
    std::vector<uint32_t> values(static_cast<std::size_t>(shape.batch * n));
    std::vector<int32_t> orders(values.size());
    int64_t tied = 0;
    for (int64_t first = 0; first < shape.resamples; first += shape.batch) {
      const int64_t count = std::min(shape.batch, shape.resamples - first);
      shuffle.Draw(values.data(), count);
      for (int64_t r = 0; r < count; ++r) {
        // Sorts a copy, because Order below still needs the drawn values in their places.
        std::vector<uint32_t> sorted(values.begin() + r * n, values.begin() + (r + 1) * n);
        std::sort(sorted.begin(), sorted.end());
        // Adds one for a resample with at least one pair of equal keys, however many pairs it has.
        tied += std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
        // Order looks at one row only and does not depend on the rows before it, which is what
        // lets the sorts be done apart from each other.
        detail::LibraryShuffle::Order(*scratch, n, values.data() + r * n, orders.data() + r * n);
      }
      // Turns the separate orders into the running permutations, in place. It needs the whole
      // batch sorted first, and batches must come in sequence, since each permutation builds on
      // the one before, also across the border of two batches.
      shuffle.Compose(orders.data(), count);
      for (int64_t r = 0; r < count; ++r) {
        // The array perm is not reset between resamples: Melange shuffles what the previous call
        // left, just as Compose carries its permutation on. One wrong resample would therefore
        // spoil those after it, so the check stops at the first.
        Melange(&keyArray, &permArray, shape.n1, shape.n2);
        ASSERT_TRUE(std::equal(perm.begin(), perm.end(), orders.begin() + r * n)) << "resample " << first + r;
      }
    }
    // Equal keys are too rare in small samples to demand them, so only the shapes with 700 values
    // or more have to show that ties were met.
    if (n >= 700) {
      EXPECT_GT(tied, 5) << "keys that tie must be among the cases";
    }
  }
}

// The whole library engine, on 1, 2 and 3 threads, against the plain loop
// of the exported routines (InitRan3, Melange, StatistiqueTest for t and
// diff; Ran3 for signs): every statistic, the count and the shift
// thresholds, bit for bit. Small samples with many tied values; 2001 values.
TEST(LibraryEngine, MatchesThePlainLoopOfTheExportedRoutines) {
  struct Shape {
    const char *statistic;
    Design design;
    std::vector<int64_t> sizes;
    int levels;  // values drawn from 0 .. levels - 1 (heavy ties), or 0: continuous
    int64_t stream, resamples;
  };
  const Shape shapes[] = {{"t", Design::kIndependent, {6, 7}, 3, 0, 5001},
                          {"diff", Design::kIndependent, {9, 9}, 2, 4, 5001},
                          {"ranksum", Design::kIndependent, {30, 45}, 4, 2, 3001},
                          {"median", Design::kIndependent, {20, 25}, 3, 9, 2001},
                          {"t", Design::kIndependent, {1000, 1001}, 0, 3, 500},
                          {"diff", Design::kIndependent, {1500, 501}, 5, 0, 300},
                          {"signedrank", Design::kOneSample, {60}, 4, 5, 3001}};
  for (const Shape &shape : shapes) {
    SCOPED_TRACE(testing::Message() << shape.statistic << " " << shape.sizes[0]);
    Sample s;
    // The Sample keeps only a pointer to the statistic's definition, not a copy.
    s.def = &detail::FindStatistic(shape.design, shape.sizes.size(), shape.statistic);
    s.sizes = shape.sizes;
    const int64_t n = std::accumulate(shape.sizes.begin(), shape.sizes.end(), int64_t{0});
    std::mt19937 random(static_cast<unsigned>(n));
    std::normal_distribution<double> normal;
    // With levels = 3 the values are -1, 0 and 1, so ties are heavy and zeros occur; the
    // signed-rank shape has values from -1 to 2.
    for (int64_t i = 0; i < n; ++i)
      s.values.push_back(shape.levels > 0 ? static_cast<double>(random() % static_cast<unsigned>(shape.levels)) - 1
                                          : normal(random));
    // Works from the values and sizes, so both must be in place before it, and it must run before
    // anything is evaluated on the sample.
    detail::FillTotalsAndTolerance(s);
    const detail::Evaluation observed = detail::Observed(s);
    const bool shifts = s.def->id == detail::Id::kDiff;

    // The plain loop.
    std::vector<double> expected;
    int64_t extreme = 0;
    std::vector<int32_t> order(static_cast<std::size_t>(n));
    std::vector<double> keys(static_cast<std::size_t>(n)), scratch(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    double *keyArray = keys.data();
    int32_t *orderArray = order.data();
    InitRan3(static_cast<int32_t>(shape.stream));
    // Kept outside the resample loop, because Ran3 takes its address and must find the same
    // variable again at the next draw. The one-sample shape has stream 5 and so starts from 1.
    int32_t seed = shape.stream == 0 ? -1 : 1;
    const auto n1 = static_cast<int32_t>(shape.sizes[0]), rest = static_cast<int32_t>(n - n1);
    for (int64_t r = 0; r < shape.resamples; ++r) {
      detail::Evaluation e;
      if (shape.design == Design::kOneSample) {
        // One bit a value, 64 to a word, rounded up: 60 values take (60 + 63) / 64 = 1 word. The
        // vector is new and zero for each resample, so no sign carries over.
        std::vector<uint64_t> negative(static_cast<std::size_t>((n + 63) / 64));
        // Takes one draw for each value in index order; another order would give other signs from
        // the same stream.
        for (int64_t i = 0; i < n; ++i)
          if (Ran3(&seed) < 0.5f) negative[static_cast<std::size_t>(i >> 6)] |= uint64_t{1} << (i & 63);
        e = detail::EvaluateSigns(s, negative.data());
      } else {
        // As in the shuffle test, the order carries on from resample to resample. The first n1
        // entries are group 1.
        Melange(&keyArray, &orderArray, n1, rest);
        e = detail::EvaluateSplit(s, orderArray, scratch.data());
        // Only the value is replaced by the library's own; the key stays that of EvaluateSplit.
        // The last argument of StatistiqueTest is true for t and false for diff.
        if (s.def->id == detail::Id::kT || s.def->id == detail::Id::kDiff)
          e.value = StatistiqueTest(s.values.data(), nullptr, orderArray, n1, rest, s.def->id == detail::Id::kT);
      }
      expected.push_back(e.value);
      // The count compares keys, not values, so it does not depend on which routine gave the
      // value.
      extreme += detail::AtLeastAsExtreme(s, Alternative::kTwoSided, e.key, observed.key);
    }

    detail::Interval firstInterval;
    // The last number is one more than the resamples, the same relation as in the ShiftThresholds
    // test, where a rule for total goes with total - 1 thresholds.
    const detail::ShiftRule rule{Alternative::kTwoSided, 0.95, 1, shape.resamples + 1};
    for (int threads : {1, 2, 3}) {
      SCOPED_TRACE(threads);
      // Each thread count needs a fresh tally, since counts and statistics add up in it.
      // Statistics other than diff pass no rule and keep no thresholds.
      detail::Tally tally(s, Alternative::kTwoSided, observed, true, shifts ? &rule : nullptr);
      detail::RunSettings settings;
      settings.resamples = shape.resamples;
      settings.stream = shape.stream;
      // Equality of bits with the plain loop needs the library's own value for t and diff; a value
      // formed from the key agrees only within rounding, as a later test measures.
      settings.splitStatistic = ref::LibraryStatistic;
      settings.threads = threads;
      detail::RunLibraryEngine(s, settings, tally);
      EXPECT_EQ(tally.extreme, extreme);
      ASSERT_EQ(tally.statistics.size(), expected.size());
      EXPECT_EQ(std::memcmp(tally.statistics.data(), expected.data(), expected.size() * sizeof(double)), 0);
      if (!shifts) continue;
      const detail::Interval interval = detail::ShiftInterval(tally.shifts, tally.always, rule);
      // The plain loop forms no interval, so the one from a single thread serves as the reference
      // for 2 and 3 threads.
      if (threads == 1) firstInterval = interval;
      EXPECT_TRUE(interval.valid);
      EXPECT_EQ(Bits(interval.low), Bits(firstInterval.low));
      EXPECT_EQ(Bits(interval.high), Bits(firstInterval.high));
      // A resample either leaves a threshold or is counted in always, so the two together must
      // make up the resamples; a loss in merging would show here.
      EXPECT_EQ(tally.shifts.count(), shape.resamples - tally.always);
    }
  }
}

// The thresholds a run keeps for the shift interval: whatever the order
// of additions and merges (as parts of a run arrive), the k-th smallest and
// largest are those of all the thresholds sorted, ties and repeated values
// included, for every alternative and for kept counts from 0 to past the
// buffer's first trim.
TEST(ShiftThresholds, KeepTheOrderStatisticsOfAllThresholds) {
  std::mt19937 random(5);
  for (int64_t total : {1, 40, 3000, 100000})
    for (Alternative alternative : {Alternative::kTwoSided, Alternative::kGreater, Alternative::kLess})
      for (double level : {0.5, 0.95, 0.999}) {
        const detail::ShiftRule rule{alternative, level, 1, total};
        // The number of thresholds the rule has to keep at the ends. Only order statistics up to
        // this rank may be asked for below.
        const int64_t keep = rule.Needed(0);
        SCOPED_TRACE(testing::Message() << total << " thresholds, level " << level << ", keep " << keep);
        std::vector<double> all;
        // Two collections play a run and one of its parts: thresholds go into part, which is
        // merged into kept from time to time.
        detail::ShiftThresholds kept(rule), part = kept.Empty();
        // A total of 1 adds nothing, so merging and counting are tried on empty collections as
        // well.
        for (int64_t i = 0; i < total - 1; ++i) {
          // For a total of 3000 there are 752 possible values for 2999 draws, about four of each.
          // Eighths are exact in binary, so the checks below can ask for equality.
          const double t = static_cast<double>(random() % (total / 4 + 2)) / 8;  // some repeated values
          all.push_back(t);
          part.Add(t);
          // Merges after about every fiftieth addition, at random places, so parts have uneven
          // sizes. The exchange leaves an empty part with the same rule to go on with.
          if (random() % 50 == 0) kept.Merge(std::exchange(part, kept.Empty()));
        }
        // Whatever came after the last random merge is still in part and would be missing without
        // this.
        kept.Merge(std::move(part));
        ASSERT_EQ(kept.count(), total - 1);
        std::sort(all.begin(), all.end());
        // No more can be asked for than is kept or was added. For a total of 1 this is 0, and the
        // loop then skips every rank.
        const int64_t most = std::min<int64_t>(keep, total - 1);
        for (int64_t k : {int64_t{1}, int64_t{2}, most / 2, most - 1, most}) {
          if (k < 1 || k > most) continue;
          // A one-sided rule is asked for one end only: kGreater for the smallest, kLess for the
          // largest, and two-sided for both.
          if (alternative != Alternative::kLess) {
            ASSERT_EQ(kept.Smallest(k), all[k - 1]) << k;
          }
          if (alternative != Alternative::kGreater) {
            ASSERT_EQ(kept.Largest(k), all[all.size() - k]) << k;
          }
        }
      }
}

// t and diff from the group-1 sum (the comparison key the driver forms
// anyway) against the library's StatistiqueTest on the same splits: within
// 1e-12 relative on typical data, so either may give a resample's value.
TEST(LibraryEngine, ValueFromTheKeyAgreesWithStatistiqueTest) {
  for (const char *statistic : {"t", "diff"})
    for (int64_t n1 : {10, 100, 1000}) {
      // Makes the groups unequal: 10 goes with 14, 100 with 134 and 1000 with 1334.
      const int64_t n2 = n1 + 1 + n1 / 3;
      SCOPED_TRACE(testing::Message() << statistic << " " << n1 << " + " << n2);
      Sample s;
      s.def = &detail::FindStatistic(Design::kIndependent, 2, statistic);
      s.sizes = {n1, n2};
      std::mt19937 random(static_cast<unsigned>(n1));
      std::normal_distribution<double> normal(3.0, 2.0);
      for (int64_t i = 0; i < n1 + n2; ++i) s.values.push_back(normal(random) + (i < n1 ? 0.5 : 0));
      detail::FillTotalsAndTolerance(s);
      std::vector<int32_t> order(static_cast<std::size_t>(n1 + n2));
      std::iota(order.begin(), order.end(), 0);
      std::vector<double> scratch(order.size());
      double largest = 0;
      for (int r = 0; r < 200; ++r) {
        if (r > 0) std::shuffle(order.begin(), order.end(), random);  // the observed split first
        const double fast = detail::EvaluateSplit(s, order.data(), scratch.data()).value;
        const double library = StatistiqueTest(s.values.data(), nullptr, order.data(), static_cast<int32_t>(n1),
                                               static_cast<int32_t>(n2), statistic[0] == 't');
        // The difference is relative for values above 1 in size and absolute below, so a statistic
        // near zero does not blow up the ratio: at 0.02 the allowance is 1e-12, at 5 it is 5e-12.
        largest = std::max(largest, std::fabs(fast - library) / std::max(1.0, std::fabs(library)));
      }
      EXPECT_LT(largest, 1e-12);
    }
}

// Philox4x32-10 written out from its definition.
std::array<uint32_t, 4> Philox(std::array<uint32_t, 4> c, std::array<uint32_t, 2> k) {
  for (int round = 0; round < 10; ++round) {
    // The key is raised before each round but the first, nine times in all.
    if (round > 0) {
      k[0] += 0x9E3779B9u;
      k[1] += 0xBB67AE85u;
    }
    // Both products must be taken in 64 bits, as the next step uses the high and the low half of
    // each.
    const uint64_t p0 = uint64_t{0xD2511F53u} * c[0], p1 = uint64_t{0xCD9E8D57u} * c[2];
    // The right side is formed in full from the old words before c changes, so c[1] and c[3] are
    // still those of the previous round.
    c = {static_cast<uint32_t>(p1 >> 32) ^ c[1] ^ k[0], static_cast<uint32_t>(p1),
         static_cast<uint32_t>(p0 >> 32) ^ c[3] ^ k[1], static_cast<uint32_t>(p0)};
  }
  return c;
}

// Checks the reference itself against fixed answers, since the tests below judge the engine by it.
TEST(LargeEngineDraws, PhiloxMatchesThePublishedKnownAnswers) {
  EXPECT_EQ(Philox({0, 0, 0, 0}, {0, 0}), (std::array<uint32_t, 4>{0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}));
  EXPECT_EQ(Philox({~0u, ~0u, ~0u, ~0u}, {~0u, ~0u}),
            (std::array<uint32_t, 4>{0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}));
  EXPECT_EQ(Philox({0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344}, {0xa4093822, 0x299f31d0}),
            (std::array<uint32_t, 4>{0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}));
}

// The documented rule, from the independent Philox: words of resample r of
// stream K, and Lemire's bounded draws.
struct Words {
  int64_t stream, resample;
  uint64_t block = 0;
  std::array<uint32_t, 4> out{};
  // Four means the block is used up, so the first call of Next makes block 0.
  int used = 4;
  uint32_t Next() {
    if (used == 4) {
      // The resample fills the low two counter words and the block the high two: resample
      // 4294967296 + 7, block 0, gives 7, 1, 0, 0. Resamples thus never share a counter, and any
      // one can be made without those before it.
      out = Philox({static_cast<uint32_t>(resample), static_cast<uint32_t>(resample >> 32),
                    static_cast<uint32_t>(block), static_cast<uint32_t>(block >> 32)},
                   {static_cast<uint32_t>(stream), static_cast<uint32_t>(stream >> 32)});
      ++block;
      used = 0;
    }
    return out[used++];
  }
  uint32_t Below(uint32_t s) {
    // This is 2^32 mod s, the number of low halves to reject so that all results are equally
    // likely. For s = 1000 it is 296; for a power of two it is 0 and nothing is rejected. Even s =
    // 1, whose result is always 0, uses up a word.
    const uint32_t threshold = static_cast<uint32_t>((uint64_t{1} << 32) % s);
    for (;;) {
      const uint64_t m = uint64_t{Next()} * s;
      if (static_cast<uint32_t>(m) >= threshold) return static_cast<uint32_t>(m >> 32);
    }
  }
};

TEST(LargeEngineDraws, WordsAndBoundedDrawsFollowTheRule) {
  for (int64_t stream : {int64_t{0}, int64_t{5}, int64_t{2147483647}})
    for (int64_t resample : {int64_t{0}, int64_t{1}, int64_t{4294967296} + 7}) {
      detail::PhiloxWords words(stream, resample);
      Words expected{stream, resample};
      // Forty words run through ten blocks, so the step from block to block is covered.
      for (int i = 0; i < 40; ++i) ASSERT_EQ(words.Next(), expected.Next());
      // Bounds near 2^32 reject often; small ones rarely.
      for (uint32_t bound : {1u, 2u, 3u, 1000u, 2147483649u, 4294967295u})
        for (int i = 0; i < 20; ++i) ASSERT_EQ(words.Below(bound), expected.Below(bound)) << bound;
    }
}

// The statistics the engine tallies for stream 0, from draws made by the
// rule: values are distinct powers of two, so a sum names its group exactly.
TEST(LargeEngineDraws, ResamplesOfStreamZeroAreTheDocumentedOnes) {
  struct Shape {
    const char *statistic;
    Design design;
    std::vector<int64_t> sizes;
  };
  const Shape shapes[] = {{"diff", Design::kIndependent, {4, 9}},
                          {"diff", Design::kIndependent, {9, 4}},
                          {"median", Design::kIndependent, {5, 6}},
                          {"mean", Design::kOneSample, {45}}};
  for (const Shape &shape : shapes) {
    SCOPED_TRACE(testing::Message() << shape.statistic << " " << shape.sizes[0]);
    Sample s;
    s.def = &detail::FindStatistic(shape.design, shape.sizes.size() == 1 ? 1 : 2, shape.statistic);
    s.sizes = shape.sizes;
    const int64_t n = std::accumulate(shape.sizes.begin(), shape.sizes.end(), int64_t{0});
    // With at most 45 values, every sum of these powers is a whole number below 2^53 and so exact
    // in a double, in whatever order it is added.
    for (int64_t i = 0; i < n; ++i) s.values.push_back(std::ldexp(1.0, static_cast<int>(i)));
    detail::FillTotalsAndTolerance(s);
    constexpr int64_t kResamples = 50;
    // Only the kept statistics are checked, so the observed evaluation may be left empty.
    detail::Tally tally(s, Alternative::kTwoSided, {}, true, nullptr);
    detail::RunSettings settings;
    settings.resamples = kResamples;
    settings.threads = 2;
    detail::RunLargeEngine(s, settings, tally);
    ASSERT_EQ(tally.statistics.size(), static_cast<std::size_t>(kResamples));
    for (int64_t r = 0; r < kResamples; ++r) {
      Words words{0, r};
      double expected = 0;
      if (shape.design == Design::kOneSample) {
        double sum = 0;
        uint32_t word = 0;
        for (int64_t i = 0; i < n; ++i) {
          // One word serves 32 values, lowest bit first. With 45 values the second word gives its
          // low 13 bits, and value 33 takes its bit 1. A set bit makes the value negative.
          if (i % 32 == 0) word = words.Next();
          sum += (word >> (i % 32) & 1) ? -s.values[i] : s.values[i];
        }
        expected = sum / static_cast<double>(n);
      } else if (std::string(shape.statistic) == "diff") {
        // Only the smaller group is drawn. For sizes 9 and 4 the four chosen values are group 2,
        // and the sum of group 1 is the total less theirs.
        const int64_t n1 = shape.sizes[0], n2 = shape.sizes[1], k = std::min(n1, n2);
        std::vector<int64_t> order(static_cast<std::size_t>(n));
        std::iota(order.begin(), order.end(), 0);
        double chosen = 0;
        for (int64_t i = 0; i < k; ++i) {
          // A shuffle stopped after k steps: place i takes one of the n - i values not yet chosen.
          // With 13 values the bounds are 13, 12, 11 and 10.
          std::swap(order[i], order[i + words.Below(static_cast<uint32_t>(n - i))]);
          chosen += s.values[order[i]];
        }
        // The sum of 2^0 to 2^(n-1); for 13 values it is 8191.
        const double total = std::ldexp(1.0, static_cast<int>(n)) - 1;
        const double sum1 = n1 <= n2 ? chosen : total - chosen;
        expected = sum1 / n1 - (total - sum1) / n2;
      } else {
        std::vector<double> order(static_cast<std::size_t>(n));
        // Builds the permutation from the inside out, starting from order[0] = 0. At i = 1 a draw
        // of 0 gives 1, 0 and a draw of 1 gives 0, 1. The copy to place i must come before place j
        // is overwritten.
        for (int64_t i = 1; i < n; ++i) {
          const uint32_t j = words.Below(static_cast<uint32_t>(i + 1));
          order[i] = order[j];
          order[j] = static_cast<double>(i);
        }
        // Until here the vector holds indices as doubles; now each is replaced by its value.
        for (double &x : order) x = s.values[static_cast<std::size_t>(x)];
        const auto median = [](std::vector<double> v) {
          std::sort(v.begin(), v.end());
          const std::size_t m = v.size() / 2;
          return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
        };
        const auto split = order.begin() + shape.sizes[0];
        expected = median({order.begin(), split}) - median({split, order.end()});
      }
      // Exact equality is meant: the sums carry no rounding, and the few divisions are written to
      // round as the engine's do.
      EXPECT_EQ(tally.statistics[static_cast<std::size_t>(r)], expected) << "resample " << r;
    }
  }
}

// Monte Carlo p-values of the large engine against every split or pattern.
TEST(LargeEngine, PValuesAgreeWithExactEnumeration) {
  const Case cases[] = {{"t", Design::kIndependent, "t", {6, 8}, Engine::kLarge, false, 40000},
                        {"ranksum", Design::kIndependent, "ranksum", {8, 6}, Engine::kLarge, false, 40000},
                        {"median", Design::kIndependent, "median", {6, 8}, Engine::kLarge, false, 40000},
                        {"kruskal", Design::kIndependent, "kruskal", {4, 4, 5}, Engine::kLarge, false, 40000},
                        {"signedrank", Design::kPaired, "signedrank", {14, 14}, Engine::kLarge, false, 40000}};
  for (const Case &c : cases) {
    Case exact = c;
    exact.exact = true;
    exact.engine = Engine::kAuto;
    const double p = RunCase(exact, 0).pvalue;
    const Result mc = RunCase(c, 0);
    // The standard error of a share p among the resamples. With p = 0.25 and 40000 resamples it is
    // about 0.0022, so the check allows about 0.0097 and one resample more.
    const double sd = std::sqrt(p * (1 - p) / static_cast<double>(c.resamples));
    EXPECT_NEAR(mc.pvalue, p, 4.5 * sd + 1.0 / static_cast<double>(c.resamples)) << c.name << " exact " << p;
    EXPECT_GT(p, 0.01) << c.name;  // a case where Monte Carlo error is worth checking
  }
}

// A stop asked for by the progress callback ends the run within a moment,
// on any engine; the callback is only ever called from the calling thread.
TEST(Cancellation, StopsPromptlyFromTheCallingThread) {
  const Case cases[] = {{"large", Design::kIndependent, "diff", {200000, 200000}, Engine::kLarge, false, 1000000},
                        {"library", Design::kIndependent, "welch", {1000, 1000}, Engine::kLibrary, false, 2000000},
                        {"exact", Design::kIndependent, "median", {10, 10}, Engine::kAuto, true, kDefaultResamples}};
  for (const Case &c : cases)
    for (int threads : {1, 3}) {
      SCOPED_TRACE(testing::Message() << c.name << ", threads " << threads);
      const auto caller = std::this_thread::get_id();
      // Atomic, so that a call from a wrong thread is counted properly and not itself a data race
      // on the counters.
      std::atomic<int> calls{0}, elsewhere{0};
      std::chrono::steady_clock::time_point asked;
      // Returning true lets the run go on and false stops it. The first call goes on, so the stop
      // comes in the midst of a run.
      const Progress stop = [&](int64_t, int64_t) {
        elsewhere += std::this_thread::get_id() != caller;
        if (++calls < 2) return true;
        asked = std::chrono::steady_clock::now();
        return false;
      };
      EXPECT_THROW(RunCase(c, threads, stop), Cancelled);
      // From the stop asked for to the run given up: a resample or so.
      EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(), 1.0);
      // No further call may follow the one that asked for the stop.
      EXPECT_EQ(calls, 2);
      EXPECT_EQ(elsewhere, 0);
    }
}

}  // namespace
