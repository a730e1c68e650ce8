#include "Scores.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <boost/math/distributions/normal.hpp>

namespace quibrel::engine::detail {
namespace {

// R's mean: a long double sum, refined by the mean of the deviations from
// it, so that the centres (and the ties of the distances from them) are
// those of coin.
double MeanAsR(std::span<const double> x) {
  long double s = 0;
  for (double v : x) s += v;
  s /= static_cast<long double>(x.size());
  long double t = 0;
  for (double v : x) t += v - s;
  return static_cast<double>(s + t / static_cast<long double>(x.size()));
}

// R's median: the middle value, or the mean of the middle two.
double MedianAsR(std::span<const double> x) {
  std::vector<double> sorted(x.begin(), x.end());
  std::sort(sorted.begin(), sorted.end());
  const std::size_t h = sorted.size() / 2;
  if (sorted.size() % 2) return sorted[h];
  return static_cast<double>((static_cast<long double>(sorted[h - 1]) + sorted[h]) / 2);
}

double NormalQuantile(double p) { return boost::math::quantile(boost::math::normal_distribution<double>(), p); }

// Positions in ascending order of x, and each run of ties [first, last).
template <typename F>
void ForEachRun(std::span<const double> x, const std::vector<std::size_t> &order, F &&run) {
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i + 1;
    while (j < order.size() && x[order[j]] == x[order[i]]) ++j;
    run(i, j);
    i = j;
  }
}

std::vector<std::size_t> Ascending(std::span<const double> x) {
  std::vector<std::size_t> order(x.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return x[a] < x[b]; });
  return order;
}

// |x less its group's centre| (mean or median, as R forms them).
std::vector<double> Dispersions(std::span<const double> x, std::span<const int64_t> sizes, bool median) {
  std::vector<double> out(x.size());
  std::size_t at = 0;
  for (int64_t size : sizes) {
    const auto group = x.subspan(at, static_cast<std::size_t>(size));
    const double centre = median ? MedianAsR(group) : MeanAsR(group);
    for (std::size_t i = 0; i < group.size(); ++i) out[at + i] = std::fabs(group[i] - centre);
    at += group.size();
  }
  return out;
}

}  // namespace

std::vector<double> ScoresOf(ScoreFunction f, std::span<const double> pooled, std::span<const int64_t> sizes) {
  const std::size_t n = pooled.size();
  const auto count = static_cast<double>(n);
  std::vector<double> scores(n);
  switch (f) {
    case ScoreFunction::kSiegel: {
      // 1 to the least, 2 and 3 to the two greatest, 4 and 5 to the next
      // two least, and so on; each run of ties shares its mean.
      std::vector<double> byPlace(n);
      std::size_t low = 0, high = n;
      double next = 1;
      byPlace[low++] = next++;
      for (bool top = true; low < high; top = !top)
        for (int t = 0; t < 2 && low < high; ++t) byPlace[top ? --high : low++] = next++;
      const std::vector<std::size_t> order = Ascending(pooled);
      ForEachRun(pooled, order, [&](std::size_t first, std::size_t last) {
        double sum = 0;
        for (std::size_t i = first; i < last; ++i) sum += byPlace[i];
        for (std::size_t i = first; i < last; ++i) scores[order[i]] = sum / static_cast<double>(last - first);
      });
      return scores;
    }
    case ScoreFunction::kSavage: {
      // coin's: 1 / (N - r_min + 1) summed (in R's long double cumsum) in
      // ascending order up to each value's greatest rank, less 1.
      const std::vector<std::size_t> order = Ascending(pooled);
      long double sum = 0;
      ForEachRun(pooled, order, [&](std::size_t first, std::size_t last) {
        const double term = 1 / (count - static_cast<double>(first));
        double reached = 0;
        for (std::size_t i = first; i < last; ++i) reached = static_cast<double>(sum += term);
        for (std::size_t i = first; i < last; ++i) scores[order[i]] = reached - 1;
      });
      return scores;
    }
    case ScoreFunction::kMedian: {
      const double median = MedianAsR(pooled);
      for (std::size_t i = 0; i < n; ++i) scores[i] = pooled[i] > median ? 1 : 0;
      return scores;
    }
    default:
      break;
  }
  const bool centred = f == ScoreFunction::kConover || f == ScoreFunction::kFligner;
  const std::vector<double> ranks = MidRanks(centred ? Dispersions(pooled, sizes, f == ScoreFunction::kFligner)
                                                     : std::vector<double>(pooled.begin(), pooled.end()));
  for (std::size_t i = 0; i < n; ++i) {
    const double r = ranks[i];
    switch (f) {
      case ScoreFunction::kAnsari:
        scores[i] = std::min(r, count - r + 1);
        break;
      case ScoreFunction::kMood:
        scores[i] = (r - (count + 1) / 2) * (r - (count + 1) / 2);
        break;
      case ScoreFunction::kKlotz: {
        const double q = NormalQuantile(r / (count + 1));
        scores[i] = q * q;
        break;
      }
      case ScoreFunction::kConover:
        scores[i] = r * r;
        break;
      case ScoreFunction::kFligner:
        scores[i] = NormalQuantile((1 + r / (count + 1)) / 2);
        break;
      default:
        scores[i] = NormalQuantile(r / (count + 1));
        break;  // van der Waerden
    }
  }
  return scores;
}

double WholeScoreFactor(std::span<const double> scores) {
  for (double factor : {1.0, 2.0, 4.0})
    if (std::all_of(scores.begin(), scores.end(), [&](double a) {
          const double x = a * factor;
          return std::fabs(x) < 0x1p53 && x == std::floor(x);
        }))
      return factor;
  return 0;
}

}  // namespace quibrel::engine::detail
