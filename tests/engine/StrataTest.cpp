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
  return {{2.3, 3.1, 3.1, 1.8, 4.0, 2.9, 3.5},
          {1.9, 2.2, 3.1, 2.0, 2.8, 3.3, 1.2, 2.6, 2.2},
          {1, 1, 1, 2, 2, 3, 3},
          {1, 1, 1, 2, 2, 3, 3, 4, 4}};
}

struct Counts {
  int64_t greater = 0, less = 0, distance = 0, total = 0;
  double z = 0;  // observed, standardised
};

// How the enumerations below score a block's values, in integer units:
// tenths; doubled mid-ranks within the block; those times P / (n_b + 1), P
// the product of every block's n_b + 1 (van Elteren's weights on a common
// scale, which leaves z and the quadratic form as they are); doubled
// mid-ranks over all the blocks' values together.
enum class Score { kTenths, kWithin, kVanElteren, kOverall };

std::vector<std::vector<int64_t>> Scores(const std::vector<std::vector<double>> &values, Score form) {
  std::vector<double> pooled;
  int64_t product = 1;
  for (const auto &v : values)
    pooled.insert(pooled.end(), v.begin(), v.end()), product *= static_cast<int64_t>(v.size()) + 1;
  std::vector<std::vector<int64_t>> out;
  for (const auto &v : values) {
    std::vector<int64_t> s;
    for (double a : v) {
      if (form == Score::kTenths) {
        s.push_back(std::llround(a * 10));
        continue;
      }
      int64_t below = 0, equal = 0;
      for (double b : form == Score::kOverall ? pooled : v) below += b < a, equal += b == a;
      const int64_t doubled = 2 * below + equal + 1;  // twice the mid-rank
      s.push_back(form == Score::kVanElteren ? doubled * (product / (static_cast<int64_t>(v.size()) + 1)) : doubled);
    }
    out.push_back(s);
  }
  return out;
}

Counts Enumerate(const Data &d, Score form) {
  std::map<int32_t, std::vector<double>> values;
  std::map<int32_t, int64_t> firsts;
  for (std::size_t i = 0; i < d.x.size(); ++i) values[d.bx[i]].push_back(d.x[i]), ++firsts[d.bx[i]];
  for (std::size_t i = 0; i < d.y.size(); ++i) values[d.by[i]].push_back(d.y[i]);
  std::vector<std::vector<double>> blocks;
  std::vector<int64_t> n1;
  for (auto &[label, v] : values) blocks.push_back(v), n1.push_back(firsts[label]);
  const auto scores = Scores(blocks, form);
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
    const Counts want = Enumerate(d, std::string(statistic) == "ranksum" ? Score::kWithin : Score::kTenths);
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
  const Counts want = Enumerate(d, Score::kTenths);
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
  refused(o, d, "the welch statistic is not tested within blocks");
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
  o.statistic = "F";
  o.mu = 0.5;
  refused(o, d, "mu shifts group 1 of a two-group sum");
  o.statistic = "t";
  o.mu = 0;
  Data decimals = d;
  decimals.x[0] = 1.0 / 3;
  o.exact = true;
  refused(o, decimals, "not whole numbers");
}

// k groups within blocks against a plain enumeration: every relabelling
// within each block (the blocks' arrangements of their own labels), the
// group sums in integers (tenths, or doubled mid-ranks within the block),
// E and V summed from the textbook moments block by block, and the
// quadratic form through V with the last group dropped (full rank there),
// solved by elimination: no eigenvalues, no pseudo-inverse.
struct KData {
  std::vector<std::vector<double>> values;  // per group
  std::vector<std::vector<int32_t>> labels;
  Result Run(Options o) const {
    std::vector<std::span<const double>> g(values.begin(), values.end());
    std::vector<std::span<const int32_t>> b(labels.begin(), labels.end());
    return RunBlocked(g, b, o);
  }
};

// Three groups in four blocks: block 3 holds two of them, block 4 one
// (it moves nothing); ties within blocks. 90 x 30 x 3 relabellings.
KData Litters() {
  return {{{2.3, 3.1, 1.8, 2.9}, {1.9, 2.2, 2.0, 2.8, 1.2, 2.2}, {3.1, 4.0, 3.5, 2.8, 3.3, 2.6}},
          {{1, 1, 2, 3}, {1, 1, 2, 2, 4, 4}, {1, 1, 2, 2, 3, 3}}};
}

