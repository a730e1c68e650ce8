#include "Estimates.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include <boost/math/distributions/normal.hpp>
#include <fmt/format.h>

#include "Statistics.h"

namespace quibrel::engine::detail {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// The rank distributions are counted exactly where that takes at most this
// many additions (about a tenth of a second): 3 values against 3000, 50
// against 50 or 585 signed ranks; beyond, their quantiles come from the
// normal approximation. R counts below 50 values a group only.
constexpr double kCountingWork = 1e8;

// How far a coverage 1 - sides k / total, formed in doubles, may fall below
// the level it equals: the rounding of the quotient, of the difference and
// of the level asked itself (0.9 is 0.90000000000000002).
constexpr double kLevelRounding = 4 * std::numeric_limits<double>::epsilon();

double TailLevel(Alternative alternative, double level) {
  return alternative == Alternative::kTwoSided ? (1 - level) / 2 : 1 - level;
}

// A quantile of a rank statistic's null distribution and what it leaves
// below: P(X <= q - 1), exact when the distribution was counted.
struct Quantile {
  int64_t q = 0;
  double below = 0;
  bool exact = false;
};

// The smallest q with P(X <= q) >= p for a distribution given by counts
// (R's discrete quantile, with its fuzz of 10 epsilon).
Quantile CountedQuantile(const std::vector<long double> &counts, double p) {
  long double total = 0;
  for (long double c : counts) total += c;
  long double cumulative = 0;
  const long double target = static_cast<long double>(p) - 10 * std::numeric_limits<double>::epsilon();
  for (std::size_t q = 0; q < counts.size(); ++q) {
    const long double below = cumulative;
    cumulative += counts[q];
    if (cumulative / total >= target) return {static_cast<int64_t>(q), static_cast<double>(below / total), true};
  }
  return {static_cast<int64_t>(counts.size()) - 1, 1.0, true};
}

Quantile NormalQuantile(double mean, double variance, double p, int64_t largest) {
  const double z = boost::math::quantile(boost::math::normal(), p);
  const double q = std::ceil(mean + std::sqrt(variance) * z - 0.5);
  return {std::clamp(static_cast<int64_t>(q), int64_t{0}, largest), p, false};
}

// Counts of the Mann-Whitney U of m values against n: subsets of
// s = min(m, n) ranks of 1..m+n by their sum (U of the smaller group is
// distributed as U of the larger). Long double counts: relative error
// below 1e-18, far finer than any level.
Quantile RankSumQuantile(int64_t m, int64_t n, double p) {
  const int64_t total = m + n, small = std::min(m, n), most = small * (2 * total - small + 1) / 2;
  if (static_cast<double>(total) * static_cast<double>(small) * static_cast<double>(most) > kCountingWork)
    return NormalQuantile(m * n / 2.0, m * n * (m + n + 1) / 12.0, p, m * n);
  std::vector<std::vector<long double>> ways(small + 1, std::vector<long double>(most + 1));
  ways[0][0] = 1;
  for (int64_t t = 1; t <= total; ++t)
    for (int64_t j = std::min(t, small); j >= 1; --j)
      for (int64_t s = most; s >= t; --s) ways[j][s] += ways[j - 1][s - t];
  const int64_t least = small * (small + 1) / 2;
  return CountedQuantile(std::vector<long double>(ways[small].begin() + least, ways[small].end()), p);
}

// Counts of the signed-rank V of n values: subsets of 1..n by their sum.
Quantile SignedRankQuantile(int64_t n, double p) {
  const int64_t most = n * (n + 1) / 2;
  if (static_cast<double>(n) * static_cast<double>(most) > kCountingWork)
    return NormalQuantile(most / 2.0, n * (n + 1) * (2 * n + 1) / 24.0, p, most);
  std::vector<long double> ways(most + 1);
  ways[0] = 1;
  for (int64_t t = 1; t <= n; ++t)
    for (int64_t s = most; s >= t; --s) ways[s] += ways[s - t];
  return CountedQuantile(ways, p);
}

double KthSmallest(std::vector<double> &v, int64_t k) {  // 1-based
  std::nth_element(v.begin(), v.begin() + (k - 1), v.end());
  return v[k - 1];
}

// The order statistics of the pairs that R's wilcox.test reads: q-th for
// the lower end, (count - q + 1)-th for the upper. The ends leave
// P(X <= q - 1) outside each; with q = 0 no pair leaves little enough, and
// the end is infinite.
Interval FromOrderStatistics(const PairValues &values, Quantile quantile, Alternative alternative, double level) {
  Interval out;
  const int64_t count = values.size();
  out.valid = true;
  out.estimate = values.Median();
  const bool open = quantile.q == 0;
  out.low = alternative == Alternative::kLess || open ? -kInfinity : values.KthSmallest(quantile.q);
  out.high = alternative == Alternative::kGreater || open ? kInfinity : values.KthSmallest(count - quantile.q + 1);
  const double sides = alternative == Alternative::kTwoSided ? 2 : 1;
  out.level = quantile.exact ? 1 - sides * quantile.below : level;
  out.method = quantile.exact ? "exact" : "normal approximation";
  return out;
}

}  // namespace

