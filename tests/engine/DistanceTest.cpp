// Distance-based tests: the metrics and the exact tests against vegan (the
// R calls next to their numbers), statistics and p-values against a plain
// brute force written here, Monte Carlo draws alike on any thread count,
// and the refusals.
#include "Distance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

namespace engine = quibrel::engine;

namespace {

// Six samples x four species, decimals and zeros, and a seventh sample:
//   x <- matrix(c(1,0,3.5,2, 0,2,1,2, 4,1,0,0.5, 2,2,2,2, 0,0,5,1, 3,1.5,0,0,
//                 0.5,3,0,1), nrow = 7, byrow = TRUE)
// (the first six rows are x[1:6, ]).
const std::vector<double> kTable = {1, 0, 3.5, 2, 0, 2, 1, 2, 4, 1, 0, 0.5, 2, 2, 2, 2, 0, 0, 5, 1, 3, 1.5, 0, 0};

// vegan 2.6-4, options(digits = 17), as.vector(vegdist(x[1:6, ], METHOD)):
// the upper triangle row by row (R's column order of the lower one).
struct MetricCase {
  // Picks the formula under test, and its name from engine::Name labels any failure traced in
  // MatchVegdist.
  engine::Metric metric;
  // Handed to Distances for each row; only the Aitchison row has a non-zero value, because its
  // logarithms cannot take the zeros in kTable.
  double pseudocount;
  // Holds n(n - 1) / 2 values, 15 for the six samples, in the order (0,1), (0,2) ... (0,5), (1,2)
  // and so on, which is the order Square reads them in.
  std::vector<double> expected;
};
// Row positions matter: kEuclid6 copies row 0 and kBray6 copies row 2 by index, so a new metric
// belongs at the end. The array must also stay above those copies, since namespace-scope objects
// in one source file are initialised in the order they are defined.
const MetricCase kMetricCases[] = {
    {engine::Metric::kEuclidean,
     0,  // "euclidean"
     {3.3541019662496847, 4.9497474683058327, 2.6925824035672519, 2.0615528128088303, 4.7434164902525691, 4.5,
      2.2360679774997898, 4.5825756949558398, 3.7749172176353749, 3.3541019662496847, 6.5, 1.2247448713915889,
      4.2426406871192848, 3.0413812651491097, 6.1032778078668510}},
    {engine::Metric::kManhattan,
     0,  // "manhattan"
     {5.5, 9.0, 4.5, 3.5, 9.0, 7.5, 3.0, 7.0, 6.5, 6.5, 10.5, 2.0, 8.0, 5.5, 10.5}},
    {engine::Metric::kBrayCurtis,
     0,  // "bray"
     {0.47826086956521741, 0.75, 0.31034482758620691, 0.28000000000000003, 0.81818181818181823, 0.71428571428571430,
      0.23076923076923078, 0.63636363636363635, 0.68421052631578949, 0.48148148148148145, 0.91304347826086951, 0.2,
      0.57142857142857140, 0.44, 1.0}},
    {engine::Metric::kJaccard,
     0,  // "jaccard"
     {0.64705882352941180, 0.85714285714285710, 0.47368421052631582, 0.43750000000000006, 0.9, 0.83333333333333326,
      0.375, 0.77777777777777779, 0.81250000000000011, 0.65, 0.95454545454545447, 0.33333333333333337,
      0.72727272727272729, 0.61111111111111116, 1.0}},
    {engine::Metric::kJaccardBinary,
     0,  // "jaccard", binary = TRUE
     {0.5, 0.5, 0.25, 0.33333333333333337, 0.74999999999999989, 0.5, 0.25, 0.33333333333333337, 0.74999999999999989,
      0.25, 0.74999999999999989, 0.33333333333333337, 0.5, 0.5, 1.0}},
    {engine::Metric::kCanberra,
     0,  // "canberra"
     {0.63888888888888884, 0.8, 0.40151515151515149, 0.50326797385620914, 0.875, 0.73333333333333328,
      0.33333333333333331, 0.66666666666666663, 0.78571428571428570, 0.56666666666666665, 0.83333333333333337,
      0.44761904761904764, 0.69047619047619047, 0.58571428571428574, 1.0}},
    {engine::Metric::kHellinger,
     0,  // "hellinger"
     {0.80126366524414616, 0.99825326846020956, 0.56503818259747707, 0.45536900666162422, 1.16597057629240863,
      1.03887202018880531, 0.53654015733464944, 0.81676535160225283, 1.12681110069957091, 0.64752170410618171,
      1.32431756691563018, 0.33913535415389329, 0.82394221906688325, 0.77855837923860804, 1.41421356237309515}},
    {engine::Metric::kAitchison,
     0.5,  // "aitchison", pseudocount = 0.5
     {2.16887978585266827, 2.72362995228384497, 1.54638196551015872, 1.07361283453117129, 3.00410186358360143,
      2.66613908053818660, 1.31428834208525935, 2.09066190906309934, 2.71862148206022658, 1.59285887229378820,
      3.44795812404548752, 0.72009241819064529, 1.97495808013063545, 1.71244901806193495, 3.55787579755459182}},
};

// Expands an upper triangle into the full row-major n x n matrix that the engine takes, mirroring
// each value and leaving the diagonal at zero. The caller must supply at least n(n - 1) / 2
// values, as the length is not checked.
std::vector<double> Square(const std::vector<double> &upper, int64_t n) {
  std::vector<double> d(static_cast<std::size_t>(n * n), 0.0);
  // Runs on across rows instead of restarting: with n = 6, row 0 uses entries 0 to 4, so the pair
  // (1,2) reads entry 5.
  std::size_t k = 0;
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = i + 1; j < n; ++j, ++k) d[i * n + j] = d[j * n + i] = upper[k];
  return d;
}

