/*
 * Runs permutation tests on distance matrices and builds such matrices from a table of samples by
 * features. RunGrouped tests groups of samples by PERMANOVA or ANOSIM and hands PERMDISP to
 * RunDispersion; RunMantel correlates two matrices. Each validates its input, settles the number
 * of relabellings, computes the observed statistic, and gives CountExtreme a function that says
 * whether one relabelling is at least as extreme; SetCountsAndPValue turns the resulting count
 * into a p-value. Matrices are row-major n x n arrays that the worker threads only read, while
 * scratch space is kept per thread.
 */
#include "Distance.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "Driver.h"
#include "Engines.h"
#include "LargeEngine.h"
#include "Parallel.h"

namespace quibrel::engine {
namespace {

// For error messages: the quoted name where there is one, else the sample's number counted from 1,
// so an empty or short list of names is fine.
std::string Sample(std::span<const std::string> names, int64_t i) {
  return static_cast<std::size_t>(i) < names.size() ? fmt::format("'{}'", names[static_cast<std::size_t>(i)])
                                                    : fmt::format("{}", i + 1);
}

// Mid-ranks (1-based) of values, ties sharing the mean of their ranks.
std::vector<double> MidRanks(const std::vector<double> &values) {
  // Positions are sorted, not values, so that each rank can be written back to its value's own
  // place. The comparison needs values without NaN, which the callers ensure by running
  // CheckDistances first.
  std::vector<std::size_t> order(values.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
  std::vector<double> ranks(values.size());
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i;
    while (j + 1 < order.size() && values[order[j + 1]] == values[order[i]]) ++j;
    // Sorted places i to j hold equal values and would take ranks i + 1 to j + 1, whose mean this
    // is. For 0.3, 0.1, 0.3, 0.5 the tie has i = 1 and j = 2, giving 2.5, and the ranks are 2.5,
    // 1, 2.5, 4.
    const double mid = (static_cast<double>(i) + static_cast<double>(j)) / 2 + 1;
    for (std::size_t k = i; k <= j; ++k) ranks[order[k]] = mid;
    i = j + 1;
  }
  return ranks;
}

// The upper triangle, row by row.
std::vector<double> Upper(std::span<const double> d, int64_t n) {
  std::vector<double> u;
  // One entry per pair: for n = 4 the order is 01, 02, 03, 12, 13, 23, which FromUpper relies on
  // to undo this.
  u.reserve(static_cast<std::size_t>(n * (n - 1) / 2));
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = i + 1; j < n; ++j) u.push_back(d[static_cast<std::size_t>(i * n + j)]);
  return u;
}

// A symmetric n x n matrix (zero diagonal) holding u's entries in the upper
// triangle's order.
std::vector<double> FromUpper(const std::vector<double> &u, int64_t n) {
  // Both halves are filled because CrossSum reads the matrix through a permutation and may land
  // below the diagonal.
  std::vector<double> m(static_cast<std::size_t>(n * n), 0.0);
  std::size_t k = 0;
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = i + 1; j < n; ++j, ++k)
      m[static_cast<std::size_t>(i * n + j)] = m[static_cast<std::size_t>(j * n + i)] = u[k];
  return m;
}

// Sum over i < j with labels[i] == labels[j] of weight[labels[i]] * m[i][j],
// group by group over its members in ascending order (a fixed order, so the
// same on every thread): n^2 / 2a reads with no branch on the labels, where
// a scan of every pair would mispredict about half its comparisons.
// members: scratch of n entries; starts: scratch of a + 1.
double WithinSum(const double *m, int64_t n, const int32_t *labels, const double *weight, int64_t groups,
                 int32_t *members, int64_t *starts) {
  // A counting sort of the positions by label. For labels 0, 1, 0, 1, 1 the counts make starts 0,
  // 2, 3, the running sums make it 0, 2, 5, and placing the positions gives members 0, 2, 1, 3, 4
  // with starts 2, 5, 5.
  std::fill(starts, starts + groups + 1, int64_t{0});
  for (int64_t i = 0; i < n; ++i) ++starts[labels[i] + 1];
  for (int64_t g = 0; g < groups; ++g) starts[g + 1] += starts[g];
  // Positions go in ascending order, so members stay ascending within a group and the sums below
  // read only the upper triangle.
  for (int64_t i = 0; i < n; ++i) members[starts[labels[i]]++] = static_cast<int32_t>(i);
  // starts[g] now ends group g: it began where group g - 1 ended.
  double total = 0;
  for (int64_t g = 0, begin = 0; g < groups; begin = starts[g], ++g) {
    const int64_t end = starts[g];
    double sum = 0;
    // Each member is paired with the later ones only, so a pair counts once and a group of one
    // member adds nothing.
    for (int64_t x = begin; x + 1 < end; ++x) {
      const double *row = m + static_cast<int64_t>(members[x]) * n;
      // Four partial sums can be advanced independently. Their grouping is fixed, so the same
      // labels give the same bits, but other labels add the terms in another order; callers
      // therefore compare with a tolerance.
      double s[4] = {0, 0, 0, 0};
      int64_t y = x + 1;
      for (; y + 4 <= end; y += 4)
        for (int k = 0; k < 4; ++k) s[k] += row[members[y + k]];
      // The up to three entries left over go to the first partial sum: of 7 remaining members, 4
      // are spread over the sums and 3 land here.
      for (; y < end; ++y) s[0] += row[members[y]];
      sum += (s[0] + s[1]) + (s[2] + s[3]);
    }
    total += weight[g] * sum;
  }
  return total;
}

