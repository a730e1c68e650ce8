// The shuffle's sort against the plain Shell sort on key sets built to tie:
// streams from the generator tie only now and then, and rarely at small
// sizes, so the tie handling is driven here directly, at every size.
#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "Bits.h"
#include "Generator.h"
#include "KeySort.h"
#include "Quibrel1.h"
#include "ReferenceModel.h"

namespace {

using quibrel::kFewTied;
using quibrel::kMaxEntries;
using quibrel::kRanksUpTo;
using quibrel::kThreeDigitsUpTo;

// Sizes on both sides of each size at which the sort changes method, and
// the largest.
const int32_t kMethodSizes[] = {kRanksUpTo, kRanksUpTo + 1, kThreeDigitsUpTo, kThreeDigitsUpTo + 1, kMaxEntries};

// Where forced ties go among distinct values: at random, or the largest
// two, the smallest two, or both (ties are settled from whichever end has
// fewer entries beyond them), or one run of `duplicates` + 1 equal values
// at random positions.
enum class Place { kRandom, kTop, kBottom, kBothEnds, kRun };

struct TieCase {
  const char *name;
  uint32_t spread;  // values drawn from 0..spread-1
  int duplicates;   // 0: values as drawn; else distinct values with this many forced repeats
  Place place = Place::kRandom;
};

// Makes the two largest (or, with `smallest`, the two smallest) values equal.
void TieEnd(std::vector<uint32_t> &values, bool smallest) {
  std::vector<uint32_t *> order;
  for (auto &v : values) order.push_back(&v);
  std::sort(order.begin(), order.end(), [](const uint32_t *a, const uint32_t *b) { return *a < *b; });
  if (smallest) *order[1] = *order[0];
  else *order[order.size() - 2] = *order.back();
}

void CheckAgainstShellSort(const std::vector<uint32_t> &values, const std::vector<int32_t> &start, const char *name) {
  const auto n = static_cast<int32_t>(values.size());
  std::vector<double> keys(n), refKeys(n);
  std::vector<int32_t> perm = start, refPerm = start;
  for (int32_t i = 0; i < n; ++i) refKeys[i] = quibrel::Deviate(static_cast<float>(values[i]));
  ref::ShellSort(n, refKeys.data(), refPerm.data());
  static quibrel::SortScratch scratch;
  quibrel::ShellSortByValues(scratch, n, values.data(), keys.data(), perm.data());
  ASSERT_EQ(perm, refPerm) << name << " n=" << n;
  for (int32_t i = 0; i < n; ++i) ASSERT_EQ(Bits(keys[i]), Bits(refKeys[i])) << name << " n=" << n << " i=" << i;
}

TEST(KeySort, TiesResolveExactlyAsTheShellSortAtEverySize) {
  const TieCase cases[] = {
      {"all equal", 1, 0},
      {"two values", 2, 0},
      {"heavy ties", 17, 0},
      {"about n/2 distinct values", 0, 0},
      {"one tied pair", 4000000, 1},
      {"three tied pairs", 4000000, 3},
      {"a pair at the top", 4000000, 1, Place::kTop},
      {"a pair at the bottom", 4000000, 1, Place::kBottom},
      {"a pair at each end", 4000000, 2, Place::kBothEnds},
      // Tied entries are counted one by one up to kFewTied, in one sweep beyond.
      {"kFewTied tied entries", 4000000, kFewTied - 1, Place::kRun},
      {"kFewTied + 1 tied entries", 4000000, kFewTied, Place::kRun},
  };
  std::vector<int32_t> sizes;
  for (int32_t n = 2; n <= kMaxEntries; n += (n < 300 ? 1 : 37)) sizes.push_back(n);
  for (int32_t n : kMethodSizes) sizes.insert(sizes.end(), {n - 1, n});
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  std::mt19937 rng(2024);
  for (const auto &c : cases) {
    for (int32_t n : sizes) {
      if (c.place == Place::kRun && n <= c.duplicates) continue;
      const uint32_t spread = c.spread == 0 ? static_cast<uint32_t>(n / 2 + 1) : c.spread;
      std::vector<uint32_t> values(n);
      for (auto &v : values) v = rng() % spread;
      if (c.duplicates != 0) {
        std::iota(values.begin(), values.end(), 0u);
        for (auto &v : values) v = v * 1997 + rng() % 1997;  // distinct, random order below
        std::shuffle(values.begin(), values.end(), rng);
        if (c.place == Place::kRandom)
          for (int d = 0; d < c.duplicates; ++d) values[rng() % n] = values[rng() % n];
        if (c.place == Place::kTop || (c.place == Place::kBothEnds && n >= 4)) TieEnd(values, false);
        if (c.place == Place::kBottom || (c.place == Place::kBothEnds && n >= 4)) TieEnd(values, true);
        if (c.place == Place::kRun) {
          std::vector<int32_t> at(n);
          std::iota(at.begin(), at.end(), 0);
          std::shuffle(at.begin(), at.end(), rng);
          for (int d = 1; d <= c.duplicates; ++d) values[at[d]] = values[at[0]];
        }
      }
      std::vector<int32_t> start(n);
      std::iota(start.begin(), start.end(), 100);
      std::shuffle(start.begin(), start.end(), rng);
      CheckAgainstShellSort(values, start, c.name);
    }
  }
}

// The extreme table values 0 and 4000000 (a deviate of exactly 1.0) sort
// and tie like any other, whichever sorting method the size selects.
TEST(KeySort, ExtremeTableValues) {
  std::mt19937 rng(7);
  std::vector<int32_t> sizes{2, 5};
  sizes.insert(sizes.end(), std::begin(kMethodSizes), std::end(kMethodSizes));
  for (int32_t n : sizes) {
    std::vector<uint32_t> values(n);
    for (auto &v : values) v = rng() % 3 == 0 ? 4000000u : (rng() % 2 == 0 ? 0u : rng() % 4000000u);
    std::vector<int32_t> start(n);
    std::iota(start.begin(), start.end(), 0);
    CheckAgainstShellSort(values, start, "extremes");
  }
}

// The sort compares table values in place of keys: that is only sound if
// every table value gives a larger deviate than the one below it.
TEST(KeySort, DeviatesIncreaseStrictlyWithTableValues) {
  float previous = -1.0f;
  for (int32_t value = 0; value <= 4000000; ++value) {
    const float deviate = quibrel::Deviate(static_cast<float>(value));
    ASSERT_GT(deviate, previous) << value;
    previous = deviate;
  }
}

TEST(KeySort, PassCountsFollowThePublishedFormula) {
  for (int32_t n = 0; n <= kMaxEntries; ++n) ASSERT_EQ(quibrel::ShellPasses(n), ref::ShellPasses(n)) << n;
  const struct {
    int32_t n, passes;
  } published[] = {{1, 0}, {2, 1}, {3, 1}, {4, 2}, {7, 2}, {8, 3}, {15, 3}, {16, 4}, {31, 4}, {2001, 10}};
  for (const auto &c : published) EXPECT_EQ(quibrel::ShellPasses(c.n), c.passes) << c.n;
}

}  // namespace