// Compares whole matrices, so the mirrored half and the zero diagonal are checked along with the
// triangle vegan printed.
TEST(DistanceMetrics, MatchVegdist) {
  for (const auto &c : kMetricCases) {
    SCOPED_TRACE(engine::Name(c.metric));
    const auto d = engine::Distances(kTable, 6, 4, c.metric, c.pseudocount);
    const auto expected = Square(c.expected, 6);
    // Stops the test on a size mismatch, because the loop below indexes expected by the length of
    // d.
    ASSERT_EQ(d.size(), expected.size());
    // The tolerance is absolute near zero and relative for larger values: 1e-13 on the diagonal,
    // 7.5e-13 for a distance of 6.5.
    for (std::size_t i = 0; i < d.size(); ++i) EXPECT_NEAR(d[i], expected[i], 1e-13 * (1 + expected[i])) << i;
  }
}

// Distances vegan tested, as.vector(vegdist(...)).
const std::vector<double> kBray6 = kMetricCases[2].expected;
const std::vector<double> kEuclid6 = kMetricCases[0].expected;
// as.vector(vegdist(x, "manhattan")), all seven samples: ties among them.
const std::vector<double> kManhattan7 = {5.5, 9.0,  4.5, 3.5, 9.0, 8.0, 7.5, 3.0,  7.0, 6.5, 3.5,
                                         6.5, 10.5, 2.0, 6.0, 8.0, 5.5, 5.5, 10.5, 8.5, 5.0};

// Exact runs against vegan's complete enumeration,
//   h <- how(complete = TRUE, maxperm = 1e6)
//   a <- adonis2(d ~ g, permutations = h); a$F[1]; a$R2[1]; a[["Pr(>F)"]][1]
//   an <- anosim(d, g, permutations = h); an$statistic; an$signif
// with g <- factor(c("A","B","A","B","A","B")) on vegdist(x[1:6, ], "bray")
// and g <- factor(c("A","B","C","A","C","B","C")) on vegdist(x, "manhattan").
struct GroupedCase {
  const char *name;
  // Points at one of the namespace-scope triangles above; its length has to fit the number of
  // labels, since n is taken from them.
  const std::vector<double> *upper;
  // Group codes counted from 0, one per sample, so factor levels A, B, C become 0, 1, 2.
  std::vector<int32_t> labels;
  const char *statistic;
  // An r2 of 0 means there is none to compare, as for the anosim rows.
  double observed, r2, pvalue;
};
// The p-values are fractions of the distinct relabellings. Three against three has 6! / (3! 3!) =
// 20, so 0.4 is 8/20; sizes 2, 2, 3 have 7! / (2! 2! 3!) = 210, so 0.6095 is 128/210. Enumerating
// all n! orders, as vegan does, repeats each relabelling equally often and leaves the fraction
// unchanged.
const GroupedCase kGroupedCases[] = {
    {"bray permanova", &kBray6, {0, 1, 0, 1, 0, 1}, "permanova", 1.2043037643804684, 0.23140535581781738, 0.4},
    {"bray anosim", &kBray6, {0, 1, 0, 1, 0, 1}, "anosim", 0.074074074074073931, 0, 0.5},
    {"manhattan permanova",
     &kManhattan7,
     {0, 1, 2, 0, 2, 1, 2},
     "permanova",
     0.69564222806816878,
     0.25806177868295993,
     0.60952380952380958},
    {"manhattan anosim (tied distances)", &kManhattan7, {0, 1, 2, 0, 2, 1, 2}, "anosim", -0.22500000000000006, 0, 0.8},
};