// Sum over i < j of a[order[i]][order[j]] * b[i][j].
double CrossSum(const double *a, const double *b, int64_t n, const int32_t *order) {
  // Rows and columns of a are permuted together, which is renaming its samples; b stays as it is.
  // order must be a permutation, so that no diagonal entry is read.
  double total = 0;
  for (int64_t i = 0; i + 1 < n; ++i) {
    const double *arow = a + static_cast<int64_t>(order[i]) * n, *brow = b + i * n;
    double s[4] = {0, 0, 0, 0};
    int64_t j = i + 1;
    for (; j + 4 <= n; j += 4)
      for (int k = 0; k < 4; ++k) s[k] += arow[order[j + k]] * brow[j + k];
    for (; j < n; ++j) s[0] += arow[order[j]] * brow[j];
    total += (s[0] + s[1]) + (s[2] + s[3]);
  }
  return total;
}

// Distinct orders of a multiset with these counts of each value.
int64_t Arrangements(const std::vector<int64_t> &counts) {
  // Builds the multinomial coefficient factor by factor. For counts 2 and 1 the result goes 1 * 1
  // / 1 = 1, 1 * 2 / 2 = 1, 1 * 3 / 1 = 3. There is no overflow check: CountExtreme calls this for
  // exact runs only, whose totals the callers have already held to kMaxExact.
  int64_t result = 1, s = 0;
  for (int64_t c : counts)
    for (int64_t i = 1; i <= c; ++i) result = result * ++s / i;  // exact: result * C(s, i) stays whole
  return result;
}

// The index-th (0-based) distinct arrangement, in lexicographic order, of
// the multiset with counts[v] copies of v.
void Unrank(std::vector<int64_t> counts, int64_t index, int32_t *out, int64_t n) {
  // Fixes one position at a time by trying the values in ascending order and skipping whole groups
  // of arrangements. For counts 2 and 1 and index 1, a leading 0 covers 2 arrangements, so it is
  // taken; a second 0 covers just 1, so index drops to 0 and 1 is taken; the result is 0, 1, 0.
  // index must be below Arrangements(counts), and n must be the sum of the counts, which are used
  // up in this copy.
  for (int64_t p = 0; p < n; ++p) {
    for (std::size_t v = 0; v < counts.size(); ++v) {
      // No arrangement has an absent value here, and its count must not go below zero.
      if (counts[v] == 0) continue;
      --counts[v];
      const int64_t after = Arrangements(counts);
      if (index < after) {
        out[p] = static_cast<int32_t>(v);
        break;
      }
      index -= after;
      // Puts the copy back before the next value is tried.
      ++counts[v];
    }
  }
}

// Visits `count` relabellings (vectors of n labels) of `base`, each block's
// positions (ascending) relabelled among themselves: every distinct
// arrangement of each block's labels when exact, block 0's varying fastest,
// each block's in lexicographic order; else each block shuffled in turn by
// the resample's draws (one block of every position: the whole vector
// shuffled). visit(labels) returns whether the relabelling is at least as
// extreme. Returns how many were.
template <typename Visit>
int64_t CountExtreme(const std::vector<int32_t> &base, const std::vector<std::vector<int32_t>> &blocks, int64_t count,
                     bool exact, int64_t stream, int threads, const Progress &progress, Visit &&visit) {
  const auto n = static_cast<int64_t>(base.size());
  // counts[b][v] is how many positions of block b carry label v, so labels must not be negative.
  // The radices of all blocks must multiply to the caller's exact count; otherwise relabellings
  // would be missed or repeated.
  std::vector<std::vector<int64_t>> counts(blocks.size());
  std::vector<int64_t> radix(blocks.size(), 1);
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    for (int32_t p : blocks[b]) {
      const auto v = static_cast<std::size_t>(base[static_cast<std::size_t>(p)]);
      if (v >= counts[b].size()) counts[b].resize(v + 1, 0);
      ++counts[b][v];
    }
    if (exact) radix[b] = Arrangements(counts[b]);
  }
  const std::vector<int64_t> firsts = detail::EvenChunks(count, threads, 256);
  const auto parts = static_cast<int64_t>(firsts.size()) - 1;
  // One slot per chunk: no two chunks write the same entry, and the total does not depend on which
  // thread ran which chunk.
  std::vector<int64_t> extreme(static_cast<std::size_t>(parts), 0);
  detail::WorkShare share(&progress, count, exact ? 256 : 16);
  detail::ParallelFor(threads, parts, share, [&](int64_t part, int, detail::Ticker &ticker) {
    // labels is a private copy that is rewritten in place; order is sized for the largest possible
    // block and serves the Monte Carlo branch alone.
    std::vector<int32_t> labels(base), order(static_cast<std::size_t>(n));
    std::vector<std::vector<int32_t>> own(blocks.size());  // exact: each block's arrangement
    const auto place = [&](std::size_t b) {
      for (std::size_t k = 0; k < blocks[b].size(); ++k) labels[static_cast<std::size_t>(blocks[b][k])] = own[b][k];
    };
    int64_t found = 0;
    const int64_t first = firsts[static_cast<std::size_t>(part)], last = firsts[static_cast<std::size_t>(part) + 1];
    if (exact) {
      // Reads the chunk's first index as a number with one digit per block, so that a chunk starts
      // without walking through earlier ones. With radices 3 and 2, index 4 gives 4 % 3 = 1 for
      // block 0, then 4 / 3 = 1 for block 1.
      int64_t index = first;
      for (std::size_t b = 0; b < blocks.size(); ++b) {
        own[b].resize(blocks[b].size());
        Unrank(counts[b], index % radix[b], own[b].data(), static_cast<int64_t>(own[b].size()));
        index /= radix[b];
        place(b);
      }
    }
    for (int64_t item = first; item < last; ++item) {
      if (exact) {
        // The next relabelling: an odometer whose wheels are the blocks'
        // arrangements (next_permutation turns back to the first at the end).
        for (std::size_t b = 0; item > first && b < blocks.size(); ++b) {
          // next_permutation returns false when it has wrapped round to the sorted order; the next
          // block must then advance too. The block is placed in either case, as wrapping also
          // changes its labels. Repeated labels are handled by it as one, so distinct arrangements
          // are visited once each, in the order Unrank numbers them. The first item skips the loop
          // because Unrank has already set it up.
          const bool carried = !std::next_permutation(own[b].begin(), own[b].end());
          place(b);
          if (!carried) break;
        }
      } else {
        // Seeded by stream and item alone, so a resample's draws do not depend on the chunk or
        // thread that runs it.
        detail::PhiloxWords words(stream, item);
        for (const auto &positions : blocks) {
          const auto size = static_cast<int32_t>(positions.size());
          detail::ShuffleAll(words, order.data(), size);
          // Reads from base, not from labels: shuffling the previous result would make a resample
          // depend on the one before it, and so on where chunks begin.
          for (int32_t k = 0; k < size; ++k)
            labels[static_cast<std::size_t>(positions[static_cast<std::size_t>(k)])] = base[static_cast<std::size_t>(
                positions[static_cast<std::size_t>(order[k])])];
        }
      }
      found += visit(labels.data()) ? 1 : 0;
      if (!ticker.Step()) break;
    }
    extreme[static_cast<std::size_t>(part)] = found;
  });
  if (progress) progress(count, count);
  return std::accumulate(extreme.begin(), extreme.end(), int64_t{0});
}