struct KCounts {
  int64_t greater = 0, less = 0, distance = 0, beyond = 0, total = 0;  // beyond: Q at least the observed
  long double q = 0, z = 0;                                            // observed
};

KCounts EnumerateK(const KData &d, Score form, const std::vector<int64_t> &scores) {
  const std::size_t k = d.values.size();
  std::map<int32_t, std::vector<std::pair<double, int>>> blocks;
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t i = 0; i < d.values[j].size(); ++i) blocks[d.labels[j][i]].push_back({d.values[j][i], int(j)});
  // Per block: integer scores, the observed labels, its moments.
  std::vector<std::vector<int64_t>> y;
  std::vector<std::vector<int>> observed;
  std::vector<long double> e(k, 0);
  std::vector<long double> v(k * k, 0);
  std::vector<std::vector<double>> values;
  for (auto &[label, items] : blocks) {
    values.emplace_back();
    observed.emplace_back();
    for (auto &[x, g] : items) values.back().push_back(x), observed.back().push_back(g);
  }
  y = Scores(values, form);
  for (std::size_t b = 0; b < values.size(); ++b) {
    const std::vector<int> &labs = observed[b];
    const auto n = static_cast<long double>(labs.size());
    long double sum = 0, squares = 0;
    for (int64_t s : y[b]) sum += s, squares += static_cast<long double>(s) * s;
    const long double mean = sum / n, ss = squares - sum * sum / n;
    std::vector<long double> nj(k, 0);
    for (int g : labs) nj[g] += 1;
    for (std::size_t j = 0; j < k; ++j) {
      e[j] += nj[j] * mean;
      for (std::size_t l = 0; l < k && n > 1; ++l)
        v[j * k + l] += ss / (n - 1) * ((j == l ? nj[j] : 0) - nj[j] * nj[l] / n);
    }
  }
  // Q = d' W^-1 d over the first k - 1 groups, by Gaussian elimination.
  const auto quadratic = [&](const std::vector<Int> &t) {
    const std::size_t m = k - 1;
    std::vector<long double> a(m * (m + 1));
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t j = 0; j < m; ++j) a[i * (m + 1) + j] = v[i * k + j];
      a[i * (m + 1) + m] = static_cast<long double>(t[i]) - e[i];
    }
    std::vector<long double> rhs(m);
    for (std::size_t i = 0; i < m; ++i) rhs[i] = a[i * (m + 1) + m];
    for (std::size_t c = 0; c < m; ++c)
      for (std::size_t r = c + 1; r < m; ++r) {
        const long double f = a[r * (m + 1) + c] / a[c * (m + 1) + c];
        for (std::size_t j = c; j <= m; ++j) a[r * (m + 1) + j] -= f * a[c * (m + 1) + j];
      }
    std::vector<long double> x(m);
    for (std::size_t c = m; c-- > 0;) {
      long double s = a[c * (m + 1) + m];
      for (std::size_t j = c + 1; j < m; ++j) s -= a[c * (m + 1) + j] * x[j];
      x[c] = s / a[c * (m + 1) + c];
    }
    long double q = 0;
    for (std::size_t i = 0; i < m; ++i) q += rhs[i] * x[i];
    return q;
  };
  long double centre = 0, variance = 0;
  for (std::size_t j = 0; j < k; ++j) {
    centre += scores[j] * e[j];
    for (std::size_t l = 0; l < k; ++l) variance += scores[j] * v[j * k + l] * scores[l];
  }
  const auto sums = [&](const std::vector<std::vector<int>> &labs) {
    std::vector<Int> t(k, 0);
    for (std::size_t b = 0; b < labs.size(); ++b)
      for (std::size_t i = 0; i < labs[b].size(); ++i) t[labs[b][i]] += y[b][i];
    return t;
  };
  const auto linear = [&](const std::vector<Int> &t) {
    Int s = 0;
    for (std::size_t j = 0; j < k; ++j) s += scores[j] * t[j];
    return s;
  };
  const std::vector<Int> t0 = sums(observed);
  KCounts c;
  c.q = quadratic(t0);
  const Int l0 = linear(t0);
  c.z = (static_cast<long double>(l0) - centre) / std::sqrt(variance);
  std::vector<std::vector<int>> labs(observed);
  for (auto &l : labs) std::sort(l.begin(), l.end());
  // Odometer over the blocks' arrangements.
  for (;;) {
    const std::vector<Int> t = sums(labs);
    const long double q = quadratic(t);
    const Int l = linear(t);
    c.beyond += q >= c.q * (1 - 1e-12L);
    c.greater += l >= l0;
    c.less += l <= l0;
    c.distance += std::fabs(static_cast<long double>(l) - centre) >=
                  std::fabs(static_cast<long double>(l0) - centre) * (1 - 1e-15L);
    ++c.total;
    std::size_t b = 0;
    while (b < labs.size() && !std::next_permutation(labs[b].begin(), labs[b].end())) ++b;
    if (b == labs.size()) break;
  }
  return c;
}

