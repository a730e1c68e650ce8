// Two groups within blocks against a plain enumeration written here: every
// choice of group 1's members within each block, group 1's score sum in
// integers (values in whole tenths; mid-ranks doubled), its centre an exact
// fraction; the standardised statistic from the textbook moments.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "Driver.h"
#include "Strata.h"

namespace {

using namespace quibrel::engine;
__extension__ using Int = __int128;

struct Data {
  std::vector<double> x, y;
  std::vector<int32_t> bx, by;
  Result Run(Options o) const {
    const std::span<const double> g[] = {x, y};
    const std::span<const int32_t> b[] = {bx, by};
    return RunBlocked(g, b, o);
  }
};

// Three blocks of unequal sizes, ties within and across them; the third
// block holds group 2 only (it moves nothing).
Data Clinics() {
  return {{2.3, 3.1, 3.1, 1.8, 4.0, 2.9, 3.5}, {1.9, 2.2, 3.1, 2.0, 2.8, 3.3, 1.2, 2.6, 2.2},
          {1, 1, 1, 2, 2, 3, 3}, {1, 1, 1, 2, 2, 3, 3, 4, 4}};
}

struct Counts {
  int64_t greater = 0, less = 0, distance = 0, total = 0;
  double z = 0;  // observed, standardised
};

// Scores per block in integer units: tenths, or doubled mid-ranks.
std::vector<std::vector<int64_t>> Scores(const std::vector<std::vector<double>> &values, bool ranks) {
  std::vector<std::vector<int64_t>> out;
  for (const auto &v : values) {
    std::vector<int64_t> s;
    for (double a : v) {
      if (!ranks) {
        s.push_back(std::llround(a * 10));
        continue;
      }
      int64_t below = 0, equal = 0;
      for (double b : v) below += b < a, equal += b == a;
      s.push_back(2 * below + equal + 1);  // twice the mid-rank
    }
    out.push_back(s);
  }
  return out;
}

Counts Enumerate(const Data &d, bool ranks) {
  std::map<int32_t, std::vector<double>> values;
  std::map<int32_t, int64_t> firsts;
  for (std::size_t i = 0; i < d.x.size(); ++i) values[d.bx[i]].push_back(d.x[i]), ++firsts[d.bx[i]];
  for (std::size_t i = 0; i < d.y.size(); ++i) values[d.by[i]].push_back(d.y[i]);
  std::vector<std::vector<double>> blocks;
  std::vector<int64_t> n1;
  for (auto &[label, v] : values) blocks.push_back(v), n1.push_back(firsts[label]);
  const auto scores = Scores(blocks, ranks);
  // Group 1's sum on each choice, block by block (a list of sums per block).
  std::vector<std::vector<int64_t>> sums(blocks.size());
  Int centreNum = 0, centreDen = 1, observed = 0;
  long double expected = 0, variance = 0;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const auto n = static_cast<int64_t>(scores[b].size());
    std::vector<char> in(static_cast<std::size_t>(n), 0);
    std::fill(in.end() - n1[b], in.end(), 1);
    do {
      int64_t s = 0;
      for (int64_t i = 0; i < n; ++i) s += in[i] ? scores[b][i] : 0;
      sums[b].push_back(s);
    } while (std::next_permutation(in.begin(), in.end()));
    int64_t total = 0;
    for (int64_t i = 0; i < n; ++i) total += scores[b][i], observed += i < n1[b] ? scores[b][i] : 0;
    // centre += n1 * total / n, as one fraction
    centreNum = centreNum * n + Int{n1[b]} * total * centreDen;
    centreDen *= n;
    const long double mean = static_cast<long double>(total) / n;
    long double squares = 0;
    for (int64_t v : scores[b]) squares += (v - mean) * (v - mean);
    expected += n1[b] * mean;
    if (n > 1) variance += static_cast<long double>(n1[b]) * (n - n1[b]) / (n * (n - 1.0L)) * squares;
  }
  Counts c;
  c.z = static_cast<double>((observed - expected) / std::sqrt(variance));
  const auto far = [&](Int t) {
    const Int v = t * centreDen - centreNum;
    return v < 0 ? -v : v;
  };
  std::vector<std::size_t> at(blocks.size(), 0);
  for (;;) {
    Int t = 0;
    for (std::size_t b = 0; b < blocks.size(); ++b) t += sums[b][at[b]];
    ++c.total;
    c.greater += t >= observed, c.less += t <= observed, c.distance += far(t) >= far(observed);
    std::size_t b = 0;
    while (b < blocks.size() && ++at[b] == sums[b].size()) at[b++] = 0;
    if (b == blocks.size()) break;
  }
  return c;
}

