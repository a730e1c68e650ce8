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

// Keeps every count below 2^kRescale: 2^bits_ is an upper bound on them.
class Rescaler {
 public:
  // An item at most doubles the counts.
  void Item(std::vector<double> &table, int &exponent) { Grow(table, exponent, 1); }
  // Room for the counts to grow by up to 2^bits (at most kRescale).
  void Grow(std::vector<double> &table, int &exponent, int bits) {
    bits_ += bits;
    if (bits_ <= kRescale) return;
    for (double &c : table) c = std::ldexp(c, -kRescale);
    bits_ -= kRescale;
    exponent += kRescale;
  }

 private:
  int bits_ = 0;
};

// Equal scores are taken together, at most kTieRun at a time: t copies of
// score x give row k C(t, c) times row k - c moved up by c x, for c = 1 ..
// t (and row k itself, c = 0). One pass over row k per run rather than one
// per item: the table, far larger than any cache for wide scores, streams
// through memory t + 2 times a run instead of 3t. Runs stay short enough
// that C(t, c) < 2^kTieRun (whole, exact below 2^53) and a progress report
// comes often.
constexpr int64_t kTieRun = 64;

// The counting loop, shared by the count and its work estimate. Runs of
// equal scores in ascending order (which keeps the rows' reaches, and so
// the rows walked, short for longest; the counts do not depend on the
// order): row(k, x, t) for each row k that the run adds to, k descending so
// that each row gains from rows below before they change; a row that the
// remaining items can no longer bring to m is left behind (after the last
// run, only row m is formed). reach[k] is row k's largest sum so far (-1:
// none yet); after(done) follows each run.
template <class T, class Row, class After>
void WalkRuns(std::span<const T> sorted, int64_t m, std::vector<T> &reach, Row row, After after) {
  const auto items = static_cast<int64_t>(sorted.size());
  for (int64_t done = 0; done < items;) {
    const T x = sorted[static_cast<std::size_t>(done)];
    int64_t t = 1;
    while (t < kTieRun && done + t < items && sorted[static_cast<std::size_t>(done + t)] == x) ++t;
    for (int64_t k = std::min(done + t, m); k >= std::max<int64_t>(1, m - (items - done - t)); --k) {
      T top = reach[static_cast<std::size_t>(k)];
      for (int64_t c = 1; c <= std::min(t, k); ++c) {
        const T from = reach[static_cast<std::size_t>(k - c)];
        if (from >= 0) top = std::max(top, from + static_cast<T>(c) * x);
      }
      if (top < 0) continue;
      row(k, x, t);
      reach[static_cast<std::size_t>(k)] = top;
    }
    done += t;
    after(done);
  }
}

// dst[t] += scale * src[t], the counting loop's one step (scale 1: a sum).
QUIBREL_AVX2_CLONE
void AddInto(double *__restrict dst, const double *__restrict src, int64_t count, double scale) {
  if (scale == 1) {
    for (int64_t t = 0; t < count; ++t) dst[t] += src[t];
  } else {
    for (int64_t t = 0; t < count; ++t) dst[t] += scale * src[t];
  }
}

// Row k (at table + start[k]) gains choose[c] times row k - c moved up by
// c x for c = 1 .. t, rows reaching reach[]; in chunks of row k, so that
// they stay in cache while the rows below stream past. Each cell adds its
// terms in the order of c, whatever the chunks.
void AddRun(double *table, const std::size_t *start, const int64_t *reach, int64_t k, int64_t x, int64_t t,
            const double *choose) {
  constexpr int64_t kChunk = 2048;
  int64_t top = -1;
  for (int64_t c = 1; c <= std::min(t, k); ++c)
    if (reach[k - c] >= 0) top = std::max(top, reach[k - c] + c * x);
  double *row = table + start[k];
  for (int64_t s0 = 0; s0 <= top; s0 += kChunk) {
    const int64_t s1 = std::min(top + 1, s0 + kChunk);
    for (int64_t c = 1; c <= std::min(t, k); ++c) {
      const int64_t from = reach[k - c], lo = std::max(s0, c * x), hi = std::min(s1, from + c * x + 1);
      if (from >= 0 && lo < hi) AddInto(row + lo, table + start[k - c] + (lo - c * x), hi - lo, choose[c]);
    }
  }
}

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
  WalkRuns(
      std::span<const double>(spread), m, reach,
      [&](int64_t k, double, int64_t t) {
        for (int64_t c = 1; c <= std::min(t, k); ++c) additions += std::max(0.0, reach[static_cast<std::size_t>(k - c)] + 1);
      },
      [](int64_t) {});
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
  std::vector<int64_t> largest(b);
  std::partial_sort(largest.begin(), largest.begin() + m, largest.end(), std::greater<>());
  // Row k starts at start[k] and holds the sums 0 .. the sum of the k
  // largest scores, which no choice of k items passes.
  std::vector<std::size_t> start(static_cast<std::size_t>(m + 2), 0);
  int64_t most = 0;
  for (int64_t k = 0; k <= m; ++k) {
    if (k > 0) most += largest[static_cast<std::size_t>(k - 1)];
    start[static_cast<std::size_t>(k + 1)] = start[static_cast<std::size_t>(k)] + static_cast<std::size_t>(most + 1);
  }

  // Row k of table: how many choices of k of the items so far give each sum.
  std::sort(b.begin(), b.end());
  std::vector<double> table(start.back(), 0.0);
  std::vector<int64_t> reach(static_cast<std::size_t>(m + 1), -1);
  table[0] = 1;
  reach[0] = 0;
  int exponent = 0;
  Rescaler rescaler;
  std::vector<double> choose(kTieRun + 1);
  int64_t chosen = 0;  // the run length choose holds C(chosen, c) for
  WalkRuns(
      std::span<const int64_t>(b), m, reach,
      [&](int64_t k, int64_t x, int64_t t) {
        if (t != chosen) {
          rescaler.Grow(table, exponent, static_cast<int>(t));  // no count grows past 2^t times the largest
          choose[0] = 1;
          for (int64_t c = 1; c <= t; ++c)
            choose[static_cast<std::size_t>(c)] =
                choose[static_cast<std::size_t>(c - 1)] * static_cast<double>(t - c + 1) / static_cast<double>(c);
          chosen = t;
        }
        AddRun(table.data(), start.data(), reach.data(), k, x, t, choose.data());
      },
      [&](int64_t done) {
        chosen = 0;
        Report(progress, static_cast<std::size_t>(done), n);
      });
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