TEST(Strata, KGroupsExactEnumerateEveryRelabellingWithinBlocks) {
  const KData d = Litters();
  for (const char *statistic : {"F", "kruskal"}) {
    SCOPED_TRACE(statistic);
    const KCounts want = EnumerateK(d, std::string(statistic) == "kruskal" ? Score::kWithin : Score::kTenths,
                                    {1, 2, 3});
    ASSERT_EQ(want.total, 8100);
    Options o;
    o.statistic = statistic;
    o.exact = true;
    const Result r = d.Run(o);
    EXPECT_EQ(r.statistic, "chi2");
    EXPECT_TRUE(r.upperTailOnly);
    EXPECT_EQ(r.evaluated, want.total);
    EXPECT_EQ(r.extreme, want.beyond);
    EXPECT_NEAR(r.observed, static_cast<double>(want.q), 1e-12 * static_cast<double>(want.q));
  }
  // lbl within blocks, every alternative; scores as given (unevenly spaced).
  const std::vector<int64_t> scores{0, 1, 5};
  const KCounts want = EnumerateK(d, Score::kTenths, scores);
  for (const Alternative alternative : {Alternative::kGreater, Alternative::kLess, Alternative::kTwoSided}) {
    SCOPED_TRACE(Name(alternative));
    Options o;
    o.statistic = "lbl";
    o.scores = {0, 1, 5};
    o.exact = true;
    o.alternative = alternative;
    const Result r = d.Run(o);
    EXPECT_EQ(r.statistic, "z");
    EXPECT_EQ(r.evaluated, want.total);
    EXPECT_EQ(r.extreme, alternative == Alternative::kGreater ? want.greater
                         : alternative == Alternative::kLess  ? want.less
                                                              : want.distance);
    EXPECT_NEAR(r.observed, static_cast<double>(want.z), 1e-12);
  }
}

// A block holding one group moves nothing and shifts T and E alike: the
// quadratic form of kruskal over one mixed block and one such block is that
// block's tie-corrected Kruskal-Wallis H, from its textbook formula.
TEST(Strata, KruskalQuadraticFormIsTheTieCorrectedH) {
  const std::vector<std::vector<double>> g{{3, 5, 5, 9}, {1, 5, 2}, {7, 8, 8, 4, 6}};
  KData d{{g[0], g[1], g[2]}, {{1, 1, 1, 1}, {1, 1, 1}, {1, 1, 1, 1, 1}}};
  d.values[1].push_back(100), d.labels[1].push_back(2);  // block 2: group 2 alone
  std::vector<double> pooled;
  for (const auto &x : g) pooled.insert(pooled.end(), x.begin(), x.end());
  const auto n = static_cast<double>(pooled.size());
  double between = 0, ties = 0;
  for (const auto &x : g) {
    double r = 0;
    for (double a : x) {
      double below = 0, equal = 0;
      for (double b : pooled) below += b < a, equal += b == a;
      r += below + (equal + 1) / 2;
    }
    between += r * r / static_cast<double>(x.size());
  }
  for (double a : pooled) {
    double equal = 0;
    for (double b : pooled) equal += b == a;
    ties += (equal * equal - 1);  // each tied value adds t^2 - 1: sum over a run gives t^3 - t
  }
  const double h = (12 / (n * (n + 1)) * between - 3 * (n + 1)) / (1 - ties / (n * n * n - n));
  Options o;
  o.statistic = "kruskal";
  o.resamples = 999;
  EXPECT_NEAR(d.Run(o).observed, h, 1e-12 * h);
  // And with that block gone, one block: the plain test, bit for bit.
  d.values[1].pop_back(), d.labels[1].pop_back();
  for (const char *statistic : {"F", "kruskal"}) {
    o.statistic = statistic;
    const std::span<const double> plain[] = {g[0], g[1], g[2]};
    const Result a = d.Run(o), b = RunTest(plain, o);
    EXPECT_EQ(a.extreme, b.extreme);
    EXPECT_EQ(std::bit_cast<uint64_t>(a.observed), std::bit_cast<uint64_t>(b.observed));
  }
}

