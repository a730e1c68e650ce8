// What the statistics do when a caller breaks a precondition: each breach
// gives its documented result and reads nothing outside the stated ranges.
// The arrays here are exactly as long as the valid part of each call, so a
// stray read is an AddressSanitizer report in the sanitizer build.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "Bits.h"
#include "Quibrel1.h"

namespace {

TEST(Preconditions, MoyenneSerieBreachesGiveNaN) {
  std::vector<double> data(2001, 2.0);
  std::vector<int32_t> perm = {0, 2001, 1};
  std::vector<int32_t> negative = {-1};
  const struct {
    const char *name;
    double *data;
    int32_t *perm;
    int32_t count, first;
  } cases[] = {
      {"stretch beyond index 2000", data.data(), nullptr, 2, 2000},
      {"negative first position", data.data(), nullptr, 1, -1},
      {"count larger than the limit", data.data(), nullptr, 2002, 0},
      {"position sum overflows 32 bits", data.data(), nullptr, INT32_MAX, INT32_MAX},
      {"permutation entry 2001", data.data(), perm.data(), 3, 0},
      {"negative permutation entry", data.data(), negative.data(), 1, 0},
      {"null series", nullptr, nullptr, 1, 0},
  };
  for (const auto &c : cases) EXPECT_TRUE(std::isnan(MoyenneSerie(c.data, c.perm, c.count, c.first))) << c.name;
  EXPECT_EQ(MoyenneSerie(data.data(), perm.data(), 1, 0), 2.0) << "a valid prefix is still read";
}

TEST(Preconditions, StatistiqueTestBreachesGiveNaN) {
  std::vector<double> data(2001, 1.5);
  std::vector<double> small = {1, 2, 3};
  std::vector<int32_t> perm = {0, 1, 5000};
  const StatisticCall cases[] = {
      {"negative n1", small.data(), small.data(), nullptr, -1, 3, 1},
      {"negative n2, pooled", small.data(), nullptr, nullptr, 3, -1, 0},
      {"two-series group beyond 2001", data.data(), small.data(), nullptr, 2002, 3, 0},
      {"pooled series beyond 2001", data.data(), nullptr, nullptr, 2000, 2, 1},
      {"pooled sum overflows", data.data(), nullptr, nullptr, INT32_MAX, 2, 1},
      {"permutation entry out of range, t", small.data(), nullptr, perm.data(), 2, 1, 1},
      {"permutation entry out of range, difference", small.data(), nullptr, perm.data(), 2, 1, 0},
      {"null first series", nullptr, small.data(), nullptr, 2, 2, 1},
      {"null pooled series", nullptr, nullptr, nullptr, 2, 2, 0},
  };
  for (const auto &c : cases)
    EXPECT_TRUE(std::isnan(StatistiqueTest(c.d1, c.d2, c.perm, c.n1, c.n2, c.testT))) << c.name;
}

}  // namespace
