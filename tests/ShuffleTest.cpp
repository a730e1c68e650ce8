#include <algorithm>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "Bits.h"
#include "Generator.h"
#include "KeySort.h"
#include "PublishedCases.h"
#include "Quibrel1.h"
#include "ReferenceModel.h"

namespace {

// Owns a key array and a permutation and shuffles them through the
// exported routine, which takes the addresses of the two pointer variables.
struct Shuffled {
  std::vector<double> keys;
  std::vector<int32_t> perm;
  explicit Shuffled(int32_t n) : keys(std::max(n, 1), -1.0), perm(std::max(n, 1)) {
    std::iota(perm.begin(), perm.end(), 0);
  }
  void Shuffle(int32_t n1, int32_t n2) {
    double *k = keys.data();
    int32_t *p = perm.data();
    Melange(&k, &p, n1, n2);
    ASSERT_EQ(k, keys.data()) << "the caller's pointer variables are never changed";
    ASSERT_EQ(p, perm.data());
  }
};

// The published shuffles (tests/cases/published.json).
TEST(Melange, PublishedSequences) {
  for (const PublishedShuffle &c : kPublishedShuffles) {
    const int32_t n = c.n1 + c.n2;
    InitRan3(c.stream);
    Shuffled s(n);
    s.Shuffle(c.n1, c.n2);
    EXPECT_EQ(s.perm, std::vector<int32_t>(c.first, c.first + n)) << "stream " << c.stream;
    s.Shuffle(c.n1, c.n2);
    EXPECT_EQ(s.perm, std::vector<int32_t>(c.second, c.second + n)) << "stream " << c.stream;
    if (c.second_keys == nullptr) continue;
    for (int32_t i = 0; i < n; ++i) {  // ascending deviates, widened to double
      EXPECT_EQ(Bits(s.keys[i]), Bits(static_cast<double>(std::bit_cast<float>(c.second_keys[i]))))
          << "stream " << c.stream << " key " << i;
    }
  }
}

// Which calls draw: the next deviate through the library's seed variable
// tells how many were consumed.
TEST(Melange, DrawsExactlyNOrNothing) {
  struct Case {
    const char *name;
    int32_t n1, n2;
    int draws;
  } cases[] = {
      {"one entry draws once", 1, 0, 1},
      {"empty draws nothing", 0, 0, 0},
      {"negative sum draws nothing", 2, -3, 0},
      {"negative group is refused", -1, 5, 0},
      {"beyond 2001 entries is refused", 2000, 2, 0},
      {"overflowing sum is refused", INT32_MAX, 1, 0},
  };
  for (const auto &c : cases) {
    ref::Generator model;
    model.Init(2);
    InitRan3(2);
    Shuffled s(8);
    const std::vector<int32_t> before = s.perm;
    double *k = s.keys.data();
    int32_t *p = s.perm.data();
    Melange(&k, &p, c.n1, c.n2);
    for (int i = 0; i < c.draws; ++i) model.Draw(model.seed);
    EXPECT_EQ(s.perm, before) << c.name;
    int32_t seed = 0;
    EXPECT_EQ(Bits(Ran3(&seed)), Bits(model.Draw(model.seed))) << c.name;
  }
  // Null references and null arrays are refused without a draw.
  InitRan3(2);
  double *nullKeys = nullptr;
  int32_t perm[4] = {0, 1, 2, 3};
  int32_t *p = perm;
  Melange(&nullKeys, &p, 2, 2);
  Melange(nullptr, &p, 2, 2);
  ref::Generator model;
  model.Init(2);
  int32_t seed = 0;
  EXPECT_EQ(Bits(Ran3(&seed)), Bits(model.Draw(model.seed)));
}

// Side by side with the plain Shell sort over many streams and sizes. Equal
// keys are common at large sizes (about a third of shuffles at 2001), and
// where they end up depends on every pass, so the sizes include those. The
// pass count changes at powers of two; the sort's method and the draws'
// at the sizes KeySort.h and Generator.h name: both sides of each.
TEST(Melange, MatchesReferenceIncludingTies) {
  std::vector<int32_t> sizes{1,   2,   3,   4,   7,   8,   15,  16,  17,   20,   31,   32,   33,   63,   64,
                             100, 200, 255, 256, 257, 511, 512, 513, 1000, 1023, 1024, 1025, 1999, 2000, 2001};
  const auto rowFrom = static_cast<int32_t>(quibrel::kDrawRowFrom);
  for (int32_t n : {quibrel::kRanksUpTo, quibrel::kThreeDigitsUpTo, rowFrom - 1, quibrel::kDrawChunk})
    sizes.insert(sizes.end(), {n, n + 1});
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  int shufflesWithTies = 0;
  for (int32_t n : sizes) {
    for (int32_t stream : {0, 1, 17, 1000, 99999}) {
      InitRan3(stream);
      ref::Generator model;
      model.Init(stream);
      Shuffled mine(n), theirs(n);
      const int rounds = n >= 1000 ? 8 : 4;
      for (int round = 0; round < rounds; ++round) {
        mine.Shuffle(n / 2, n - n / 2);
        model.Shuffle(theirs.keys.data(), theirs.perm.data(), n / 2, n - n / 2);
        ASSERT_EQ(mine.perm, theirs.perm) << "n=" << n << " stream=" << stream << " round=" << round;
        for (int32_t i = 0; i < n; ++i)
          ASSERT_EQ(Bits(mine.keys[i]), Bits(theirs.keys[i])) << "key " << i << " n=" << n;
        shufflesWithTies += std::adjacent_find(theirs.keys.begin(), theirs.keys.begin() + n) != theirs.keys.begin() + n;
      }
    }
  }
  EXPECT_GT(shufflesWithTies, 20) << "the fixture must exercise equal keys";
}

// Every size of the valid range, one shuffle each, on one continuing stream.
TEST(Melange, MatchesReferenceAtEverySize) {
  InitRan3(12345);
  ref::Generator model;
  model.Init(12345);
  for (int32_t n = 1; n <= quibrel::kMaxEntries; ++n) {
    Shuffled mine(n), theirs(n);
    mine.Shuffle(n, 0);
    model.Shuffle(theirs.keys.data(), theirs.perm.data(), n, 0);
    ASSERT_EQ(mine.perm, theirs.perm) << "n=" << n;
    ASSERT_EQ(mine.keys, theirs.keys) << "n=" << n;
  }
}

}  // namespace
