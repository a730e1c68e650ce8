#include "Counting.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>

#include "Statistics.h"

namespace quibrel::engine::detail {
namespace {

// Counts at most double with each item; past 2^kRescale the table is
// multiplied by 2^-kRescale, exactly, far from both ends of the double range.
constexpr int kRescale = 960;

// Keeps every count below 2^kRescale: bound is an upper bound on them.
class Rescaler {
 public:
  void Item(std::vector<double> &table, int &exponent) {
    bound_ *= 2;
    if (bound_ <= std::ldexp(1.0, kRescale)) return;
    for (double &c : table) c = std::ldexp(c, -kRescale);
    bound_ = std::ldexp(bound_, -kRescale);
    exponent += kRescale;
  }

 private:
  double bound_ = 1;
};

void Report(const Progress *progress, std::size_t done, std::size_t total) {
  if (progress != nullptr && *progress && !(*progress)(static_cast<int64_t>(done), static_cast<int64_t>(total)))
    throw Cancelled();
}

__extension__ using Int128 = __int128;

// Tails of the sums value(j) = low + step * j with counts[j]; the centre is
// numerator / denominator.
SumTails Tails(const std::vector<double> &counts, int64_t low, int64_t step, int64_t observed, Int128 numerator,
               int64_t denominator) {
  const auto distance = [&](Int128 v) {
    const Int128 d = v * denominator - numerator;
    return d < 0 ? -d : d;
  };
  const Int128 far = distance(observed);
  CompensatedSum greater, less, away, total;
  for (std::size_t j = 0; j < counts.size(); ++j) {
    const double c = counts[j];
    if (c == 0) continue;
    const Int128 v = Int128{low} + Int128{step} * static_cast<Int128>(j);
    total.Add(c);
    if (v >= observed) greater.Add(c);
    if (v <= observed) less.Add(c);
    if (distance(v) >= far) away.Add(c);
  }
  return {greater.Value(), less.Value(), away.Value(), total.Value(), 0};
}

}  // namespace

std::vector<double> WholeMultiples(std::span<const double> x, std::span<const double> size) {
  constexpr double kWholeTolerance = 64 * std::numeric_limits<double>::epsilon();
  for (int d = 0; d <= kMostDecimals; ++d) {
    const double scale = std::pow(10.0, d);
    std::vector<double> whole(x.size());
    bool all = true;
    for (std::size_t i = 0; i < x.size() && all; ++i) {
      const double y = x[i] * scale;
      whole[i] = std::round(y);
      all = std::fabs(y - whole[i]) <= kWholeTolerance * size[i] * scale;
    }
    if (all) return whole;
  }
  return {};
}

CountingWork GroupSumWork(std::span<const double> scores, int64_t n1) {
  const auto n = static_cast<int64_t>(scores.size());
  const int64_t m = std::min(n1, n - n1);
  std::vector<double> spread(scores.begin(), scores.end());
  const double least = *std::min_element(spread.begin(), spread.end());
  for (double &v : spread) v -= least;
  std::vector<double> largest(spread);
  std::partial_sort(largest.begin(), largest.begin() + m, largest.end(), std::greater<>());
  // Row k holds the sums of k items: up to the sum of the k largest.
  double table = 1, most = 0;
  for (int64_t k = 1; k <= m; ++k) table += (most += largest[static_cast<std::size_t>(k - 1)]) + 1;
  CountingWork work{static_cast<double>(n) * table, table};
  // A bound past the limit is worth sharpening: GroupSumTails' own loop
  // lengths, walked on the rows' reaches alone (items x rows steps, when
  // that walk is cheap beside the counting it may admit).
  if (work.additions <= static_cast<double>(kMaxCountingCells) ||
      static_cast<double>(n) * static_cast<double>(m) > static_cast<double>(kMaxCountingCells) / 64)
    return work;
  std::sort(spread.begin(), spread.end());  // the order GroupSumTails takes them in
  std::vector<double> reach(static_cast<std::size_t>(m + 1), -1);
  reach[0] = 0;
  double additions = 0;
  for (int64_t i = 0; i < n; ++i) {
    const double x = spread[static_cast<std::size_t>(i)];
    for (int64_t k = std::min(i + 1, m); k >= std::max<int64_t>(1, m - (n - 1 - i)); --k) {
      const double from = reach[static_cast<std::size_t>(k - 1)];
      if (from < 0) continue;
      additions += from + 1;
      reach[static_cast<std::size_t>(k)] = std::max(reach[static_cast<std::size_t>(k)], from + x);
    }
  }
  work.additions = additions;
  return work;
}

CountingWork SignedSumWork(std::span<const double> scores) {
  double most = 0;
  for (double v : scores) most += std::fabs(v);
  return {static_cast<double>(scores.size()) * (most + 1), most + 1};
}

SumTails GroupSumTails(std::span<const int64_t> scores, int64_t n1, const Progress *progress) {
  // Sums of the scores less the least (the tails do not move with a common
  // shift), over the smaller group: group 1's sum is the total less group 2's.
  const std::size_t n = scores.size();
  const int64_t least = *std::min_element(scores.begin(), scores.end());
  std::vector<int64_t> b(n);
  int64_t total = 0, observed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    b[i] = scores[i] - least;
    total += b[i];
    if (static_cast<int64_t>(i) < n1) observed += b[i];
  }
  const auto items = static_cast<int64_t>(n);
  const int64_t m = std::min(n1, items - n1);
  std::vector<int64_t> sorted(b);
  std::partial_sort(sorted.begin(), sorted.begin() + m, sorted.end(), std::greater<>());
  // Row k starts at start[k] and holds the sums 0 .. the sum of the k
  // largest scores, which no choice of k items passes.
  std::vector<std::size_t> start(static_cast<std::size_t>(m + 2), 0);
  int64_t most = 0;
  for (int64_t k = 0; k <= m; ++k) {
    if (k > 0) most += sorted[static_cast<std::size_t>(k - 1)];
    start[static_cast<std::size_t>(k + 1)] = start[static_cast<std::size_t>(k)] + static_cast<std::size_t>(most + 1);
  }