// One block of every position.
std::vector<std::vector<int32_t>> Whole(int64_t n) {
  std::vector<std::vector<int32_t>> blocks(1, std::vector<int32_t>(static_cast<std::size_t>(n)));
  std::iota(blocks[0].begin(), blocks[0].end(), 0);
  return blocks;
}

// One-way ANOVA F of y on the groups.
double AnovaF(const double *y, const int32_t *labels, int64_t n, int64_t groups) {
  // Kept per thread so that repeated calls can reuse the memory; assign clears what the last call
  // left.
  thread_local std::vector<double> sum, count;
  sum.assign(static_cast<std::size_t>(groups), 0.0);
  count.assign(static_cast<std::size_t>(groups), 0.0);
  double grand = 0;
  for (int64_t i = 0; i < n; ++i)
    sum[static_cast<std::size_t>(labels[i])] += y[i], count[static_cast<std::size_t>(labels[i])] += 1, grand += y[i];
  grand /= static_cast<double>(n);
  double among = 0, within = 0;
  for (int64_t g = 0; g < groups; ++g) {
    // Needs each group to have a member; RunGrouped refuses empty groups before any caller gets
    // here.
    const double mean = sum[static_cast<std::size_t>(g)] / count[static_cast<std::size_t>(g)];
    among += count[static_cast<std::size_t>(g)] * (mean - grand) * (mean - grand);
  }
  for (int64_t i = 0; i < n; ++i) {
    const double e = y[i] - sum[static_cast<std::size_t>(labels[i])] / count[static_cast<std::size_t>(labels[i])];
    within += e * e;
  }
  // For y = 1, 3, 5, 7 in two groups of two, the group means are 2 and 6 and the grand mean 4, so
  // among is 16, within is 4, and F = (16 / 1) / (4 / 2) = 8. There must be at least two groups
  // and fewer groups than samples.
  return (among / static_cast<double>(groups - 1)) / (within / static_cast<double>(n - groups));
}

// Called before the matrices are read, so a bad size is reported first. An exact run ignores
// resamples, so that number is then left unchecked.
void CheckRun(const DistanceOptions &o, int64_t n) {
  if (!o.exact) CheckResamples(o.resamples);
  if (n < 3) throw TestError(fmt::format("{} samples: a distance test needs at least 3", n));
  if (n > kMaxValues) throw TestError(fmt::format("{} samples; at most {} can be tested", n, kMaxValues));
}

// What the exact cap, the count and the p-value make of a run.
void SetCountsAndPValue(DistanceResult &r, const DistanceOptions &o, int64_t count, int64_t extreme) {
  r.exact = o.exact;
  r.evaluated = count;
  r.extreme = extreme;
  r.engine = Name(Engine::kLarge);
  r.generator = o.exact ? "none (every case enumerated)" : detail::LargeEngineGenerator();
  r.ties = fmt::format("within rounding (relative {:g})", kDistanceTolerance);
  if (o.exact) {
    r.exactTotal = static_cast<double>(count);
    r.exactTotalLog10 = std::log10(r.exactTotal);
    r.exactExtreme = static_cast<double>(extreme);
    // A plain proportion, since an exact run visits the observed arrangement itself and counts it
    // as extreme. Nothing is estimated, so no interval is given.
    r.pvalue = static_cast<double>(extreme) / static_cast<double>(count);
  } else {
    r.pvalue = MonteCarloPValue(extreme, count);
    r.hasInterval = true;
    // Bounds the proportion of extreme relabellings, given extreme out of count drawn at random.
    ClopperPearson(extreme, count, kPValueLevel, &r.ciLow, &r.ciHigh);
  }
}

// count is a double, computed by the callers from logarithms, because the totals reported here can
// be past the range of int64_t.
std::string ExactRefusal(const char *what, double count) {
  return fmt::format(
      "exact: {} {} is more than the {} (max_exact) the exact mode enumerates; use Monte Carlo "
      "resampling",
      what, count, kMaxExact);
}