// Asymptotic within blocks: chi-squared on the rank of V (here k - 1 = 2,
// whose upper tail is exp(-x / 2)); lbl's Z on the normal law.
TEST(Strata, KGroupsAsymptotic) {
  const KData d = Litters();
  Options o;
  o.statistic = "kruskal";
  o.asymptotic = true;
  const Result q = d.Run(o);
  const KCounts want = EnumerateK(d, Score::kWithin, {1, 2, 3});
  EXPECT_EQ(q.degreesOfFreedom, 2);
  EXPECT_NEAR(q.approximate, static_cast<double>(want.q), 1e-12 * static_cast<double>(want.q));
  EXPECT_NEAR(q.pvalue, std::exp(-static_cast<double>(want.q) / 2), 1e-14);
  o.statistic = "lbl";
  o.alternative = Alternative::kLess;
  const Result z = d.Run(o);
  EXPECT_EQ(z.degreesOfFreedom, 0);
  EXPECT_NEAR(z.pvalue, std::erfc(-z.observed / std::sqrt(2.0)) / 2, 1e-15);
  // Asked with exact as well: refused, as without blocks, for k groups as for two.
  o.exact = true;
  for (const char *statistic : {"kruskal", "lbl", "F"}) {
    o.statistic = statistic;
    EXPECT_THROW(d.Run(o), quibrel::engine::OptionError) << statistic;
  }
}

TEST(Strata, KGroupsMonteCarloAgreesWithEnumerationOnAnyThreads) {
  const KData d = Litters();
  for (const char *statistic : {"kruskal", "lbl"}) {
    SCOPED_TRACE(statistic);
    Options o;
    o.statistic = statistic;
    o.exact = true;
    const double p = d.Run(o).pvalue;
    o.exact = false;
    o.resamples = 20000;
    o.stream = 9;
    o.threads = 1;
    const Result one = d.Run(o);
    o.threads = 2;
    const Result two = d.Run(o);
    EXPECT_EQ(one.extreme, two.extreme);
    EXPECT_EQ(std::bit_cast<uint64_t>(one.pvalue), std::bit_cast<uint64_t>(two.pvalue));
    EXPECT_NEAR(static_cast<double>(one.extreme) / 20000, p, 4 * std::sqrt(p * (1 - p) / 20000) + 1e-4);
  }
}

// Rank statistics within blocks in each block-ranks form against the
// enumerations above, their scores formed there: every alternative of the
// two-group count, kruskal's quadratic form over every relabelling, and
// Monte Carlo agreeing with both.
TEST(Strata, EachBlockRanksFormCountsAsItsScoresDo) {
  const Data d = Clinics();
  const KData kd = Litters();
  const struct {
    BlockRanks form;
    Score score;
  } forms[] = {{BlockRanks::kWithin, Score::kWithin},
               {BlockRanks::kVanElteren, Score::kVanElteren},
               {BlockRanks::kOverall, Score::kOverall}};
  for (const auto &f : forms) {
    SCOPED_TRACE(Name(f.form));
    const Counts want = Enumerate(d, f.score);
    Options o;
    o.statistic = "ranksum";
    o.blockRanks = f.form;
    o.exact = true;
    for (const auto &[alternative, extreme] :
         {std::pair{Alternative::kGreater, want.greater}, std::pair{Alternative::kLess, want.less},
          std::pair{Alternative::kTwoSided, want.distance}}) {
      o.alternative = alternative;
      const Result r = d.Run(o);
      EXPECT_EQ(r.evaluated, want.total);
      EXPECT_EQ(r.extreme, extreme) << Name(alternative);
      EXPECT_NEAR(r.observed, want.z, 1e-12);
    }
    o.exact = false;
    o.resamples = 20000;
    const double p = static_cast<double>(want.distance) / static_cast<double>(want.total);
    EXPECT_NEAR(d.Run(o).pvalue, p, 4 * std::sqrt(p * (1 - p) / 20000) + 1e-4);

    const KCounts kwant = EnumerateK(kd, f.score, {1, 2, 3});
    o.statistic = "kruskal";
    o.exact = true;
    const Result q = kd.Run(o);
    EXPECT_EQ(q.evaluated, kwant.total);
    EXPECT_EQ(q.extreme, kwant.beyond);
    EXPECT_NEAR(q.observed, static_cast<double>(kwant.q), 1e-12 * static_cast<double>(kwant.q));
    o.exact = false;
    const double kp = static_cast<double>(kwant.beyond) / static_cast<double>(kwant.total);
    EXPECT_NEAR(kd.Run(o).pvalue, kp, 4 * std::sqrt(kp * (1 - kp) / 20000) + 1e-4);
  }
}

