#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "Bits.h"
#include "Quibrel1.h"
#include "reference/ReferenceModel.h"

namespace {

// The first six deviates after a rebuild from seed -1.
const uint32_t kSeedMinusOne[] = {0x3D09563B, 0x3E6D69A1, 0x3F68D823, 0x3EC5721D, 0x3F6437EF, 0x3DCB8DE7};

TEST(Ran3, StreamFromSeedMinusOne) {
  int32_t seed = -1;
  for (uint32_t expected : kSeedMinusOne) {
    EXPECT_EQ(Bits(Ran3(&seed)), expected);
    EXPECT_EQ(seed, 1) << "a rebuild sets the seed variable to 1 and draws leave it";
  }
}

TEST(Ran3, InitRan3SkipsExactlyCountDraws) {
  const int32_t cases[][2] = {{0, 0}, {1, 1}, {5, 5}, {-7, 0}};  // count, deviates consumed
  for (const auto &c : cases) {
    InitRan3(c[0]);
    double keys[1];
    int32_t perm[1] = {0};
    double *k = keys;
    int32_t *p = perm;
    Melange(&k, &p, 1, 0);  // draws one deviate through the library's seed variable
    EXPECT_EQ(Bits(static_cast<float>(keys[0])), kSeedMinusOne[c[1]]) << "count " << c[0];
  }
}

// Seeds whose starting value needs the reduction step, compared with the
// plain model; the published values pin the model itself.
TEST(Ran3, EdgeSeedsMatchReference) {
  int32_t seed = -1618033;
  Ran3(&seed);
  seed = -5618033;
  const float a = Ran3(&seed);
  seed = -1618033;
  const float b = Ran3(&seed);
  EXPECT_EQ(Bits(a), Bits(b)) << "seeds -1618033 and -5618033 give the same stream";
  EXPECT_EQ(Bits(a), Bits(static_cast<float>(1610054 * 2.5e-7)));

  seed = -20000000;
  EXPECT_EQ(Bits(Ran3(&seed)), kSeedMinusOne[0]) << "-20000000 rounds onto the stream of -1";

  const int32_t seeds[] = {-1, -2, -55, -1618032, -1618033, -1618034, -4000000, -5618033, -5618034,
                           -16777216, -20000000, -123456789, INT32_MIN, INT32_MIN + 1};
  for (int32_t s : seeds) {
    ref::Generator model;
    int32_t mine = s, theirs = s;
    for (int i = 0; i < 200; ++i) {
      const float got = Ran3(&mine), want = model.Draw(theirs);
      ASSERT_EQ(Bits(got), Bits(want)) << "seed " << s << " draw " << i;
    }
    EXPECT_EQ(mine, 1);
  }
}

// A long stream against the model. The scale must be applied in double: a
// table value of 59 gives 0x377776C5, a single-precision scale 0x377776C4;
// the stream is long enough that such deviates occur and would be caught.
TEST(Ran3, LongStreamMatchesReference) {
  EXPECT_EQ(Bits(static_cast<float>(59 * 2.5e-7)), 0x377776C5u);
  ref::Generator model;
  model.Init(0);
  int32_t seed = -1;
  int singleScaleWouldDiffer = 0;
  for (int i = 0; i < 1000000; ++i) {
    const float got = Ran3(&seed);
    const float want = model.Draw(model.seed);
    ASSERT_EQ(Bits(got), Bits(want)) << "draw " << i;
    singleScaleWouldDiffer += Bits(model.ma[model.inext] * 2.5e-7f) != Bits(want);
  }
  EXPECT_GT(singleScaleWouldDiffer, 0);
}

TEST(Ran3, NonNegativeSeedIsLeftAlone) {
  InitRan3(3);
  int32_t seed = 42;
  Ran3(&seed);
  EXPECT_EQ(seed, 42);
}

// The counter must not overflow: 2^31 - 1 draws, then it returns.
TEST(InitRan3, LargestCountTerminatesOnTheRightStream) {
  ref::Generator model;
  InitRan3(INT32_MAX);
  // The stream position is pinned by the next draws, computed by the model
  // once for the 2^31 - 1 draws it takes.
  model.Init(INT32_MAX);
  int32_t seed = 0;
  for (int i = 0; i < 60; ++i) ASSERT_EQ(Bits(Ran3(&seed)), Bits(model.Draw(seed)));
}

}  // namespace