  // Row k of table: how many choices of k of the items so far give each
  // sum, up to reach[k] (-1: none yet). Taking k descending lets each item
  // add row k - 1 into row k in place. A row that the remaining items can no
  // longer bring to m is left behind. Items in ascending order keep the
  // reaches, and so the rows walked, short for longest (the counts do not
  // depend on the order).
  std::sort(b.begin(), b.end());
  std::vector<double> table(start.back(), 0.0);
  std::vector<int64_t> reach(static_cast<std::size_t>(m + 1), -1);
  table[0] = 1;
  reach[0] = 0;
  int exponent = 0;
  Rescaler rescaler;
  for (int64_t i = 0; i < items; ++i) {
    const int64_t x = b[static_cast<std::size_t>(i)];
    for (int64_t k = std::min(i + 1, m); k >= std::max<int64_t>(1, m - (items - 1 - i)); --k) {
      const int64_t from = reach[static_cast<std::size_t>(k - 1)];
      if (from < 0) continue;
      const double *__restrict src = table.data() + start[static_cast<std::size_t>(k - 1)];
      double *__restrict dst = table.data() + start[static_cast<std::size_t>(k)] + x;
      for (int64_t t = 0; t <= from; ++t) dst[t] += src[t];
      reach[static_cast<std::size_t>(k)] = std::max(reach[static_cast<std::size_t>(k)], from + x);
    }
    rescaler.Item(table, exponent);
    Report(progress, static_cast<std::size_t>(i + 1), n);
  }
  const std::vector<double> last(table.begin() + static_cast<std::ptrdiff_t>(start[static_cast<std::size_t>(m)]),
                                 table.end());
  // Group 1's sum is j, or (counting group 2) total - j; its centre total n1 / n.
  SumTails tails = m == n1 ? Tails(last, 0, 1, observed, Int128{total} * n1, items)
                           : Tails(last, total, -1, observed, Int128{total} * n1, items);
  tails.exponent = exponent;
  return tails;
}

SumTails SignedSumTails(std::span<const int64_t> scores, const Progress *progress) {
  // s_i * a_i over every pattern is distributed as s_i * |a_i|: the sum is
  // 2 P - B, P the sum of the |a_i| kept positive, B all of them. A zero
  // doubles every count.
  const std::size_t n = scores.size();
  int64_t all = 0, observed = 0;
  for (int64_t v : scores) all += std::llabs(v), observed += v;
  std::vector<double> counts(static_cast<std::size_t>(all + 1), 0.0);
  counts[0] = 1;
  int64_t reach = 0;
  int exponent = 0;
  Rescaler rescaler;
  for (std::size_t i = 0; i < n; ++i) {
    const int64_t x = std::llabs(scores[i]);
    if (x == 0) {
      ++exponent;
    } else {
      double *c = counts.data();
      for (int64_t t = reach; t >= 0; --t) c[t + x] += c[t];
      reach += x;
      rescaler.Item(counts, exponent);
    }
    Report(progress, i + 1, n);
  }
  SumTails tails = Tails(counts, -all, 2, observed, 0, 1);
  tails.exponent = exponent;
  return tails;
}

}  // namespace quibrel::engine::detail