// Tests whether groups differ in spread, by an ANOVA on each sample's distance to its group's
// centroid. Here the labels stay in place and the residuals are permuted. Relies on RunGrouped
// having checked the distances, labels and blocks.
DistanceResult RunDispersion(std::span<const double> d, int64_t n, std::span<const int32_t> labels,
                             const std::vector<int64_t> &sizes, const std::vector<std::vector<int32_t>> &blocks,
                             const DistanceOptions &o, const Progress &progress) {
  const auto a = static_cast<int64_t>(sizes.size());
  int64_t count = o.resamples;
  if (o.exact) {
    // Every order of the residuals (within each block).
    double log10 = 0;
    count = 1;
    for (const auto &positions : blocks) {
      const auto size = static_cast<int64_t>(positions.size());
      // log10 gathers natural logarithms, which is why std::exp turns it back into a number for
      // the message.
      log10 += std::lgamma(static_cast<double>(size) + 1);
      const int64_t ways = CountPermutations(size, kMaxExact);
      // -1 marks too many and sticks for the remaining blocks; dividing the limit first keeps the
      // product from overflowing. Blocks of 3 and 4 samples give 6 * 24 = 144. Equal residuals
      // still count as separate orders, in step with CountExtreme, which permutes distinct
      // positions.
      count = count < 0 || ways < 0 || count > kMaxExact / ways ? -1 : count * ways;
    }
    if (count < 0 || count > kMaxExact)
      throw TestError(ExactRefusal("the orders of the residuals number about", std::exp(log10)));
  }
  // Distances to the centroids, from sums over each group's squared distances.
  std::vector<double> toOwn(static_cast<std::size_t>(n), 0.0), groupSum(static_cast<std::size_t>(a), 0.0);
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j < n; ++j)
      if (labels[static_cast<std::size_t>(i)] == labels[static_cast<std::size_t>(j)]) {
        // toOwn[i] adds up the squared distances from i to its whole group, while groupSum takes
        // each pair of the group once.
        const double sq = d[static_cast<std::size_t>(i * n + j)] * d[static_cast<std::size_t>(i * n + j)];
        toOwn[static_cast<std::size_t>(i)] += sq;
        if (j > i) groupSum[static_cast<std::size_t>(labels[static_cast<std::size_t>(i)])] += sq;
      }
  std::vector<double> z(static_cast<std::size_t>(n)), means(static_cast<std::size_t>(a), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    const auto g = static_cast<std::size_t>(labels[static_cast<std::size_t>(i)]);
    const double m = static_cast<double>(sizes[g]);
    // The squared distance to a centroid follows from pairwise distances alone, without
    // coordinates. Two samples 2 apart give 4 / 2 - 4 / 4 = 1, so each is 1 from the middle.
    // Distances that fit no Euclidean space can make the difference negative: with AB = AC = 1 and
    // BC = 4, sample A gets 2 / 3 - 18 / 9 = -1.33. The absolute value keeps the root defined.
    z[static_cast<std::size_t>(i)] = std::sqrt(
        std::fabs(toOwn[static_cast<std::size_t>(i)] / m - groupSum[g] / (m * m)));
    means[g] += z[static_cast<std::size_t>(i)] / m;
  }
  std::vector<double> residuals(static_cast<std::size_t>(n));
  // Taking out the group means leaves values that can be exchanged between groups even where the
  // groups differ in spread on average.
  for (int64_t i = 0; i < n; ++i)
    residuals[static_cast<std::size_t>(i)] = z[static_cast<std::size_t>(i)] -
                                             means[static_cast<std::size_t>(labels[static_cast<std::size_t>(i)])];
  double spread = 0;
  for (double e : residuals) spread += e * e;
  // spread is also the within-group sum of squares of the observed F, so zero here would mean
  // dividing by zero.
  if (spread == 0)
    throw TestError("every sample is as far from its group's centroid as the rest of its group: F is undefined");

  DistanceResult r;
  r.test = DistanceTest::kDispersion;
  r.design = Design::kIndependent;
  r.statistic = "permdisp";
  r.statisticLabel = "F of distances to centroids (PERMDISP)";
  r.alternative = Alternative::kGreater;
  r.upperTailOnly = true;
  r.n = n;
  r.groupSizes = sizes;
  r.blocks = static_cast<int64_t>(blocks.size());
  // Computed from the distances themselves; the residuals would give an F near zero, as their
  // group means have been removed.
  r.observed = AnovaF(z.data(), labels.data(), n, a);
  const double observed = r.observed;
  std::vector<int32_t> identity(static_cast<std::size_t>(n));
  std::iota(identity.begin(), identity.end(), 0);
  const int threads = detail::ThreadCount(o.threads);
  // order[i] names the residual that position i receives; it moves only within a block.
  const int64_t
      extreme = CountExtreme(identity, blocks, count, o.exact, o.stream, threads, progress, [&](const int32_t *order) {
        // Permuted residuals do not give back the observed F in their own
        // order (their group means are zero): exact runs count that order as the
        // observed statistic, once, as vegan's complete enumeration does.
        if (o.exact && std::equal(identity.begin(), identity.end(), order)) return true;
        thread_local std::vector<double> y;
        y.resize(static_cast<std::size_t>(n));
        for (int64_t i = 0; i < n; ++i) y[static_cast<std::size_t>(i)] = residuals[static_cast<std::size_t>(order[i])];
        // The relative margin lowers the bar slightly, so that an F equal to the observed one
        // apart from rounding counts as extreme.
        return AnovaF(y.data(), labels.data(), n, a) >= observed * (1 - kDistanceTolerance);
      });
  SetCountsAndPValue(r, o, count, extreme);
  return r;
}

}  // namespace