TEST(Strata, ExactCountsEveryRelabellingWithinBlocks) {
  const Data d = Clinics();
  for (const char *statistic : {"diff", "t", "ranksum"}) {
    const bool ranks = std::string(statistic) == "ranksum";
    const Counts want = Enumerate(d, ranks);
    const struct {
      Alternative alternative;
      TwoSided rule;
      int64_t extreme;
      double factor;
    } rows[] = {{Alternative::kGreater, TwoSided::kDistance, want.greater, 1},
                {Alternative::kLess, TwoSided::kDistance, want.less, 1},
                {Alternative::kTwoSided, TwoSided::kDistance, want.distance, 1},
                {Alternative::kTwoSided, TwoSided::kDoubled, std::min(want.greater, want.less), 2}};
    for (const auto &row : rows) {
      SCOPED_TRACE(testing::Message() << statistic << " " << Name(row.alternative) << " " << Name(row.rule));
      Options o;
      o.statistic = statistic;
      o.exact = true;
      o.alternative = row.alternative;
      o.twoSided = row.rule;
      const Result r = d.Run(o);
      EXPECT_TRUE(r.counted);
      EXPECT_EQ(r.evaluated, want.total);
      EXPECT_EQ(r.extreme, row.extreme);
      EXPECT_DOUBLE_EQ(r.pvalue, std::min(1.0, row.factor * static_cast<double>(row.extreme) / want.total));
      EXPECT_NEAR(r.observed, want.z, 1e-12);
    }
  }
}

TEST(Strata, MonteCarloAgreesWithTheCountAndWithItselfOnAnyThreads) {
  const Data d = Clinics();
  const Counts want = Enumerate(d, false);
  Options o;
  o.statistic = "t";
  o.resamples = 20000;
  o.stream = 4;
  o.threads = 1;
  const Result one = d.Run(o);
  o.threads = 2;
  const Result two = d.Run(o);
  EXPECT_EQ(one.extreme, two.extreme);
  EXPECT_EQ(std::bit_cast<uint64_t>(one.pvalue), std::bit_cast<uint64_t>(two.pvalue));
  const double p = static_cast<double>(want.distance) / want.total;
  EXPECT_NEAR(static_cast<double>(one.extreme) / 20000, p, 4 * std::sqrt(p * (1 - p) / 20000));
  EXPECT_LE(one.ciLow, p);
  EXPECT_GE(one.ciHigh, p);
}

TEST(Strata, OneBlockIsThePlainTest) {
  Data d = Clinics();
  std::fill(d.bx.begin(), d.bx.end(), 7);
  std::fill(d.by.begin(), d.by.end(), 7);
  for (bool exact : {false, true}) {
    Options o;
    o.statistic = "ranksum";
    o.exact = exact;
    o.resamples = 999;
    const Result blocked = d.Run(o);
    const std::span<const double> g[] = {d.x, d.y};
    const Result plain = RunTest(g, o);
    EXPECT_EQ(blocked.extreme, plain.extreme);
    EXPECT_EQ(std::bit_cast<uint64_t>(blocked.pvalue), std::bit_cast<uint64_t>(plain.pvalue));
    EXPECT_EQ(std::bit_cast<uint64_t>(blocked.observed), std::bit_cast<uint64_t>(plain.observed));
  }
}

// A large common offset and a scale far from 1 change nothing beyond the
// rounding of the moved data themselves (a few 10^-7 of their spread).
TEST(Strata, OffsetsAndScalesLeaveTheAnswer) {
  const Data d = Clinics();
  Options o;
  o.statistic = "t";
  o.exact = true;
  const Result base = d.Run(o);
  for (const auto &[offset, scale] : {std::pair{1e9, 1.0}, std::pair{0.0, 1e-300}, std::pair{-0x1p31, 0.25}}) {
    Data moved = d;
    for (double &v : moved.x) v = v * scale + offset;
    for (double &v : moved.y) v = v * scale + offset;
    o.exact = false;  // tenths times 1e-300 are not whole numbers of a unit: Monte Carlo
    o.resamples = 4999;
    const Result mc = moved.Run(o), mcBase = d.Run(o);
    SCOPED_TRACE(testing::Message() << offset << " " << scale);
    EXPECT_EQ(mc.extreme, mcBase.extreme);
    EXPECT_NEAR(mc.observed, base.observed, 1e-5 * std::fabs(base.observed));
  }
}

TEST(Strata, Refusals) {
  const Data d = Clinics();
  const auto refused = [&](Options o, const Data &data, const std::string &says) {
    try {
      data.Run(o);
      ADD_FAILURE() << "not refused: " << says;
    } catch (const TestError &e) {
      EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
    }
  };
  Options o;
  o.statistic = "welch";
  refused(o, d, "not a sum of scores");
  o.statistic = std::string("t");  // a literal here trips GCC 12's false -Wrestrict (PR 105329)
  o.engine = Engine::kLibrary;
  refused(o, d, "large engine");
  o.engine = Engine::kAuto;
  Data labels = d;
  labels.by.pop_back();
  refused(o, labels, "group 2 has 9 values but 8 block labels");
  Data apart = d;
  std::fill(apart.bx.begin(), apart.bx.end(), 1);
  std::fill(apart.by.begin(), apart.by.end(), 2);
  refused(o, apart, "no block holds values of both groups");
  Data flat = d;
  for (std::size_t i = 0; i < flat.x.size(); ++i) flat.x[i] = flat.bx[i];
  for (std::size_t i = 0; i < flat.y.size(); ++i) flat.y[i] = flat.by[i];
  refused(o, flat, "values are all equal");
  Data decimals = d;
  decimals.x[0] = 1.0 / 3;
  o.exact = true;
  refused(o, decimals, "not whole numbers");
}

}  // namespace
