#include "Estimates.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <boost/math/distributions/normal.hpp>

#include "Statistics.h"

namespace quibrel::host::detail {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Below this many values a group (and without ties) the rank distributions
// are counted exactly, as R does; above, their quantiles come from the
// normal approximation.
constexpr int64_t kExactRanks = 50;

double TailLevel(Alternative alternative, double level) {
  return alternative == Alternative::kTwoSided ? (1 - level) / 2 : 1 - level;
}

// The smallest q with P(X <= q) >= p for a distribution given by counts
// (R's discrete quantile, with its fuzz of 10 epsilon).
template <typename Count>
int64_t Quantile(const std::vector<Count> &counts, double p) {
  long double total = 0;
  for (const Count &c : counts) total += static_cast<long double>(c);
  long double cumulative = 0;
  const long double target = static_cast<long double>(p) - 10 * std::numeric_limits<double>::epsilon();
  for (std::size_t q = 0; q < counts.size(); ++q) {
    cumulative += static_cast<long double>(counts[q]);
    if (cumulative / total >= target) return static_cast<int64_t>(q);
  }
  return static_cast<int64_t>(counts.size()) - 1;
}

int64_t NormalQuantile(double mean, double variance, double p, int64_t largest) {
  const double z = boost::math::quantile(boost::math::normal(), p);
  const double q = std::ceil(mean + std::sqrt(variance) * z - 0.5);
  return std::clamp(static_cast<int64_t>(q), int64_t{0}, largest);
}

// Counts of the Mann-Whitney U of m values against n: subsets of m ranks
// of 1..m+n by their sum.
int64_t RankSumQuantile(int64_t m, int64_t n, double p) {
  if (m >= kExactRanks || n >= kExactRanks)
    return NormalQuantile(m * n / 2.0, m * n * (m + n + 1) / 12.0, p, m * n);
  const int64_t total = m + n, most = m * (2 * total - m + 1) / 2;
  std::vector<std::vector<UInt128>> ways(m + 1, std::vector<UInt128>(most + 1));
  ways[0][0] = 1;
  for (int64_t t = 1; t <= total; ++t)
    for (int64_t j = std::min(t, m); j >= 1; --j)
      for (int64_t s = most; s >= t; --s) ways[j][s] += ways[j - 1][s - t];
  const int64_t least = m * (m + 1) / 2;
  return Quantile(std::vector<UInt128>(ways[m].begin() + least, ways[m].end()), p);
}

// Counts of the signed-rank V of n values: subsets of 1..n by their sum.
int64_t SignedRankQuantile(int64_t n, double p) {
  const int64_t most = n * (n + 1) / 2;
  if (n >= kExactRanks) return NormalQuantile(most / 2.0, n * (n + 1) * (2 * n + 1) / 24.0, p, most);
  std::vector<uint64_t> ways(most + 1);
  ways[0] = 1;
  for (int64_t t = 1; t <= n; ++t)
    for (int64_t s = most; s >= t; --s) ways[s] += ways[s - t];
  return Quantile(ways, p);
}

double KthSmallest(std::vector<double> &v, int64_t k) {  // 1-based
  std::nth_element(v.begin(), v.begin() + (k - 1), v.end());
  return v[k - 1];
}

// The order statistics of sorted-by-selection differences that R's
// wilcox.test reads: qu-th for the lower end, (count - qu + 1)-th for the upper.
Interval FromOrderStatistics(std::vector<double> &values, int64_t qu, Alternative alternative) {
  Interval out;
  const auto count = static_cast<int64_t>(values.size());
  out.valid = true;
  out.estimate = Median(values.data(), values.data() + values.size());
  if (qu == 0) qu = 1;
  out.low = alternative == Alternative::kLess ? -kInfinity : KthSmallest(values, qu);
  out.high = alternative == Alternative::kGreater ? kInfinity : KthSmallest(values, count - qu + 1);
  return out;
}

}  // namespace

Interval HodgesLehmannShift(std::span<const double> x, std::span<const double> y, Alternative alternative,
                            double level) {
  const auto m = static_cast<int64_t>(x.size()), n = static_cast<int64_t>(y.size());
  if (m * n > kMaxPairwise) return {};
  std::vector<double> differences;
  differences.reserve(static_cast<std::size_t>(m * n));
  for (double a : x)
    for (double b : y) differences.push_back(a - b);
  return FromOrderStatistics(differences, RankSumQuantile(m, n, TailLevel(alternative, level)), alternative);
}

Interval HodgesLehmannCentre(std::span<const double> d, Alternative alternative, double level) {
  const auto n = static_cast<int64_t>(d.size());
  if (n * (n + 1) / 2 > kMaxPairwise) return {};
  std::vector<double> walsh;
  walsh.reserve(static_cast<std::size_t>(n * (n + 1) / 2));
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = i; j < n; ++j) walsh.push_back((d[i] + d[j]) / 2);
  return FromOrderStatistics(walsh, SignedRankQuantile(n, TailLevel(alternative, level)), alternative);
}

Interval ShiftInterval(std::vector<double> &thresholds, int64_t always, int64_t base, int64_t total,
                       Alternative alternative, double level) {
  // A shift is inside while its one-sided p-values stay above the tail
  // level: base + always + (thresholds on the counting side) > tail * total.
  const double tail = TailLevel(alternative, level) * static_cast<double>(total);
  const int64_t needed = std::max<int64_t>(0, static_cast<int64_t>(std::floor(tail + 1e-7)) - base - always + 1);
  const auto count = static_cast<int64_t>(thresholds.size());
  Interval out;
  if (needed > count) return out;  // no shift passes: the level is finer than the resamples
  out.valid = true;
  out.low = alternative == Alternative::kLess || needed == 0 ? -kInfinity : KthSmallest(thresholds, needed);
  out.high =
      alternative == Alternative::kGreater || needed == 0 ? kInfinity : KthSmallest(thresholds, count - needed + 1);
  return out;
}

double HedgesG(std::span<const double> x, std::span<const double> y, double factor) {
  // Means as pairs and squares about them: the difference of means keeps
  // its precision however large the groups' common offset.
  const Pair a = MeanPair(x, factor), b = MeanPair(y, factor);
  const auto n = static_cast<double>(x.size() + y.size());
  const double pooled = std::sqrt((SquaresAbout(x, a, factor) + SquaresAbout(y, b, factor)) / (n - 2));
  return (1 - 3 / (4 * n - 9)) * Difference(a, b) / pooled;
}

double EtaSquared(std::span<const std::span<const double>> groups, double factor) {
  // Between and within sums of squares from group means as pairs; their
  // sum is the total sum of squares, with nothing cancelled.
  const Pair mean = MeanPair(groups, factor);
  CompensatedSum between, within;
  for (auto g : groups) {
    const Pair m = MeanPair(g, factor);
    const double d = Difference(m, mean);
    between.Add(static_cast<double>(g.size()) * d * d);
    within.Add(SquaresAbout(g, m, factor));
  }
  return between.Value() / (between.Value() + within.Value());
}

}  // namespace quibrel::host::detail