// Accepts a matrix only if it is n x n, finite, not negative, zero on the diagonal and symmetric,
// and throws at the first entry that breaks a rule. The tests here index it without further
// checks.
void CheckDistances(std::span<const double> d, int64_t n, std::span<const std::string> names) {
  if (n < 0 || d.size() != static_cast<std::size_t>(n) * static_cast<std::size_t>(n))
    throw TestError(fmt::format("a distance matrix of {} samples needs {} values ({} given)", n, n * n, d.size()));
  const auto at = [&](int64_t i, int64_t j) { return d[static_cast<std::size_t>(i * n + j)]; };
  // Bad entries first, so that one bad value is named as such rather than
  // as an asymmetry with its mirror.
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j < n; ++j) {
      const double v = at(i, j);
      if (std::isnan(v))
        throw TestError(
            fmt::format("distance between samples {} and {} is missing (NaN)", Sample(names, i), Sample(names, j)));
      if (!std::isfinite(v) || v < 0)
        throw TestError(fmt::format("distance between samples {} and {} is {}: distances are finite and not negative",
                                    Sample(names, i), Sample(names, j), v));
      if (i == j && v != 0)
        throw TestError(fmt::format("distance of sample {} to itself is {}, not 0", Sample(names, i), v));
    }
  // Mirror entries must be equal to the last bit, with no allowance for rounding. Distances meets
  // this by writing one computed value to both places.
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = i + 1; j < n; ++j)
      if (at(i, j) != at(j, i))
        throw TestError(
            fmt::format("the distance matrix is not symmetric: samples {} and {} are {} apart one way "
                        "and {} the other",
                        Sample(names, i), Sample(names, j), at(i, j), at(j, i)));
}

DistanceResult RunGrouped(std::span<const double> d, int64_t n, std::span<const int32_t> labels,
                          const DistanceOptions &o, const Progress &progress) {
  // An empty list of block labels means one block of all samples, so labels may move anywhere.
  return RunGrouped(d, n, labels, {}, o, progress);
}