// van Elteren's statistic as he wrote it: each block's Wilcoxon rank sum W_b
// (mid-ranks within the block) divided by n_b + 1, summed; its mean and
// tie-corrected variance n1 n2 (n_b + 1 - sum(t^3 - t) / (n_b (n_b - 1))) / 12
// divided by (n_b + 1)^2. Unequal blocks weigh differently, so this z is
// not the unweighted one.
TEST(Strata, VanElterenIsTheWeightedRankSum) {
  const Data d = Clinics();
  std::map<int32_t, std::vector<std::pair<double, bool>>> blocks;  // value, in group 1
  for (std::size_t i = 0; i < d.x.size(); ++i) blocks[d.bx[i]].push_back({d.x[i], true});
  for (std::size_t i = 0; i < d.y.size(); ++i) blocks[d.by[i]].push_back({d.y[i], false});
  double t = 0, mean = 0, variance = 0;
  for (const auto &[label, items] : blocks) {
    const auto n = static_cast<double>(items.size());
    double w = 0, n1 = 0, ties = 0;
    for (const auto &[a, first] : items) {
      double below = 0, equal = 0;
      for (const auto &[b, other] : items) below += b < a, equal += b == a;
      if (first) w += below + (equal + 1) / 2, ++n1;
      ties += equal * equal - 1;  // over a run of t equal values: t^3 - t
    }
    const double n2 = n - n1;
    t += w / (n + 1);
    mean += n1 * (n + 1) / 2 / (n + 1);
    if (n > 1) variance += n1 * n2 * (n + 1 - ties / (n * (n - 1))) / 12 / ((n + 1) * (n + 1));
  }
  const double z = (t - mean) / std::sqrt(variance);
  Options o;
  o.statistic = "ranksum";
  o.asymptotic = true;
  o.blockRanks = BlockRanks::kVanElteren;
  const Result weighted = d.Run(o);
  EXPECT_NEAR(weighted.observed, z, 1e-13);
  EXPECT_EQ(weighted.statisticLabel, "van Elteren rank sums, standardised");
  o.blockRanks.reset();
  const Result plain = d.Run(o);
  EXPECT_GT(std::fabs(plain.observed - z), 1e-3);
  EXPECT_EQ(plain.statisticLabel, "within-block rank sums, standardised");
}

