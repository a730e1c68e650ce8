/*
 * Checks the memory routines and the joining of two samples by calling them directly and comparing
 * what comes back. Blocks made here go back through DisposePtr, which must also accept null. The
 * join tests compare bit patterns, because NaN never equals itself and -0.0 equals 0.0 under
 * ordinary comparison. Refusals show up as a null result.
 */
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "Bits.h"
#include "Quibrel1.h"

namespace {

TEST(Memory, NewPtrClearGivesZeroedBlocksAndRefusesNegativeSizes) {
  for (int32_t size : {1, 16, 4096, 1 << 20}) {
    auto *block = static_cast<unsigned char *>(NewPtrClear(size));
    ASSERT_NE(block, nullptr) << size;
    for (int32_t i = 0; i < size; ++i) ASSERT_EQ(block[i], 0) << "byte " << i << " of " << size;
    DisposePtr(block);
  }
  for (int32_t size : {-1, -16, INT32_MIN}) EXPECT_EQ(NewPtrClear(size), nullptr) << size;
  DisposePtr(nullptr);
}

TEST(Memory, HandlesAreNeverMade) {
  for (int32_t size : {100, 0, -5}) EXPECT_EQ(MyNewHandle(size), nullptr);
}

TEST(Memory, MemErrorReturnsTheLow16BitsOfTheThreadError) {
  const struct {
    int code;
    int16_t expected;
  } cases[] = {{0x00012345, 0x2345}, {0, 0}, {ENOMEM, ENOMEM}, {0x7FFF, 0x7FFF}};
  for (const auto &c : cases) {
    // Set immediately before the call, so that no other library call can change errno in between.
    // 0x00012345 must come back as 0x2345.
    errno = c.code;
    EXPECT_EQ(MemError(), c.expected) << c.code;
  }
}

TEST(CopieDonnees, JoinsBothSamplesBitForBit) {
  const double nanWithPayload = std::bit_cast<double>(uint64_t{0x7FF4000000ABCDEFull});  // signalling
  std::vector<double> x = {1.0, -0.0, nanWithPayload}, y = {10.0, std::numeric_limits<double>::denorm_min()};
  const struct { int32_t n1, n2; } cases[] = {{3, 2}, {3, 0}, {0, 2}, {1, 1}};
  for (const auto &c : cases) {
    double *block = CopieDonnees(x.data(), y.data(), c.n1, c.n2);
    ASSERT_NE(block, nullptr);
    for (int32_t i = 0; i < c.n1; ++i) EXPECT_EQ(Bits(block[i]), Bits(x[i])) << i;
    for (int32_t i = 0; i < c.n2; ++i) EXPECT_EQ(Bits(block[c.n1 + i]), Bits(y[i])) << i;
    DisposePtr(block);
  }
  // Samples that are not read may be null.
  double *block = CopieDonnees(nullptr, y.data(), 0, 2);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[1], y[1]);
  DisposePtr(block);
  // The result for two empty samples is not asserted; DisposePtr takes it whether it is null or a
  // block.
  DisposePtr(CopieDonnees(nullptr, nullptr, 0, 0));
}

TEST(CopieDonnees, RefusesBreachesWithoutReading) {
  std::vector<double> x(2001, 1.0);
  const struct {
    const char *name;
    double *d1, *d2;
    int32_t n1, n2;
  } cases[] = {
      {"negative n1", x.data(), x.data(), -1, 2},
      {"negative n2", x.data(), x.data(), 2, -1},
      {"more than 2001 in all", x.data(), x.data(), 2000, 2},
      {"overflowing sum", x.data(), x.data(), INT32_MAX, INT32_MAX},
      {"null first sample", nullptr, x.data(), 1, 1},
      {"null second sample", x.data(), nullptr, 1, 1},
  };
  // Adding INT32_MAX to itself in 32 bits would wrap to -2 and slip under an upper limit, so the
  // sum has to be checked without wrapping.
  for (const auto &c : cases) EXPECT_EQ(CopieDonnees(c.d1, c.d2, c.n1, c.n2), nullptr) << c.name;
  double *full = CopieDonnees(x.data(), x.data(), 2000, 1);
  EXPECT_NE(full, nullptr) << "2001 entries is within the limit";
  DisposePtr(full);
}

}  // namespace