// labels[i] is the group of sample i, numbered from 0 without gaps; blockOf, when not empty,
// numbers the blocks in the same way and confines each label to its block. An empty statistic
// selects permanova.
DistanceResult RunGrouped(std::span<const double> d, int64_t n, std::span<const int32_t> labels,
                          std::span<const int32_t> blockOf, const DistanceOptions &o, const Progress &progress) {
  const bool anosim = o.statistic == "anosim", dispersion = o.statistic == "permdisp";
  if (!anosim && !dispersion && !o.statistic.empty() && o.statistic != "permanova")
    throw OptionError(
        fmt::format("unknown statistic '{}' for groups of distances; choose permanova, anosim or permdisp",
                    o.statistic));
  if (o.alternative != Alternative::kGreater)
    throw OptionError(
        fmt::format("{} grows with any difference between the groups: only the greater alternative applies",
                    anosim       ? "ANOSIM's R"
                    : dispersion ? "PERMDISP's F"
                                 : "PERMANOVA's pseudo-F"));
  CheckRun(o, n);
  CheckDistances(d, n);
  if (labels.size() != static_cast<std::size_t>(n))
    throw TestError(fmt::format("{} group labels for {} samples", labels.size(), n));
  std::vector<int64_t> sizes;
  for (int32_t g : labels) {
    // Has to come before the cast below, which would turn a negative label into a huge size.
    if (g < 0) throw TestError("group labels are numbered from 0");
    if (static_cast<std::size_t>(g) >= sizes.size()) sizes.resize(static_cast<std::size_t>(g) + 1, 0);
    ++sizes[static_cast<std::size_t>(g)];
  }
  const auto a = static_cast<int64_t>(sizes.size());
  // A gap in the numbering shows up as an empty group: labels 0 and 2 alone leave group 1 with
  // size 0. Later steps divide by these sizes.
  for (int64_t g = 0; g < a; ++g)
    if (sizes[static_cast<std::size_t>(g)] == 0) throw TestError(fmt::format("group {} has no samples", g));
  if (a < 2) throw TestError("every sample is in one group: give at least two groups");
  // With n groups there would be no pair within a group, and n - a degrees of freedom would be
  // zero.
  if (a == n) throw TestError("every sample is a group of its own: no pair of samples shares a group");

  // Each block's positions, blocks numbered 0 .. b - 1; none given: one block.
  std::vector<std::vector<int32_t>> blocks = Whole(n);
  if (!blockOf.empty()) {
    if (blockOf.size() != static_cast<std::size_t>(n))
      throw TestError(fmt::format("{} block labels for {} samples", blockOf.size(), n));
    blocks.clear();
    for (int64_t i = 0; i < n; ++i) {
      const int32_t b = blockOf[static_cast<std::size_t>(i)];
      if (b < 0) throw TestError("block labels are numbered from 0");
      if (static_cast<std::size_t>(b) >= blocks.size()) blocks.resize(static_cast<std::size_t>(b) + 1);
      // Positions are appended as i rises, which gives CountExtreme the ascending order it
      // expects.
      blocks[static_cast<std::size_t>(b)].push_back(static_cast<int32_t>(i));
    }
    for (std::size_t b = 0; b < blocks.size(); ++b)
      if (blocks[b].empty()) throw TestError(fmt::format("block {} has no samples", b));
  }
  // Branches off before the count below, because it permutes residuals and so has a different
  // number of cases.
  if (dispersion) return RunDispersion(d, n, labels, sizes, blocks, o, progress);
  int64_t count = o.resamples;
  if (o.exact) {
    // The product over blocks of each block's distinct arrangements.
    double log10 = 0;
    count = 1;
    for (const auto &positions : blocks) {
      // Swapping two samples of the same group changes nothing, so only distinct label patterns
      // count. A block with labels 0, 0, 1, 1 has 4! / (2! 2!) = 6, and two such blocks have 36.
      std::vector<int64_t> within(sizes.size(), 0);
      for (int32_t p : positions) ++within[static_cast<std::size_t>(labels[static_cast<std::size_t>(p)])];
      log10 += std::lgamma(static_cast<double>(positions.size()) + 1);
      for (int64_t s : within) log10 -= std::lgamma(static_cast<double>(s) + 1);
      const int64_t ways = CountSplits(within, kMaxExact);
      // As in RunDispersion, -1 means too many and carries through to the check below.
      count = count < 0 || ways < 0 || count > kMaxExact / ways ? -1 : count * ways;
    }
    if (count < 0 || count > kMaxExact)
      throw TestError(ExactRefusal(blockOf.empty() ? "the relabellings of the groups number about"
                                                   : "the relabellings of the groups within blocks number about",
                                   std::exp(log10)));
  }

  DistanceResult r;
  r.test = anosim ? DistanceTest::kAnosim : DistanceTest::kPermanova;
  r.design = Design::kIndependent;
  r.statistic = anosim ? "anosim" : "permanova";
  r.statisticLabel = anosim ? "ANOSIM R" : "pseudo-F (PERMANOVA)";
  r.alternative = Alternative::kGreater;
  r.upperTailOnly = true;
  r.n = n;
  r.groupSizes = sizes;

  // The matrix a relabelling sums within groups: squared distances weighted
  // 1 / n_g (PERMANOVA), or the mid-ranks of the distances (ANOSIM).
  std::vector<double> m(d.begin(), d.end()), weight(static_cast<std::size_t>(a), 1.0);
  if (anosim) {
    // The pairs are ranked once each, from the upper triangle; ranking the full matrix would
    // double every distance and bring in the zero diagonal.
    m = FromUpper(MidRanks(Upper(d, n)), n);
  } else {
    for (double &v : m) v *= v;
    for (int64_t g = 0; g < a; ++g)
      weight[static_cast<std::size_t>(g)] = 1.0 / static_cast<double>(sizes[static_cast<std::size_t>(g)]);
  }
  double total = 0;
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = i + 1; j < n; ++j) total += m[static_cast<std::size_t>(i * n + j)];
  // PERMANOVA would otherwise divide by a total of zero. Mid-ranks are at least 1, so this does
  // not arise for ANOSIM.
  if (total == 0) throw TestError("every distance is zero: the groups cannot differ");
  std::vector<int32_t> members(static_cast<std::size_t>(n));
  std::vector<int64_t> starts(static_cast<std::size_t>(a) + 1);
  const double within = WithinSum(m.data(), n, labels.data(), weight.data(), a, members.data(), starts.data());
  // Relabelling keeps the total and the group sizes, and with those fixed both statistics rise as
  // the within-group sum falls. So a relabelling is at least as extreme when its sum is at most
  // the observed one, and the statistic itself need not be recomputed. The margin is scaled by the
  // total to absorb rounding from a different order of addition.
  const double bound = within + kDistanceTolerance * total;

  const double pairs = static_cast<double>(n) * static_cast<double>(n - 1) / 2;
  if (anosim) {
    double withinPairs = 0;
    for (int64_t s : sizes) withinPairs += static_cast<double>(s) * static_cast<double>(s - 1) / 2;
    // With 4 samples in two pairs and ranks 1 and 2 within the groups, the means are 3 / 2 = 1.5
    // within and 18 / 4 = 4.5 between, and R = (4.5 - 1.5) / (6 / 2) = 1, its largest value.
    const double meanWithin = within / withinPairs, meanBetween = (total - within) / (pairs - withinPairs);
    r.observed = (meanBetween - meanWithin) / (pairs / 2);
  } else {
    // within already carries the 1 / n_g weights, so only the total is divided here. Points 0, 2
    // and 10, 12 on a line have squared distances adding to 416, so ssTotal is 104, ssWithin 4 / 2
    // + 4 / 2 = 4, ssAmong 100, and F = 100 / (4 / 2) = 50.
    r.ssTotal = total / static_cast<double>(n);
    r.ssWithin = within;
    r.ssAmong = r.ssTotal - within;
    r.dfAmong = a - 1;
    r.dfWithin = n - a;
    r.r2 = r.ssAmong / r.ssTotal;
    r.observed = (r.ssAmong / static_cast<double>(r.dfAmong)) / (within / static_cast<double>(r.dfWithin));
  }

  const std::vector<int32_t> base(labels.begin(), labels.end());
  const int threads = detail::ThreadCount(o.threads);
  r.blocks = static_cast<int64_t>(blocks.size());
  const int64_t extreme = CountExtreme(base, blocks, count, o.exact, o.stream, threads, progress,
                                       [&](const int32_t *lab) {
                                         // Several threads run this at once, so each needs scratch
                                         // of its own. The vectors outlive a run, hence the resize
                                         // for the current n and a.
                                         thread_local std::vector<int32_t> scratch;
                                         thread_local std::vector<int64_t> ends;
                                         scratch.resize(static_cast<std::size_t>(n));
                                         ends.resize(static_cast<std::size_t>(a) + 1);
                                         return WithinSum(m.data(), n, lab, weight.data(), a, scratch.data(),
                                                          ends.data()) <= bound;
                                       });
  SetCountsAndPValue(r, o, count, extreme);
  return r;
}

