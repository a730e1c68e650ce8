// Tests on a square matrix of distances between n samples: PERMANOVA's
// pseudo-F (Anderson 2001) and ANOSIM's R for a grouping of the samples, and
// Mantel's r between two matrices; and the distances themselves from a
// samples x features table (the metrics of vegan's vegdist).
//
// PERMDISP (vegan's betadisper with type = "centroid", and its permutest):
// each sample's distance z to its group's centroid in the principal
// coordinates of d, all axes kept (those of negative eigenvalues
// subtracting), which needs no eigenvectors: z_i^2 = |(1/m) sum_{j in g}
// d_ij^2 - (1/m^2) sum_{j<k in g} d_jk^2| (m = n_g); then the one-way ANOVA
// F of z on the groups, the residuals z - mean_g(z) permuted over the
// samples (n! orders, or within blocks); exact, the orders other than the
// identity at least as extreme, plus one for the observed statistic.
//
// Relabellings. PERMANOVA and ANOSIM permute the group labels over the
// samples; the distinct relabellings are the multinomial n! / prod n_g!.
// Mantel permutes the rows and columns of the first matrix together: n!
// orders. Monte Carlo: resample r shuffles the labels (or the order) by
// ShuffleAll over the large engine's counter-based words of (stream, r)
// (LargeEngine.h): any thread count gives the same answer, p = (b + 1) /
// (R + 1), b counting the resamples at least as extreme. Exact: every
// distinct relabelling once, in lexicographic order of the label vector
// (identity included), p = their share at least as extreme; refused
// beyond max_exact.
//
// PERMANOVA's F and ANOSIM's R both fall as one within-group sum grows (of
// squared distances weighted by 1 / n_g; of distance ranks): a relabelling
// is at least as extreme when its sum is no larger than the observed one,
// within rounding of the sums (kDistanceTolerance of their scale).
#ifndef QUIBREL_ENGINE_DISTANCE_H
#define QUIBREL_ENGINE_DISTANCE_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Options.h"

namespace quibrel::engine {

// Relative rounding allowed when a resampled statistic is compared with the
// observed one: sums of the same terms in another order differ by a few ulps.
inline constexpr double kDistanceTolerance = 1e-10;

enum class DistanceTest { kPermanova, kAnosim, kMantel, kDispersion };

struct DistanceOptions {
  // Groups: "permanova" (empty: the default), "anosim" or "permdisp";
  // Mantel: "pearson" (empty) or "spearman".
  std::string statistic;
  // Mantel only; PERMANOVA and ANOSIM have one tail (greater).
  Alternative alternative = Alternative::kGreater;
  int64_t resamples = kDefaultResamples;
  int64_t stream = 0;
  bool exact = false;
  int threads = 0;  // 0: all the process may use
};

struct DistanceResult : RunSummary {
  DistanceTest test = DistanceTest::kPermanova;
  int64_t n = 0;
  int64_t blocks = 1;               // PERMANOVA, ANOSIM: blocks the labels were permuted within
  std::vector<int64_t> groupSizes;  // PERMANOVA, ANOSIM: in label order
  double observed = 0, pvalue = 0, ciLow = 0, ciHigh = 0;
  int64_t extreme = 0;      // relabellings at least as extreme (identity included when exact)
  double exactExtreme = 0;  // exact runs: extreme as a double
  // PERMANOVA: R^2 = SS_A / SS_T and the sums of squares; degrees of freedom
  // a - 1 and n - a.
  double r2 = 0, ssTotal = 0, ssWithin = 0, ssAmong = 0;
  int64_t dfAmong = 0, dfWithin = 0;
};

// Row-major n x n distances (n * n values). Throws TestError naming the
// first offending pair (names[i] where given, else 1-based positions):
// NaN, infinite or negative entries, a non-zero diagonal, d[i][j] != d[j][i].
void CheckDistances(std::span<const double> d, int64_t n, std::span<const std::string> names = {});

// labels[i]: sample i's group, 0 .. k - 1, every group present. Throws
// TestError for fewer than two groups, a group for every sample (no
// within-group pairs), an exact run beyond max_exact; OptionError for the
// options alone.
DistanceResult RunGrouped(std::span<const double> d, int64_t n, std::span<const int32_t> labels,
                          const DistanceOptions &options, const Progress &progress = {});
// The same with the labels permuted within blocks only: blockOf[i], sample
// i's block, 0 .. b - 1, every block present (as vegan's how(blocks = ...)).
// Exact: the product of each block's distinct arrangements, block 0's
// varying fastest. Monte Carlo: each resample shuffles block 0, then block
// 1, ..., from its one stream of words.
DistanceResult RunGrouped(std::span<const double> d, int64_t n, std::span<const int32_t> labels,
                          std::span<const int32_t> blockOf, const DistanceOptions &options,
                          const Progress &progress = {});

// Mantel: d1's rows and columns permuted together against d2.
DistanceResult RunMantel(std::span<const double> d1, std::span<const double> d2, int64_t n,
                         const DistanceOptions &options, const Progress &progress = {});

// Distances from a samples x features table, as vegan's vegdist computes
// them (its name in brackets): euclidean, manhattan, bray-curtis ("bray"),
// jaccard (quantitative: 2B / (1 + B) of Bray-Curtis), jaccard-binary
// (presence/absence, binary = TRUE), canberra (vegan's: the mean of
// |x - y| / (x + y) over the features not zero in both),
// hellinger (Euclidean on sqrt of each row's proportions), aitchison
// (Euclidean on the centred log-ratios of x + pseudocount).
enum class Metric { kEuclidean, kManhattan, kBrayCurtis, kJaccard, kJaccardBinary, kCanberra, kHellinger, kAitchison };
Metric ParseMetric(std::string_view name);  // throws OptionError naming the choices
const char *Name(Metric metric);
std::string MetricChoices();

// table[s * features + f]; the n x n distances, row-major. Throws TestError
// naming the sample (names[s] where given) and feature for data the metric
// is undefined on: a missing or infinite value, a negative one where the
// metric takes abundances, an all-zero row for Bray-Curtis, Jaccard and
// Hellinger, two all-zero rows for Canberra, a value + pseudocount not above
// zero for Aitchison.
std::vector<double> Distances(std::span<const double> table, int64_t samples, int64_t features, Metric metric,
                              double pseudocount = 0, std::span<const std::string> names = {});

}  // namespace quibrel::engine

#endif