PairValues::PairValues(std::span<const double> x, std::span<const double> y)
    : x_(x.begin(), x.end()), y_(y.begin(), y.end()), walsh_(false) {
  std::sort(x_.begin(), x_.end());
  std::sort(y_.begin(), y_.end());
}

PairValues::PairValues(std::span<const double> d) : x_(d.begin(), d.end()), walsh_(true) {
  std::sort(x_.begin(), x_.end());
}

int64_t PairValues::size() const {
  const auto n = static_cast<int64_t>(x_.size());
  return walsh_ ? n * (n + 1) / 2 : n * static_cast<int64_t>(y_.size());
}

int64_t OrderKey(double v) {
  const auto bits = std::bit_cast<int64_t>(v);
  return bits >= 0 ? bits : -(bits & std::numeric_limits<int64_t>::max());
}

double FromOrderKey(int64_t key) {
  return std::bit_cast<double>(key >= 0 ? key : (-key) | std::numeric_limits<int64_t>::min());
}

double PairValues::KthSmallest(int64_t k) const {
  // The least and largest pairs, formed as the others are (they may overflow).
  const double least = walsh_ ? (x_.front() + x_.front()) / 2 : x_.front() - y_.back();
  const double most = walsh_ ? (x_.back() + x_.back()) / 2 : x_.back() - y_.front();
  return Bisect(least, most, false, [&](double v) { return AtMost(v) >= k; });  // AtMost(most) = size() >= k
}

double PairValues::Median() const {
  const int64_t h = size() / 2;
  const double upper = KthSmallest(h + 1);
  if (size() % 2) return upper;
  const double lower = KthSmallest(h);
  return lower + (upper - lower) / 2;
}

int64_t PairValues::AtMost(double v) const {
  const auto n = static_cast<int64_t>(x_.size());
  int64_t count = 0;
  if (walsh_) {
    // Row i's values rise with j >= i; the first above v moves left as i grows.
    int64_t j = n;
    for (int64_t i = 0; i < n; ++i) {
      while (j > i && (x_[i] + x_[j - 1]) / 2 > v) --j;
      if (j <= i) break;
      count += j - i;
    }
    return count;
  }
  // Row i's values fall as j grows; the first at most v moves right as i grows.
  const auto m = static_cast<int64_t>(y_.size());
  int64_t j = 0;
  for (int64_t i = 0; i < n; ++i) {
    while (j < m && x_[i] - y_[j] > v) ++j;
    count += m - j;
  }
  return count;
}

Interval HodgesLehmannShift(std::span<const double> x, std::span<const double> y, Alternative alternative,
                            double level) {
  const auto m = static_cast<int64_t>(x.size()), n = static_cast<int64_t>(y.size());
  return FromOrderStatistics(PairValues(x, y), RankSumQuantile(m, n, TailLevel(alternative, level)), alternative,
                             level);
}

Interval HodgesLehmannCentre(std::span<const double> d, Alternative alternative, double level) {
  const auto n = static_cast<int64_t>(d.size());
  return FromOrderStatistics(PairValues(d), SignedRankQuantile(n, TailLevel(alternative, level)), alternative, level);
}

double ScaledShiftRule::Excluded() const {
  // tail * total counted down: the largest count of splits a side may leave
  // out. The product can come out a few units in the last place below the
  // whole number it stands for ((1 - 0.9) / 2 * 100 = 4.999...): a relative
  // nudge of 1e-12 restores it without lifting any count that truly falls
  // short (an absolute one would, for levels near 0 or 1).
  // Past 2^53 splits every count is whole already, and a nudge would only
  // show in the level.
  const double tail = TailLevel(alternative, level) * total;
  const double whole = std::ldexp(tail * (1 + 1e-12), exponent);  // +inf past the double range
  if (!(whole < 0x1p53)) return tail;
  // On a large total the nudge lifts whole splits (1e-12 of 10^14 of them
  // is 100), and the coverage would fall short of the level asked by more
  // than rounding: step back to the last count that keeps it (at most some
  // 9000 steps below 2^53).
  double k = std::floor(whole);
  while (k > 0 && Coverage(std::ldexp(k, -exponent)) < level - kLevelRounding) --k;
  return std::ldexp(k, -exponent);
}

double ScaledShiftRule::Coverage(double excluded) const {
  const double sides = alternative == Alternative::kTwoSided ? 2 : 1;
  return 1 - sides * excluded / total;
}