// Correlates the entries of two matrices over the same samples in the same order. Samples of the
// first are permuted as wholes, row and column together, because distances that share a sample are
// not independent.
DistanceResult RunMantel(std::span<const double> d1, std::span<const double> d2, int64_t n, const DistanceOptions &o,
                         const Progress &progress) {
  const bool spearman = o.statistic == "spearman";
  if (!spearman && !o.statistic.empty() && o.statistic != "pearson")
    throw OptionError(fmt::format("unknown statistic '{}' for a Mantel test; choose pearson or spearman", o.statistic));
  CheckRun(o, n);
  CheckDistances(d1, n);
  CheckDistances(d2, n);
  int64_t count = o.resamples;
  if (o.exact) {
    // All n samples are permuted as one block, so an exact run visits n! orders, the given one
    // included.
    count = CountPermutations(n, kMaxExact);
    if (count < 0)
      throw TestError(ExactRefusal(fmt::format("{} samples have {}! orders, about", n, n).c_str(),
                                   std::exp(std::lgamma(static_cast<double>(n) + 1))));
  }
  // Each triangle centred and scaled to unit length: r is then the sum of
  // products, and a permutation only reorders the same terms.
  const auto standardised = [&](std::span<const double> d, const char *which) {
    std::vector<double> u = Upper(d, n);
    // Spearman's coefficient is Pearson's computed on mid-ranks, so the rest of the function
    // serves both.
    if (spearman) u = MidRanks(u);
    double mean = 0;
    for (double v : u) mean += v;
    mean /= static_cast<double>(u.size());
    double norm = 0;
    // For entries 1, 2, 3 the centred values are -1, 0, 1 with a squared length of 2, so they
    // become -0.707, 0, 0.707, and their product with themselves sums to 1.
    for (double &v : u) v -= mean, norm += v * v;
    if (norm == 0) throw TestError(fmt::format("every distance of the {} matrix is the same: r is undefined", which));
    norm = std::sqrt(norm);
    for (double &v : u) v /= norm;
    return FromUpper(u, n);
  };
  const std::vector<double> a = standardised(d1, "first"), b = standardised(d2, "second");

  DistanceResult r;
  r.test = DistanceTest::kMantel;
  r.design = Design::kAssociation;
  r.statistic = spearman ? "spearman" : "pearson";
  r.statisticLabel = spearman ? "Mantel r (Spearman)" : "Mantel r (Pearson)";
  r.alternative = o.alternative;
  r.twoSided = TwoSided::kDistance;
  r.n = n;
  std::vector<int32_t> identity(static_cast<std::size_t>(n));
  std::iota(identity.begin(), identity.end(), 0);
  // The identity order leaves the first matrix as given.
  r.observed = CrossSum(a.data(), b.data(), n, identity.data());
  // Used as an absolute margin, unlike the relative one for F: r lies between -1 and 1, and a
  // margin in proportion to it would vanish for an observed r near 0.
  const double observed = r.observed, tolerance = kDistanceTolerance;
  const int threads = detail::ThreadCount(o.threads);
  const int64_t extreme = CountExtreme(identity, Whole(n), count, o.exact, o.stream, threads, progress,
                                       [&](const int32_t *order) {
                                         const double v = CrossSum(a.data(), b.data(), n, order);
                                         switch (o.alternative) {
                                           case Alternative::kGreater:
                                             return v >= observed - tolerance;
                                           case Alternative::kLess:
                                             return v <= observed + tolerance;
                                           default:
                                             // Two-sided: compares sizes without sign, so with an
                                             // observed r of 0.4 a permuted r of -0.5 counts as
                                             // extreme.
                                             return std::fabs(v) >= std::fabs(observed) - tolerance;
                                         }
                                       });
  SetCountsAndPValue(r, o, count, extreme);
  return r;
}

namespace {
struct MetricName {
  Metric metric;
  const char *name;
};
// ParseMetric, Name and MetricChoices all read this table. A metric without a row could not be
// chosen by name and would print as a question mark.
constexpr MetricName kMetrics[] = {
    {Metric::kEuclidean, "euclidean"}, {Metric::kManhattan, "manhattan"},          {Metric::kBrayCurtis, "bray-curtis"},
    {Metric::kJaccard, "jaccard"},     {Metric::kJaccardBinary, "jaccard-binary"}, {Metric::kCanberra, "canberra"},
    {Metric::kHellinger, "hellinger"}, {Metric::kAitchison, "aitchison"},
};
}  // namespace

// The match is exact, case included; an unknown name is answered with the full list of choices.
Metric ParseMetric(std::string_view name) {
  for (const auto &m : kMetrics)
    if (name == m.name) return m.metric;
  throw OptionError(fmt::format("unknown metric '{}'; choose one of {}", name, MetricChoices()));
}

// Returns a string literal, so the caller has nothing to free and may keep the pointer.
const char *Name(Metric metric) {
  for (const auto &m : kMetrics)
    if (m.metric == metric) return m.name;
  return "?";
}

std::string MetricChoices() {
  std::string out;
  for (const auto &m : kMetrics) out += (out.empty() ? "" : ", ") + std::string(m.name);
  return out;
}