TEST(DistanceGrouped, ExactMatchesVeganCompleteEnumeration) {
  for (const auto &c : kGroupedCases) {
    SCOPED_TRACE(c.name);
    const auto n = static_cast<int64_t>(c.labels.size());
    const auto d = Square(*c.upper, n);
    engine::DistanceOptions o;
    o.statistic = c.statistic;
    o.exact = true;
    const auto r = engine::RunGrouped(d, n, c.labels, o);
    EXPECT_NEAR(r.observed, c.observed, 1e-12);
    if (c.r2 != 0) {
      EXPECT_NEAR(r.r2, c.r2, 1e-12);
    }
    EXPECT_NEAR(r.pvalue, c.pvalue, 1e-12);
    EXPECT_TRUE(r.exact);
  }
}

// Within blocks, vegan's complete enumeration on vegdist(x, "manhattan"):
//   g <- factor(c("A","B","A","B","A","B","B")); b <- factor(c(1,1,1,1,2,2,2))
//   h <- how(blocks = b, complete = TRUE, maxperm = 1e6)
//   adonis2(d ~ g, permutations = h): F 1.6749745100260562, Pr(>F) 0.27777777777777779
//   anosim(d, g, permutations = h): R 0.32407407407407413, signif 0.22222222222222221
TEST(DistanceGrouped, WithinBlocksMatchesVegan) {
  const auto d = Square(kManhattan7, 7);
  // Block 0 holds samples 0 to 3 with two labels of each group; block 1 holds the last three with
  // one 0 and two 1s. Labels move only inside their block, which gives 6 x 3 = 18 arrangements.
  const std::vector<int32_t> labels = {0, 1, 0, 1, 0, 1, 1}, blocks = {0, 0, 0, 0, 1, 1, 1};
  struct Case {
    const char *statistic;
    double observed, pvalue;
  };
  // Over those 18 arrangements the expected p-values are 5/18 for permanova and 4/18 for anosim.
  for (const Case &c : {Case{"permanova", 1.6749745100260562, 0.27777777777777779},
                        Case{"anosim", 0.32407407407407413, 0.22222222222222221}}) {
    SCOPED_TRACE(c.statistic);
    engine::DistanceOptions o;
    o.statistic = c.statistic;
    o.exact = true;
    const auto exact = engine::RunGrouped(d, 7, labels, blocks, o);
    EXPECT_NEAR(exact.observed, c.observed, 1e-12);
    EXPECT_NEAR(exact.pvalue, c.pvalue, 1e-12);
    EXPECT_EQ(exact.evaluated, 18);  // C(4, 2) C(3, 1)
    // Monte Carlo within blocks: the same on any thread count, and near the
    // exact p (20000 draws: within about six standard errors).
    o.exact = false;
    o.resamples = 20000;
    o.threads = 1;
    const auto one = engine::RunGrouped(d, 7, labels, blocks, o);
    o.threads = 3;
    // Compares the integer counts, not the p-values, so a single draw that came out differently
    // with three threads would show unless another offset it.
    EXPECT_EQ(engine::RunGrouped(d, 7, labels, blocks, o).extreme, one.extreme);
    EXPECT_NEAR(one.pvalue, c.pvalue, 0.02);
  }
}

// PERMDISP against vegan's betadisper(d, g, type = "centroid") and
// permutest(b, permutations = h): $tab$F[1], $tab[["Pr(>F)"]][1]; every
// order of the residuals (n!).
TEST(DistanceDispersion, ExactMatchesVegan) {
  struct Case {
    const std::vector<double> *upper;
    std::vector<int32_t> labels;
    double observed, pvalue;
    // This is n! and not the number of distinct relabellings, because the residuals being permuted
    // belong to single samples and swapping two within a group is a separate order.
    int64_t orders;
  };
  // The first p-value is 289/720. The second is 1/5040, so there only the observed order reaches
  // the observed F.
  for (const Case &c : {Case{&kBray6, {0, 1, 0, 1, 0, 1}, 1.0129675678686354, 0.40138888888888891, 720},
                        Case{&kManhattan7, {0, 1, 2, 0, 2, 1, 2}, 4.8167348154189682, 0.00019841269841269841, 5040}}) {
    const auto n = static_cast<int64_t>(c.labels.size());
    engine::DistanceOptions o;
    o.statistic = "permdisp";
    o.exact = true;
    const auto r = engine::RunGrouped(Square(*c.upper, n), n, c.labels, o);
    EXPECT_NEAR(r.observed, c.observed, 1e-12);
    EXPECT_NEAR(r.pvalue, c.pvalue, 1e-12);
    EXPECT_EQ(r.evaluated, c.orders);
  }
}

