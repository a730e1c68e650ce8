#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "Bits.h"
#include "PublishedCases.h"
#include "Quibrel1.h"
#include "ReferenceModel.h"

namespace {

// The published stream (tests/cases/published.json).
TEST(Ran3, StreamFromSeedMinusOne) {
  int32_t seed = kPublishedStreamSeed;
  for (uint32_t expected : kPublishedStream) {
    EXPECT_EQ(Bits(Ran3(&seed)), expected);
    EXPECT_EQ(seed, kPublishedStreamSeedAfter) << "a rebuild sets the seed variable to 1 and draws leave it";
  }
}

TEST(Ran3, InitRan3SkipsExactlyCountDraws) {
  for (const PublishedInitSkip &c : kPublishedInitSkips) {
    InitRan3(c.count);
    double keys[1];
    int32_t perm[1] = {0};
    double *k = keys;
    int32_t *p = perm;
    Melange(&k, &p, 1, 0);  // draws one deviate through the library's seed variable
    EXPECT_EQ(Bits(static_cast<float>(keys[0])), kPublishedStream[c.consumed]) << "count " << c.count;
  }
}

// Seeds whose starting value needs the reduction step: the published first
// deviates, then longer runs compared with the plain model.
TEST(Ran3, EdgeSeedsMatchReference) {
  for (const PublishedFirstDeviate &c : kPublishedFirstDeviates) {
    int32_t seed = c.seed;
    EXPECT_EQ(Bits(Ran3(&seed)), c.deviate) << "seed " << c.seed;
  }
  // -1618033 starts from 0 and -5618033 from -4000000, which the rebuild
  // wraps to 4000000: equal modulo 4000000, and the first draw of both is the
  // table value 1610054.
  int32_t seed = -1618033;
  EXPECT_EQ(Bits(Ran3(&seed)), Bits(static_cast<float>(1610054 * 2.5e-7)));

  const int32_t seeds[] = {-1,       -2,       -55,       -1618032,  -1618033,   -1618034,  -4000000,
                           -5618033, -5618034, -16777216, -20000000, -123456789, INT32_MIN, INT32_MIN + 1};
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
