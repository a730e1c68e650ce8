#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "Bits.h"
#include "Quibrel1.h"
#include "reference/ReferenceModel.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

struct MeanCase {
  const char *name;
  std::vector<double> data;
  std::vector<int32_t> permutation;  // empty: read directly
  int32_t count, first;
  double expected;
};

TEST(MoyenneSerie, PublishedExamples) {
  std::vector<double> big(2001);
  for (int i = 0; i < 2001; ++i) big[i] = i * 0.5;
  const std::vector<double> five = {1.5, 2.5, 4.0, 8.0, 16.0};
  const MeanCase cases[] = {
      {"direct stretch", five, {}, 3, 1, 14.5 / 3},
      {"through permutation", five, {4, 3, 2, 1, 0}, 2, 2, 3.25},
      {"zero count is 0/0", five, {}, 0, 0, kNaN},
      {"negative count is -0.0", five, {}, -3, 0, -0.0},
      {"last of 2001 entries", big, {}, 1, 2000, 1000.0},
  };
  for (const auto &c : cases) {
    auto data = c.data;
    auto perm = c.permutation;
    const double got = MoyenneSerie(data.data(), perm.empty() ? nullptr : perm.data(), c.count, c.first);
    if (std::isnan(c.expected))
      EXPECT_TRUE(std::isnan(got)) << c.name;
    else
      EXPECT_EQ(Bits(got), Bits(c.expected)) << c.name << ": " << got;
  }
}

struct StatCase {
  const char *name;
  std::vector<double> data1, data2;  // data2 empty: pooled mode
  std::vector<int32_t> permutation;  // empty: null
  int32_t n1, n2, testT;
  double expected;
};

TEST(StatistiqueTest, PublishedExamples) {
  const std::vector<double> g1 = {1, 2, 3, 4}, g2 = {2, 4, 6}, pooled = {1, 2, 3, 4, 2, 4, 6};
  const std::vector<int32_t> identity = {0, 1, 2, 3, 4, 5, 6}, reversed = {6, 5, 4, 3, 2, 1, 0};
  const StatCase cases[] = {
      {"two series, difference", g1, g2, {}, 4, 3, 0, -1.5},
      {"two series, t", g1, g2, {}, 4, 3, 1, -1.2179969144117253},
      {"pooled identity, difference", pooled, {}, identity, 4, 3, 0, -1.5},
      {"pooled identity, t", pooled, {}, identity, 4, 3, 1, -1.2179969144117253},
      {"pooled reversed, difference", pooled, {}, reversed, 4, 3, 0, 2.0},
      {"pooled reversed, t", pooled, {}, reversed, 4, 3, 1, 1.851640199545103},
      {"pooled, null permutation, difference", pooled, {}, {}, 4, 3, 0, -1.5},
      {"pooled, null permutation, t", pooled, {}, {}, 4, 3, 1, -1.2179969144117253},
      {"one and one: 0/0", {1.0, 3.0}, {}, {0, 1}, 1, 1, 1, kNaN},
      {"zero variance, different means", {1, 1}, {2, 2}, {}, 2, 2, 1, -kInf},
      {"zero variance, equal means", {1, 1}, {1, 1}, {}, 2, 2, 1, kNaN},
      {"empty second group", pooled, {}, identity, 4, 0, 0, kNaN},
      // Only the low byte of the Boolean slot counts.
      {"slot 0x00000100 is false", g1, g2, {}, 4, 3, 0x00000100, -1.5},
      {"slot 0x00000001 is true", g1, g2, {}, 4, 3, 0x00000001, -1.2179969144117253},
      {"slot 0xFFFFFF01 is true", g1, g2, {}, 4, 3, static_cast<int32_t>(0xFFFFFF01u), -1.2179969144117253},
  };
  for (const auto &c : cases) {
    auto d1 = c.data1, d2 = c.data2;
    auto perm = c.permutation;
    const double got = StatistiqueTest(d1.data(), d2.empty() ? nullptr : d2.data(),
                                       perm.empty() ? nullptr : perm.data(), c.n1, c.n2, c.testT);
    if (std::isnan(c.expected))
      EXPECT_TRUE(std::isnan(got)) << c.name << ": " << got;
    else
      EXPECT_EQ(Bits(got), Bits(c.expected)) << c.name << ": " << got;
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
      data[i] = (u - 0.3) * std::pow(10.0, -3 + 15 * gen.Draw(gen.seed));
      perm[i] = i;
    }
    for (int round = 0; round < 5; ++round) {
      gen.Shuffle(keys.data(), perm.data(), n / 3, n - n / 3);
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
    ASSERT_TRUE(std::isnan(got)) << c.name;
    EXPECT_EQ(Bits(got), Bits(ref::Statistic(c.d1, c.d2, c.perm, c.n1, c.n2, c.testT))) << c.name;
  }
  EXPECT_EQ(Bits(MoyenneSerie(data.data(), nullptr, 0, 0)), Bits(ref::Mean(data.data(), nullptr, 0, 0)));
}

}  // namespace