// The plain definitions, for every distinct relabelling by brute force.
double PlainF(const std::vector<double> &d, int64_t n, const std::vector<int32_t> &g) {
  // The group count comes from the largest label, so labels have to run from 0 without gaps; an
  // unused one would still add a degree of freedom.
  const int32_t a = *std::max_element(g.begin(), g.end()) + 1;
  std::vector<double> size(a, 0.0);
  for (int32_t x : g) size[x] += 1;
  // Both sums of squares come straight from pairwise distances: squared distances summed over the
  // pairs of a set, divided by the size of that set, equal the sum of squares about its centroid.
  // No coordinates are needed.
  double total = 0, within = 0;
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = i + 1; j < n; ++j) {
      const double sq = d[i * n + j] * d[i * n + j];
      total += sq / static_cast<double>(n);
      if (g[i] == g[j]) within += sq / size[g[i]];
    }
  // The between-group part is what remains of the total, over a - 1 degrees of freedom, against
  // the within-group part over n - a.
  return ((total - within) / (a - 1)) / (within / static_cast<double>(n - a));
}
// Ranks all pairwise distances together, then takes the mean rank between groups minus the mean
// rank within groups, scaled by half the number of pairs. Seven samples have 21 pairs, so the
// divisor is 10.5.
double PlainR(const std::vector<double> &d, int64_t n, const std::vector<int32_t> &g) {
  std::vector<double> u;
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = i + 1; j < n; ++j) u.push_back(d[i * n + j]);
  double rankWithin = 0, rankBetween = 0, nw = 0, nb = 0;
  // Walks u in step with the pair (i, j), so this loop must visit pairs in the same order as the
  // one that filled u.
  std::size_t k = 0;
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = i + 1; j < n; ++j, ++k) {
      double below = 0, equal = 0;  // mid-rank by counting
      for (double v : u) below += v < u[k], equal += v == u[k];
      // The count of equals includes the value itself. In kManhattan7 six distances lie below 5.5
      // and three equal it, so each of those gets 6 + (3 + 1) / 2 = 8, the mean of ranks 7, 8 and
      // 9.
      const double rank = below + (equal + 1) / 2;
      (g[i] == g[j] ? rankWithin : rankBetween) += rank;
      (g[i] == g[j] ? nw : nb) += 1;
    }
  return (rankBetween / nb - rankWithin / nw) / (static_cast<double>(u.size()) / 2);
}

TEST(DistanceGrouped, ExactMatchesBruteForce) {
  const auto d = Square(kManhattan7, 7);
  for (const std::vector<int32_t> &labels :
       {std::vector<int32_t>{0, 0, 1, 1, 1, 1, 1}, std::vector<int32_t>{1, 0, 2, 0, 1, 2, 2}}) {
    for (const char *statistic : {"permanova", "anosim"}) {
      SCOPED_TRACE(statistic);
      const auto plain = statistic[0] == 'p' ? PlainF : PlainR;
      const double observed = plain(d, 7, labels);
      std::vector<int32_t> g = labels;
      // next_permutation visits every distinct arrangement only when it starts from the sorted
      // one. It yields 21 relabellings for the first label set and 210 for the second.
      std::sort(g.begin(), g.end());
      int64_t count = 0, extreme = 0;
      // The 1e-9 slack keeps relabellings that tie with the observed value in the count when their
      // sums round differently. The observed labelling is among those visited, so extreme is at
      // least 1.
      do ++count, extreme += plain(d, 7, g) >= observed - 1e-9;
      while (std::next_permutation(g.begin(), g.end()));
      engine::DistanceOptions o;
      o.statistic = statistic;
      o.exact = true;
      for (int threads : {1, 3}) {
        o.threads = threads;
        const auto r = engine::RunGrouped(d, 7, labels, o);
        EXPECT_NEAR(r.observed, observed, 1e-12);
        EXPECT_EQ(r.evaluated, count);
        EXPECT_EQ(r.extreme, extreme);
      }
    }
  }
}