double ScaledShiftRule::Needed(double always) const {
  // A shift is inside while its one-sided p-values stay above the tail
  // level: base + always + (thresholds on the counting side) > tail * total.
  return std::max(0.0, Excluded() - base - always + std::ldexp(1.0, -exponent));
}

ShiftThresholds::ShiftThresholds(const ShiftRule &rule) {
  const int64_t keep = rule.Needed(0);
  low_.keep = rule.alternative == Alternative::kLess ? 0 : keep;
  high_.keep = rule.alternative == Alternative::kGreater ? 0 : keep;
}

ShiftThresholds ShiftThresholds::Empty() const {
  ShiftThresholds out;
  out.low_.keep = low_.keep;
  out.high_.keep = high_.keep;
  return out;
}

void ShiftThresholds::Merge(ShiftThresholds &&later) {
  count_ += later.count_;
  for (double v : later.low_.values) low_.Add(v);
  for (double v : later.high_.values) high_.Add(v);
}

void ShiftThresholds::Combine(Partition &partition) {
  int64_t count[] = {count_};
  partition.Sum(count);
  ShiftThresholds all = Empty();
  all.count_ = count[0];
  for (double v : partition.Gather(low_.values)) all.low_.Add(v);
  for (double v : partition.Gather(high_.values)) all.high_.Add(v);
  if (partition.Part() != 0) all.count_ = 0;  // the ends are whole on part 0 alone: no interval elsewhere
  *this = std::move(all);
}

void ShiftThresholds::End::Trim() {
  if (static_cast<int64_t>(values.size()) <= keep) return;
  std::nth_element(values.begin(), values.begin() + (keep - 1), values.end());
  bound = values[static_cast<std::size_t>(keep - 1)];
  values.resize(static_cast<std::size_t>(keep));
  trimmed = true;
}

double ShiftThresholds::End::Kth(int64_t k) {
  Trim();
  return KthSmallest(values, k);
}

Interval ShiftInterval(ShiftThresholds &thresholds, int64_t always, const ShiftRule &rule) {
  return ShiftInterval(
      rule.Scaled(), static_cast<double>(always), static_cast<double>(thresholds.count()),
      [&](double k) { return thresholds.Smallest(static_cast<int64_t>(k)); },
      [&](double k) { return thresholds.Largest(static_cast<int64_t>(k)); });
}

Interval ShiftInterval(const ScaledShiftRule &rule, double always, double count,
                       const std::function<double(double)> &smallest, const std::function<double(double)> &largest) {
  const double needed = rule.Needed(always);
  Interval out;
  if (needed > count) return out;  // no shift passes: the level is finer than the resamples
  out.valid = true;
  const bool open = needed == 0;
  out.low = rule.alternative == Alternative::kLess || open ? -kInfinity : smallest(needed);
  out.high = rule.alternative == Alternative::kGreater || open ? kInfinity : largest(needed);
  if (rule.base == 0) {
    // Exact: a shift is left out when its p-value is at most k / total, which
    // under the null happens with probability at most k / total a side.
    // Excluded keeps the coverage at the level asked to within rounding:
    // the level asked, then, not a few units in the last place below it.
    const double k = open ? 0 : rule.Excluded();
    out.level = std::max(rule.Coverage(k), rule.level);
    out.method = "exact";
  } else {
    out.level = rule.level;
    out.method = "Monte Carlo";
  }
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

double CohenDz(std::span<const double> differences, double mu) {
  const Pair mean = MeanPair(differences);
  const auto n = static_cast<double>(differences.size());
  const double sd = std::sqrt(SquaresAbout(differences, mean, 1) / (n - 1));
  return ((mean.hi - mu) + mean.lo) / sd;
}

double RankBiserial(double w, int64_t n1, int64_t n2) {
  const double pairs = static_cast<double>(n1) * static_cast<double>(n2);
  return (2 * w - pairs) / pairs;
}

double MatchedPairsRankBiserial(std::span<const double> signedRanks) {
  double plus = 0, minus = 0;  // sums of half-integers: exact
  for (double r : signedRanks) (r > 0 ? plus : minus) += std::fabs(r);
  return (plus - minus) / (plus + minus);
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

Interval FisherZInterval(double r, int64_t n, Alternative alternative, double level) {
  Interval out;
  out.valid = true;
  out.estimate = r;
  out.level = level;
  out.method = "Fisher z (normal approximation)";
  const bool twoSided = alternative == Alternative::kTwoSided;
  const double z = boost::math::quantile(boost::math::normal(), twoSided ? (1 + level) / 2 : level);
  const double centre = std::atanh(r), half = z / std::sqrt(static_cast<double>(n - 3));
  out.low = alternative == Alternative::kLess ? -1 : std::tanh(centre - half);
  out.high = alternative == Alternative::kGreater ? 1 : std::tanh(centre + half);
  return out;
}

}  // namespace quibrel::engine::detail