// Against coin 1.4 (R 4.x), asymptotic, each form: "overall" is
//   wilcox_test(y ~ g | b) and kruskal_test(y ~ g | b);
// "within" and "van-elteren" are independence_test(y ~ g | b, ytrafo = f,
// teststat = "scalar" or "quadratic") with
//   f <- function(data) trafo(data, numeric_trafo = rank_trafo, block = b)
//   f <- function(data) trafo(data, numeric_trafo = function(x) rank(x) / (length(x) + 1), block = b)
// on the data below (g, b as factors of the group and block columns), and
// kruskal_test(breaks ~ tension | wool, data = warpbreaks).
TEST(Strata, BlockRanksAgreeWithCoin) {
  const KData two{{{3.1, 4.7, 2.2, 5.5, 6.0, 7.2, 8.4, 6.1, 8.4}, {2.9, 3.1, 4.1, 6.0, 3.8, 5.2, 6.6, 7.2, 5.9, 7.0}},
                  {{1, 1, 1, 2, 2, 3, 3, 3, 3}, {1, 1, 2, 2, 2, 2, 3, 3, 3, 3}}};
  const KData three{{{3.1, 4.7, 5.5, 6.0, 7.2, 8.4, 6.1},
                     {2.9, 3.1, 4.1, 6.0, 6.6, 7.2},
                     {5.0, 3.8, 5.2, 6.3, 5.9, 7.0, 8.4, 7.75}},
                    {{1, 1, 2, 2, 3, 3, 3}, {1, 1, 2, 2, 3, 3}, {1, 2, 2, 2, 3, 3, 3, 3}}};
  const std::vector<int32_t> wool(18, 0);
  std::vector<int32_t> wools(wool);
  std::fill(wools.begin() + 9, wools.end(), 1);
  const KData warpbreaks{{{26, 30, 54, 25, 70, 52, 51, 26, 67, 27, 14, 29, 19, 29, 31, 41, 20, 44},
                          {18, 21, 29, 17, 12, 18, 35, 30, 36, 42, 26, 19, 16, 39, 28, 21, 39, 29},
                          {36, 21, 24, 18, 10, 43, 28, 15, 26, 20, 21, 24, 17, 13, 15, 15, 16, 28}},
                         {wools, wools, wools}};
  const struct Case {
    const KData *data;
    const char *statistic;
    BlockRanks form;
    double statistic_, pvalue;
  } cases[] = {
      {&two, "ranksum", BlockRanks::kWithin, 1.71621482993126, 0.0861227299024401},
      {&two, "ranksum", BlockRanks::kVanElteren, 1.6722266113878, 0.0944796448509877},
      {&two, "ranksum", BlockRanks::kOverall, 1.79870610810153, 0.0720651822087919},
      {&three, "kruskal", BlockRanks::kWithin, 1.01718216892705, 0.601342222647615},
      {&three, "kruskal", BlockRanks::kVanElteren, 1.35389863104122, 0.508164880820363},
      {&three, "kruskal", BlockRanks::kOverall, 0.929697142372675, 0.628230230145587},
      {&warpbreaks, "kruskal", BlockRanks::kOverall, 10.8774709635488, 0.00434497409731782},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.statistic << " " << Name(c.form) << " " << c.statistic_);
    Options o;
    o.statistic = c.statistic;
    o.blockRanks = c.form;
    o.asymptotic = true;
    const Result r = c.data->Run(o);
    EXPECT_NEAR(r.observed, c.statistic_, 1e-12 * std::fabs(c.statistic_));
    EXPECT_NEAR(r.pvalue, c.pvalue, 1e-12);
  }
}

// The form is refused where no ranks are summed within blocks, naming
// itself; with one block every form is the plain rank test.
TEST(Strata, BlockRanksRefusedWhereTheyDoNotApply) {
  const Data d = Clinics();
  const KData kd = Litters();
  for (const char *statistic : {"t", "diff", "welch"}) {
    Options o;
    o.statistic = statistic;
    o.blockRanks = BlockRanks::kOverall;
    try {
      d.Run(o);
      ADD_FAILURE() << statistic << " not refused";
    } catch (const OptionError &e) {
      EXPECT_NE(std::string(e.what()).find("block-ranks option (overall)"), std::string::npos) << e.what();
    }
  }
  for (const char *statistic : {"F", "lbl"}) {
    Options o;
    o.statistic = statistic;
    o.blockRanks = BlockRanks::kWithin;
    EXPECT_THROW(kd.Run(o), OptionError) << statistic;
  }
  Options o;
  o.statistic = "ranksum";
  o.blockRanks = BlockRanks::kVanElteren;
  const std::span<const double> g[] = {d.x, d.y};
  try {
    RunTest(g, o);
    ADD_FAILURE() << "not refused without blocks";
  } catch (const OptionError &e) {
    EXPECT_NE(std::string(e.what()).find("this test has no blocks"), std::string::npos) << e.what();
  }
  o.blockRanks.reset();
  const int64_t count = CountStatistics(g, o);
  o.blockRanks = BlockRanks::kVanElteren;
  EXPECT_EQ(CountStatistics(g, o), count);  // the size of a blocked run's buffer as well

  Data one = d;
  std::fill(one.bx.begin(), one.bx.end(), 7);
  std::fill(one.by.begin(), one.by.end(), 7);
  o.exact = true;
  o.blockRanks.reset();
  const Result plain = RunTest(g, o);
  for (const BlockRanks form : {BlockRanks::kWithin, BlockRanks::kVanElteren, BlockRanks::kOverall}) {
    o.blockRanks = form;
    const Result r = one.Run(o);
    EXPECT_EQ(r.extreme, plain.extreme) << Name(form);
    EXPECT_EQ(std::bit_cast<uint64_t>(r.observed), std::bit_cast<uint64_t>(plain.observed)) << Name(form);
  }
}

}  // namespace