// vegan: mantel(vegdist(x[1:6, ], "bray"), vegdist(x[1:6, ], "euclidean"),
// method = M, permutations = h), h as above: $statistic, $signif.
TEST(DistanceMantel, ExactMatchesVeganAndBruteForce) {
  const auto d1 = Square(kBray6, 6), d2 = Square(kEuclid6, 6);
  struct Case {
    const char *method;
    double r, p;
  };
  // These p-values are 2/720 and 1/720 of the orders of six rows.
  for (const Case &c : {Case{"pearson", 0.96442927129914591, 0.0027777777777777779},
                        Case{"spearman", 0.97050977091203305, 0.0013888888888888889}}) {
    SCOPED_TRACE(c.method);
    engine::DistanceOptions o;
    o.statistic = c.method;
    o.exact = true;
    const auto r = engine::RunMantel(d1, d2, 6, o);
    EXPECT_NEAR(r.observed, c.r, 1e-12);
    EXPECT_NEAR(r.pvalue, c.p, 1e-12);
    EXPECT_EQ(r.evaluated, 720);
  }
  // The other alternatives (vegan has only greater) by brute force: Pearson
  // on the permuted upper triangle, every order of the rows.
  const auto pearson = [](const std::vector<double> &x, const std::vector<double> &y) {
    const double mx = std::accumulate(x.begin(), x.end(), 0.0) / x.size(),
                 my = std::accumulate(y.begin(), y.end(), 0.0) / y.size();
    double sxy = 0, sxx = 0, syy = 0;
    for (std::size_t i = 0; i < x.size(); ++i)
      sxy += (x[i] - mx) * (y[i] - my), sxx += (x[i] - mx) * (x[i] - mx), syy += (y[i] - my) * (y[i] - my);
    return sxy / std::sqrt(sxx * syy);
  };
  // A weak association, so that both tails count.
  const std::vector<double> other = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9};
  const auto d3 = Square(other, 6);
  std::vector<int32_t> order(6);
  // Starting from the identity does two jobs: the first order is the observed one, and being
  // ascending it lets next_permutation reach all 720.
  std::iota(order.begin(), order.end(), 0);
  // Captures order by reference, so each call reads the matrix under the current permutation. Rows
  // and columns move together, which keeps every entry a distance between two samples.
  const auto upper = [&](const std::vector<double> &d) {
    std::vector<double> u;
    for (int i = 0; i < 6; ++i)
      for (int j = i + 1; j < 6; ++j) u.push_back(d[order[i] * 6 + order[j]]);
    return u;
  };
  // Has to be taken before the loop, while order is still the identity.
  const double observed = pearson(upper(d1), other);
  int64_t less = 0, both = 0;
  do {
    const double v = pearson(upper(d1), other);
    less += v <= observed + 1e-9;
    // The two-sided count compares absolute values, so strong correlations of either sign qualify.
    both += std::fabs(v) >= std::fabs(observed) - 1e-9;
  } while (std::next_permutation(order.begin(), order.end()));
  // The statistic stays at its default here, and its results are held against the Pearson counts
  // above.
  engine::DistanceOptions o;
  o.exact = true;
  o.alternative = engine::Alternative::kLess;
  EXPECT_EQ(engine::RunMantel(d1, d3, 6, o).extreme, less);
  o.alternative = engine::Alternative::kTwoSided;
  const auto r = engine::RunMantel(d1, d3, 6, o);
  EXPECT_NEAR(r.observed, observed, 1e-12);
  EXPECT_EQ(r.extreme, both);
}

TEST(DistanceMonteCarlo, SameOnAnyThreadCountAndNearExact) {
  const auto d = Square(kManhattan7, 7);
  const std::vector<int32_t> labels = {0, 1, 2, 0, 2, 1, 2};
  engine::DistanceOptions o;
  o.resamples = 20000;
  o.stream = 7;
  o.threads = 1;
  const auto one = engine::RunGrouped(d, 7, labels, o);
  o.threads = 4;
  const auto four = engine::RunGrouped(d, 7, labels, o);
  EXPECT_EQ(one.extreme, four.extreme);
  // The observed labelling is counted as one more draw, so p cannot be zero: 12190 extreme draws
  // of 20000 would give 12191 / 20001, about 0.6095.
  EXPECT_DOUBLE_EQ(one.pvalue, (one.extreme + 1.0) / 20001.0);
  // The exact p is 0.6095...; 20000 uniform draws land within 0.02 of it
  // (about six standard errors).
  EXPECT_NEAR(one.pvalue, 0.60952380952380958, 0.02);
  // Only the stream differs from the four-thread run, so a changed count shows that the stream
  // selects the draws.
  o.stream = 8;
  EXPECT_NE(engine::RunGrouped(d, 7, labels, o).extreme, one.extreme);
}

