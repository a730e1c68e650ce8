/*
 * Compares the mean and the test statistic with published values and with the plain model in ref,
 * bit for bit wherever a number is expected. The published cases come first, then generated data
 * read through shuffled permutations, then results that are NaN. The generated data is drawn from
 * the model's own generator object, so these tests do not depend on the library's random stream.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "Bits.h"
#include "PublishedCases.h"
#include "Quibrel1.h"
#include "ReferenceModel.h"

namespace {

// The published cases (tests/cases/published.json).
TEST(MoyenneSerie, PublishedExamples) {
  for (const PublishedMean &c : kPublishedMeans) {
    const double got = MoyenneSerie(c.data, c.permutation, c.count, c.first);
    // Here a NaN result passes whatever its sign or payload; NaNMatches by bits are left to the
    // last test, which has the model's NaN to compare with.
    if (std::isnan(c.expected)) EXPECT_TRUE(std::isnan(got)) << c.name;
    else EXPECT_EQ(Bits(got), Bits(c.expected)) << c.name << ": " << got;
  }
  std::vector<double> big(2001);
  // Halves of small integers are exact in binary, so entry 2000 is exactly 1000.0 and the bit
  // comparison is fair.
  for (int i = 0; i < 2001; ++i) big[i] = i * 0.5;
  EXPECT_EQ(Bits(MoyenneSerie(big.data(), nullptr, 1, 2000)), Bits(1000.0)) << "last of 2001 entries";
}

TEST(StatistiqueTest, PublishedExamples) {
  for (const PublishedStatistic &c : kPublishedStatistics) {
    const double got = StatistiqueTest(c.data1, c.data2, c.permutation, c.n1, c.n2, c.testT);
    if (std::isnan(c.expected)) EXPECT_TRUE(std::isnan(got)) << c.name << ": " << got;
    else EXPECT_EQ(Bits(got), Bits(c.expected)) << c.name << ": " << got;
  }
}

// Data spanning many magnitudes, signs and exact ties, read through shuffled
// permutations: the fused sums must round exactly like the separate passes.
TEST(StatistiqueTest, MatchesReferenceOnAwkwardData) {
  ref::Generator gen;
  gen.Init(7);
  for (int32_t n : {2, 3, 5, 20, 200, 2001}) {
    std::vector<double> data(n), keys(n);
    std::vector<int32_t> perm(n);
    for (int32_t i = 0; i < n; ++i) {
      const double u = gen.Draw(gen.seed);
      // The second deviate sets the magnitude: 0.5 gives a factor of 10^4.5. A first deviate below
      // 0.3 makes the entry negative.
      data[i] = (u - 0.3) * std::pow(10.0, -3 + 15 * gen.Draw(gen.seed));
      perm[i] = i;
    }
    for (int round = 0; round < 5; ++round) {
      // perm is not reset between rounds, so each shuffle starts from the last one's order. keys
      // only receives the sort keys.
      gen.Shuffle(keys.data(), perm.data(), n / 3, n - n / 3);
      // For n = 2, n / 3 is 0, so the loop also covers an empty first group; for n = 200 the first
      // group sizes are 1, 66 and 199.
      for (int32_t n1 : {1, n / 3, n - 1}) {
        const int32_t n2 = n - n1;
        for (int32_t testT : {0, 1}) {
          EXPECT_EQ(Bits(StatistiqueTest(data.data(), nullptr, perm.data(), n1, n2, testT)),
                    Bits(ref::Statistic(data.data(), nullptr, perm.data(), n1, n2, testT)))
              << "pooled n=" << n << " n1=" << n1 << " t=" << testT;
          EXPECT_EQ(Bits(StatistiqueTest(data.data(), data.data() + n1, nullptr, n1, n2, testT)),
                    Bits(ref::Statistic(data.data(), data.data() + n1, nullptr, n1, n2, testT)))
              << "two-series n=" << n << " n1=" << n1 << " t=" << testT;
        }
      }
    }
  }
}

}  // namespace

namespace {

// Undefined results carry the NaN that the arithmetic itself produces (its
// sign included), and a NaN in the data propagates with its payload, exactly
// as in the plain model.
TEST(StatistiqueTest, NaNResultsMatchTheReferenceBitForBit) {
  std::vector<double> ones(8, 1.0), data = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<double> payload = {1, std::bit_cast<double>(uint64_t{0x7FF80000DEADBEEFull}), 3, 4};
  std::vector<int32_t> identity = {0, 1, 2, 3, 4, 5, 6, 7};
  const StatisticCall cases[] = {
      {"empty first group, difference", data.data(), data.data(), nullptr, 0, 4, 0},
      {"empty second group, pooled difference", data.data(), nullptr, identity.data(), 4, 0, 0},
      {"one and one, t", data.data(), nullptr, identity.data(), 1, 1, 1},
      {"equal constants, t", ones.data(), ones.data(), nullptr, 4, 4, 1},
      {"NaN with a payload in the data", payload.data(), data.data(), nullptr, 4, 3, 1},
      {"NaN with a payload, difference", payload.data(), nullptr, nullptr, 2, 2, 0},
  };
  for (const auto &c : cases) {
    const double got = StatistiqueTest(c.d1, c.d2, c.perm, c.n1, c.n2, c.testT);
    // Without this check, two equal ordinary numbers would also pass the bit comparison below.
    ASSERT_TRUE(std::isnan(got)) << c.name;
    EXPECT_EQ(Bits(got), Bits(ref::Statistic(c.d1, c.d2, c.perm, c.n1, c.n2, c.testT))) << c.name;
  }
  EXPECT_EQ(Bits(MoyenneSerie(data.data(), nullptr, 0, 0)), Bits(ref::Mean(data.data(), nullptr, 0, 0)));
}

}  // namespace