namespace {

// SortKeys, the entry for code that draws its own keys: keys that are
// deviates take the table-value path (their values land in s.drawn), any
// other keys the plain Shell sort; both must leave exactly what the
// reference leaves.
void CheckSortKeys(std::vector<double> keys, const char *name, bool deviates) {
  const auto n = static_cast<int32_t>(keys.size());
  std::vector<double> refKeys = keys;
  std::vector<int32_t> order(n), refOrder(n);
  std::iota(order.begin(), order.end(), 0);
  refOrder = order;
  ref::ShellSort(n, refKeys.data(), refOrder.data());
  static quibrel::SortScratch scratch;
  std::fill(std::begin(scratch.drawn), std::end(scratch.drawn), 0xFFFFFFFFu);
  quibrel::SortKeys(scratch, n, keys.data(), order.data());
  ASSERT_EQ(order, refOrder) << name << " n=" << n;
  for (int32_t i = 0; i < n; ++i) ASSERT_EQ(Bits(keys[i]), Bits(refKeys[i])) << name << " n=" << n << " i=" << i;
  if (n > 0) {
    EXPECT_EQ(scratch.drawn[n - 1] != 0xFFFFFFFFu, deviates) << name << ": which path";
  }
}

TEST(KeySort, SortKeysOfDeviatesAndOfOtherKeys) {
  std::mt19937 rng(11);
  std::vector<int32_t> sizes{0, 1, 2, 3, 20};
  sizes.insert(sizes.end(), std::begin(kMethodSizes), std::end(kMethodSizes));
  for (int32_t n : sizes) {
    std::vector<double> keys(n);
    for (auto &k : keys) k = quibrel::Deviate(static_cast<float>(rng() % (n < 100 ? 7 : 4000001)));
    CheckSortKeys(keys, "deviates", true);
    for (auto &k : keys) k = static_cast<double>(rng() % 9) / 8 + 1e-12;  // ties, not singles: not deviates
    CheckSortKeys(keys, "other keys", false);
  }
  CheckSortKeys({0.25, -0.0, 0.0, 0.25}, "a negative zero is not a deviate", false);
  CheckSortKeys({0.5, 1.5, 0.25}, "beyond 1 is not a deviate", false);
  CheckSortKeys({0.5, 0.125, 0.25}, "some round numbers are deviates", true);
}

// Every table value is recovered from its deviate: all 4000001 of them,
// sorted in reverse runs of the most keys a sort takes.
TEST(KeySort, SortKeysRecoversEveryTableValue) {
  static quibrel::SortScratch scratch;
  constexpr auto kRun = static_cast<uint32_t>(kMaxEntries);
  std::vector<double> keys(kRun);
  std::vector<int32_t> order(kRun);
  for (uint32_t first = 0; first <= quibrel::kMaxTableValue; first += kRun) {
    const auto n = static_cast<int32_t>(std::min<uint32_t>(kRun, quibrel::kMaxTableValue + 1 - first));
    for (int32_t i = 0; i < n; ++i) {
      keys[i] = quibrel::Deviate(static_cast<float>(first + n - 1 - i));
      order[i] = i;
    }
    quibrel::SortKeys(scratch, n, keys.data(), order.data());
    for (int32_t i = 0; i < n; ++i) {
      ASSERT_EQ(scratch.drawn[n - 1 - i], first + i) << "value " << first + i;
      ASSERT_EQ(order[i], n - 1 - i) << "value " << first + i;
    }
  }
}

// A generator of one's own: the same stream as the model from the same
// seed, the library's shared one untouched, and block draws equal to steps,
// whatever the sizes of the blocks (short ones are drawn in the table, long
// ones in chunks), with or without their values kept, between single steps.
TEST(Generator, OwnInstancesFollowTheModel) {
  InitRan3(4);
  quibrel::Ran3State a{}, b{};
  quibrel::Seed(a, -77);
  quibrel::Seed(b, -77);
  ref::Generator model;
  int32_t modelSeed = -77;
  std::vector<uint32_t> values(3000);
  int64_t drawn = 0;
  // Blocks on both sides of where Draw changes method (kDrawRowFrom), of a
  // chunk's end, of the runs in place (kShortLag, and the lag's lead of
  // kHistory - kShortLag) and of the table's length.
  using quibrel::kDrawChunk, quibrel::kHistory, quibrel::kShortLag;
  const auto rowFrom = static_cast<int32_t>(quibrel::kDrawRowFrom);
  for (const int32_t block :
       {3000, 0, 1, 3, kShortLag, kHistory - kShortLag, rowFrom - 1, rowFrom, kHistory, kHistory + 1, 200,
        kDrawChunk - 1, kDrawChunk, kDrawChunk + 1, 2 * kDrawChunk + 1, 2001}) {
    for (const bool keep : {true, false}) {
      quibrel::Draw(b, keep ? values.data() : nullptr, block);
      for (int32_t i = 0; i < block; ++i) {
        const float value = quibrel::Step(a);
        ASSERT_EQ(Bits(quibrel::Deviate(value)), Bits(model.Draw(modelSeed))) << drawn + i;
        if (keep) {
          ASSERT_EQ(static_cast<uint32_t>(value), values[i]) << drawn + i;
        }
      }
      drawn += block;
      ASSERT_EQ(Bits(quibrel::Step(b)), Bits(quibrel::Step(a))) << "a single step after " << drawn;
      model.Draw(modelSeed);
      ++drawn;
    }
  }
  ref::Generator shared;
  shared.Init(4);
  int32_t seed = 0;
  EXPECT_EQ(Bits(Ran3(&seed)), Bits(shared.Draw(shared.seed))) << "the library's stream is its own";
}

}  // namespace