// table holds one row of features per sample. A first pass checks each row and transforms it where
// the metric needs that, then a second pass compares the rows in pairs. Zero samples give an empty
// matrix; names serve only the error messages.
std::vector<double> Distances(std::span<const double> table, int64_t samples, int64_t features, Metric metric,
                              double pseudocount, std::span<const std::string> names) {
  if (samples < 0 || features < 1 ||
      table.size() != static_cast<std::size_t>(samples) * static_cast<std::size_t>(features))
    throw TestError(fmt::format("a table of {} samples and {} features needs {} values ({} given)", samples, features,
                                samples * features, table.size()));
  const bool abundances = metric != Metric::kEuclidean && metric != Metric::kManhattan;
  // Written as a negated condition so that a NaN pseudocount is refused too. Other metrics ignore
  // the value.
  if (metric == Metric::kAitchison && !(pseudocount >= 0 && std::isfinite(pseudocount)))
    throw OptionError(fmt::format("pseudocount {}: give a finite number, 0 or more", pseudocount));
  // A copy, because the transforms below overwrite the rows.
  std::vector<double> x(table.begin(), table.end());
  const auto value = [&](int64_t s, int64_t f) -> double & { return x[static_cast<std::size_t>(s * features + f)]; };
  for (int64_t s = 0; s < samples; ++s) {
    double rowSum = 0;
    for (int64_t f = 0; f < features; ++f) {
      const double v = value(s, f);
      // Comes first because a NaN would slip through the test for negative values.
      if (!std::isfinite(v))
        throw TestError(fmt::format("sample {}, feature {}: {} value", Sample(names, s), f + 1,
                                    std::isnan(v) ? "a missing" : "an infinite"));
      if (abundances && v < 0)
        throw TestError(fmt::format("sample {}, feature {}: {} is negative; the {} metric takes abundances (0 or more)",
                                    Sample(names, s), f + 1, v, Name(metric)));
      if (metric == Metric::kAitchison && !(v + pseudocount > 0))
        throw TestError(
            fmt::format("sample {}, feature {}: {} + pseudocount {} is not above zero, so its log-ratio is "
                        "undefined; give a pseudocount above zero",
                        Sample(names, s), f + 1, v, pseudocount));
      rowSum += v;
    }
    // These metrics take no negative values, so the sum is zero only if the whole row is. Canberra
    // is left out here, since for it just a pair of empty rows is undefined; that is caught below.
    if (rowSum == 0 && (metric == Metric::kBrayCurtis || metric == Metric::kJaccard ||
                        metric == Metric::kJaccardBinary || metric == Metric::kHellinger))
      throw TestError(
          fmt::format("sample {} is all zeros: its {} distances are undefined", Sample(names, s), Name(metric)));
    // Transforms by row: proportions' square roots; centred log-ratios.
    if (metric == Metric::kHellinger)
      for (int64_t f = 0; f < features; ++f) value(s, f) = std::sqrt(value(s, f) / rowSum);
    // The mean has to be complete before any value is overwritten. Values 1 and 4 with pseudocount
    // 0 have logs 0 and 1.386, mean 0.693, and become -0.693 and 0.693. The plain Euclidean
    // distance of such rows is then the Aitchison distance.
    if (metric == Metric::kAitchison) {
      double meanLog = 0;
      for (int64_t f = 0; f < features; ++f) meanLog += std::log(value(s, f) + pseudocount);
      meanLog /= static_cast<double>(features);
      for (int64_t f = 0; f < features; ++f) value(s, f) = std::log(value(s, f) + pseudocount) - meanLog;
    }
    // Reduces abundances to presence, after which the Jaccard arithmetic below serves unchanged.
    if (metric == Metric::kJaccardBinary)
      for (int64_t f = 0; f < features; ++f) value(s, f) = value(s, f) > 0 ? 1 : 0;
  }
  std::vector<double> d(static_cast<std::size_t>(samples * samples), 0.0);
  for (int64_t i = 0; i < samples; ++i) {
    const double *xi = x.data() + i * features;
    for (int64_t j = i + 1; j < samples; ++j) {
      const double *xj = x.data() + j * features;
      // sum gathers differences, other the combined abundance used as a divisor, and kept the
      // number of features Canberra could use.
      double sum = 0, other = 0;
      int64_t kept = 0;
      for (int64_t f = 0; f < features; ++f) {
        const double u = xi[f], v = xj[f];
        switch (metric) {
          case Metric::kEuclidean:
          case Metric::kHellinger:
          case Metric::kAitchison:
            sum += (u - v) * (u - v);
            break;
          case Metric::kManhattan:
            sum += std::fabs(u - v);
            break;
          case Metric::kBrayCurtis:
          case Metric::kJaccard:
          case Metric::kJaccardBinary:
            sum += std::fabs(u - v);
            other += u + v;
            break;
          case Metric::kCanberra:
            // A feature absent from both samples would give 0 / 0, so it is skipped and not
            // counted. Abundances are not negative, so the divisor is otherwise above zero.
            if (u != 0 || v != 0) sum += std::fabs(u - v) / (u + v), ++kept;
            break;
        }
      }
      double dist = sum;
      switch (metric) {
        case Metric::kEuclidean:
        case Metric::kHellinger:
        case Metric::kAitchison:
          dist = std::sqrt(sum);
          break;
        case Metric::kManhattan:
          break;
        case Metric::kBrayCurtis:
          // Rows 1, 3 and 2, 0 give (1 + 3) / (3 + 3) = 0.667.
          dist = sum / other;
          break;
        case Metric::kJaccard:
        case Metric::kJaccardBinary:
          // Derives Jaccard from the Bray-Curtis ratio B as 2B / (1 + B). For rows 1, 3 and 2, 0,
          // B = 0.667 gives 0.8, the same as one minus the summed minima over the summed maxima, 1
          // - 1 / 5.
          dist = 2 * (sum / other) / (1 + sum / other);
          break;
        case Metric::kCanberra:
          if (kept == 0)
            throw TestError(fmt::format("samples {} and {} are both all zeros: their canberra distance is undefined",
                                        Sample(names, i), Sample(names, j)));
          // The mean over usable features, not their sum: rows 1, 0, 3 and 3, 0, 3 give (2 / 4 +
          // 0) / 2 = 0.25.
          dist = sum / static_cast<double>(kept);
          break;
      }
      d[static_cast<std::size_t>(i * samples + j)] = d[static_cast<std::size_t>(j * samples + i)] = dist;
    }
  }
  return d;
}

}  // namespace quibrel::engine
