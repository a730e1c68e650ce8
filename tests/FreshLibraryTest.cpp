// Runs in its own process: the generator must never have been touched.
#include <cstdint>

#include <gtest/gtest.h>

#include "Bits.h"
#include "Quibrel1.h"

TEST(FreshLibrary, UnseededDrawsAreZeroAndShuffleMovesNothing) {
  int32_t seed = 5;
  for (int i = 0; i < 120; ++i) ASSERT_EQ(Bits(Ran3(&seed)), 0u);
  double keys[6] = {9, 9, 9, 9, 9, 9};
  int32_t perm[6] = {5, 3, 1, 0, 2, 4};
  double *k = keys;
  int32_t *p = perm;
  Melange(&k, &p, 4, 2);
  for (double key : keys) EXPECT_EQ(Bits(key), 0u);
  const int32_t unchanged[6] = {5, 3, 1, 0, 2, 4};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(perm[i], unchanged[i]);
  // A negative seed rebuilds the shared table: the stream starts.
  seed = -1;
  EXPECT_EQ(Bits(Ran3(&seed)), 0x3D09563Bu);
}