TEST(DistanceRefusals, NameTheProblem) {
  auto d = Square(kBray6, 6);
  const std::vector<int32_t> labels = {0, 1, 0, 1, 0, 1};
  const std::vector<std::string> names = {"s1", "s2", "s3", "s4", "s5", "s6"};
  struct Case {
    const char *name;
    // Written as row * 6 + column, so 1 * 6 + 4 is the entry from s2 to s5.
    std::size_t at;  // entry changed (row-major)
    double value;
    const char *message;
  };
  // Each case alters one entry and leaves its mirror alone. The negative and missing entries
  // therefore break the symmetry too, yet the message must name the more specific problem. The
  // samples appear row first, as in 's3' and 's1' for entry (2, 0).
  for (const Case &c : {Case{"asymmetric", 1 * 6 + 4, 0.5, "not symmetric: samples 's2' and 's5'"},
                        Case{"negative", 2 * 6 + 0, -1, "samples 's3' and 's1' is -1"},
                        Case{"missing", 3 * 6 + 5, NAN, "samples 's4' and 's6' is missing"},
                        Case{"diagonal", 4 * 6 + 4, 0.1, "sample 's5' to itself is 0.1"}}) {
    SCOPED_TRACE(c.name);
    auto bad = d;
    bad[c.at] = c.value;
    // A try block in place of EXPECT_THROW, because the text of the message is checked as well as
    // the type.
    try {
      engine::CheckDistances(bad, 6, names);
      ADD_FAILURE() << "accepted";
    } catch (const engine::TestError &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  engine::DistanceOptions o;
  // With one group there is nothing between groups to compare.
  EXPECT_THROW(engine::RunGrouped(d, 6, std::vector<int32_t>(6, 0), o), engine::TestError);
  // With every sample in its own group, n - a is 0 and no within-group variation is left to divide
  // by.
  EXPECT_THROW(engine::RunGrouped(d, 6, std::vector<int32_t>{0, 1, 2, 3, 4, 5}, o), engine::TestError);
  o.alternative = engine::Alternative::kLess;
  EXPECT_THROW(engine::RunGrouped(d, 6, labels, o), engine::OptionError);
  // Resets the options so that the next refusal comes from the unknown statistic and not from the
  // alternative set above.
  o = {};
  o.statistic = "bogus";
  EXPECT_THROW(engine::RunGrouped(d, 6, labels, o), engine::OptionError);
  // 12 samples have 12! (about 4.8e8) orders, beyond max_exact.
  o = {};
  o.exact = true;
  std::vector<double> big(144, 1.0);
  for (int i = 0; i < 12; ++i) big[i * 12 + i] = 0;
  // Index i is row * 12 + column, so multiples of 13 are the diagonal. Elsewhere the value depends
  // on row + column alone, which makes it symmetric: entries (0, 2) and (2, 0) are both 3.
  for (int i = 0; i < 144; ++i) big[i] = i % 13 == 0 ? 0 : 1 + (i / 12 + i % 12) % 5;  // symmetric, varied
  try {
    engine::RunMantel(big, big, 12, o);
    ADD_FAILURE() << "accepted";
  } catch (const engine::TestError &e) {
    EXPECT_NE(std::string(e.what()).find("max_exact"), std::string::npos) << e.what();
  }
  EXPECT_THROW(engine::ParseMetric("bray"), engine::OptionError);
  std::vector<double> zeros = kTable;
  // Entries 4 to 7 are the second sample's four species, so that sample becomes all zeros.
  std::fill(zeros.begin() + 4, zeros.begin() + 8, 0.0);
  EXPECT_THROW(engine::Distances(zeros, 6, 4, engine::Metric::kBrayCurtis), engine::TestError);
  // kTable contains zeros, whose logarithm does not exist without a positive pseudocount.
  EXPECT_THROW(engine::Distances(kTable, 6, 4, engine::Metric::kAitchison, 0), engine::TestError);
  // The same emptied sample is accepted here, since Euclidean distance divides by no sample total.
  EXPECT_NO_THROW(engine::Distances(zeros, 6, 4, engine::Metric::kEuclidean));
}

}  // namespace
