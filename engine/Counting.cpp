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
// remaining items can no longer bring to row `from` is left behind (from =
// m: after the last run only row m is formed; from = 0: every row is).
// reach[k] is row k's largest sum so far (-1: none yet); after(done)
// follows each run.
template <class T, class Row, class After>
void WalkRuns(std::span<const T> sorted, int64_t m, int64_t from, std::vector<T> &reach, Row row, After after) {
  const auto items = static_cast<int64_t>(sorted.size());
  for (int64_t done = 0; done < items;) {
    const T x = sorted[static_cast<std::size_t>(done)];
    int64_t t = 1;
    while (t < kTieRun && done + t < items && sorted[static_cast<std::size_t>(done + t)] == x) ++t;
    for (int64_t k = std::min(done + t, m); k >= std::max<int64_t>(1, from - (items - done - t)); --k) {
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

std::vector<double> WholeMultiples(std::span<const double> x, std::span<const double> size, double *scaleOut) {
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
    if (all) {
      if (scaleOut != nullptr) *scaleOut = scale;
      return whole;
    }
  }
  return {};
}

namespace {

// What SubsetSums over these scores takes (see CountingWork).
CountingWork SubsetWork(std::span<const double> scores, int64_t m, int64_t from) {
  const auto n = static_cast<int64_t>(scores.size());
  std::vector<double> spread(scores.begin(), scores.end());
  const double least = *std::min_element(spread.begin(), spread.end());
  for (double &v : spread) v -= least;
  std::vector<double> largest(spread);
  std::partial_sort(largest.begin(), largest.begin() + m, largest.end(), std::greater<>());
  // Row k holds the sums of k items: up to the sum of the k largest.
  double table = 1, most = 0;
  for (int64_t k = 1; k <= m; ++k) table += (most += largest[static_cast<std::size_t>(k - 1)]) + 1;
  CountingWork work{static_cast<double>(n) * table, table};
  // A bound past the limit is worth sharpening: SubsetSums' own loop
  // lengths, walked on the rows' reaches alone (items x rows steps, when
  // that walk is cheap beside the counting it may admit).
  if (work.additions <= static_cast<double>(kMaxCountingCells) ||
      static_cast<double>(n) * static_cast<double>(m) > static_cast<double>(kMaxCountingCells) / 64)
    return work;
  std::sort(spread.begin(), spread.end());  // the order SubsetSums takes them in
  std::vector<double> reach(static_cast<std::size_t>(m + 1), -1);
  reach[0] = 0;
  double additions = 0;
  WalkRuns(
      std::span<const double>(spread), m, from, reach,
      [&](int64_t k, double, int64_t t) {
        for (int64_t c = 1; c <= std::min(t, k); ++c) additions += std::max(0.0, reach[static_cast<std::size_t>(k - c)] + 1);
      },
      [](int64_t) {});
  work.additions = additions;
  return work;
}

// How many subsets of k of the scores (k <= m) give each sum: row k from
// start[k], the sums least * k + 0, 1, ... up to the sum of the k largest.
// Rows from `from` on are complete (see WalkRuns). Counts times 2^exponent.
struct SubsetTable {
  std::vector<double> counts;
  std::vector<std::size_t> start;  // m + 2 entries
  int64_t least = 0;
  int exponent = 0;
  const double *Row(int64_t k) const { return counts.data() + start[static_cast<std::size_t>(k)]; }
  int64_t Width(int64_t k) const {
    return static_cast<int64_t>(start[static_cast<std::size_t>(k + 1)] - start[static_cast<std::size_t>(k)]);
  }
};

SubsetTable SubsetSums(std::span<const int64_t> scores, int64_t m, int64_t from, const Progress *progress) {
  const std::size_t n = scores.size();
  SubsetTable out;
  out.least = *std::min_element(scores.begin(), scores.end());
  std::vector<int64_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = scores[i] - out.least;
  std::vector<int64_t> largest(b);
  std::partial_sort(largest.begin(), largest.begin() + m, largest.end(), std::greater<>());
  // Row k holds the sums 0 .. the sum of the k largest scores, which no
  // choice of k items passes.
  std::vector<std::size_t> &start = out.start;
  start.assign(static_cast<std::size_t>(m + 2), 0);
  int64_t most = 0;
  for (int64_t k = 0; k <= m; ++k) {
    if (k > 0) most += largest[static_cast<std::size_t>(k - 1)];
    start[static_cast<std::size_t>(k + 1)] = start[static_cast<std::size_t>(k)] + static_cast<std::size_t>(most + 1);
  }

  // Row k of table: how many choices of k of the items so far give each sum.
  std::sort(b.begin(), b.end());
  std::vector<double> &table = out.counts;
  table.assign(start.back(), 0.0);
  std::vector<int64_t> reach(static_cast<std::size_t>(m + 1), -1);
  table[0] = 1;
  reach[0] = 0;
  Rescaler rescaler;
  std::vector<double> choose(kTieRun + 1);
  int64_t chosen = 0;  // the run length choose holds C(chosen, c) for
  WalkRuns(
      std::span<const int64_t>(b), m, from, reach,
      [&](int64_t k, int64_t x, int64_t t) {
        if (t != chosen) {
          rescaler.Grow(table, out.exponent, static_cast<int>(t));  // no count grows past 2^t times the largest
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
  return out;
}

}  // namespace

CountingWork GroupSumWork(std::span<const double> scores, int64_t n1) {
  const auto n = static_cast<int64_t>(scores.size());
  const int64_t m = std::min(n1, n - n1);
  return SubsetWork(scores, m, m);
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
  const auto items = static_cast<int64_t>(n);
  const int64_t m = std::min(n1, items - n1);
  const SubsetTable table = SubsetSums(scores, m, m, progress);
  int64_t total = 0, observed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int64_t b = scores[i] - table.least;
    total += b;
    if (static_cast<int64_t>(i) < n1) observed += b;
  }
  const std::vector<double> last(table.Row(m), table.Row(m) + table.Width(m));
  // Group 1's sum is j, or (counting group 2) total - j; its centre total n1 / n.
  SumTails tails = m == n1 ? Tails(last, 0, 1, observed, Int128{total} * n1, items)
                           : Tails(last, total, -1, observed, Int128{total} * n1, items);
  tails.exponent = table.exponent;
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

namespace {

// The largest drop in [lo, hi] whose threshold is at most d (lo - 1: none),
// and the least whose threshold is at least d (hi + 1: none). Thresholds
// rise with the drop, close to drop / (moved * units): a guess from that,
// then steps to where the formed thresholds cross d.
int64_t MaxDrop(const ShiftForm &form, double d, int64_t moved, int64_t lo, int64_t hi) {
  const double guess = std::floor(d * static_cast<double>(moved) * form.units);
  auto drop = static_cast<int64_t>(std::clamp(guess, static_cast<double>(lo - 1), static_cast<double>(hi)));
  while (drop < hi && form.threshold(drop + 1, moved) <= d) ++drop;
  while (drop >= lo && form.threshold(drop, moved) > d) --drop;
  return drop;
}

int64_t MinDrop(const ShiftForm &form, double d, int64_t moved, int64_t lo, int64_t hi) {
  const double guess = std::ceil(d * static_cast<double>(moved) * form.units);
  auto drop = static_cast<int64_t>(std::clamp(guess, static_cast<double>(lo), static_cast<double>(hi + 1)));
  while (drop > lo && form.threshold(drop - 1, moved) >= d) --drop;
  while (drop <= hi && form.threshold(drop, moved) < d) ++drop;
  return drop;
}

// The least double d with atMost(d) >= needed, and the largest with
// atLeast(d) >= needed. The counts change only where some threshold lies,
// so either answer is a threshold as ShiftForm forms it. atMost(largest
// double) >= needed, and atLeast(-largest double) >= needed.
template <class Count>
double LeastReaching(Count atMost, double needed) {
  constexpr double kMost = std::numeric_limits<double>::max();
  return Bisect(-kMost, kMost, false, [&](double d) { return atMost(d) >= needed; });
}

template <class Count>
double MostReaching(Count atLeast, double needed) {
  constexpr double kMost = std::numeric_limits<double>::max();
  return Bisect(-kMost, kMost, true, [&](double d) { return atLeast(d) >= needed; });
}

// Counts brought to at most 2 (the largest at least 1), so that products of
// two tables' counts stay in range.
void Normalise(SubsetTable &t) {
  const double most = *std::max_element(t.counts.begin(), t.counts.end());
  const int e = std::ilogb(most);
  for (double &c : t.counts) c = std::ldexp(c, -e);
  t.exponent += e;
}

double RowTotal(const SubsetTable &t, int64_t k) {
  CompensatedSum sum;
  for (int64_t j = 0; j < t.Width(k); ++j) sum.Add(t.Row(k)[j]);
  return sum.Value();
}

// Each row's counts summed from its start (up) or from its end (down):
// cumulative[start[k] + j] counts row k's sums at most j, or at least j.
void Cumulate(const SubsetTable &t, int64_t rows, bool up, std::vector<double> &cumulative) {
  cumulative.resize(t.counts.size());
  for (int64_t k = 0; k <= rows; ++k) {
    const int64_t w = t.Width(k);
    const double *row = t.Row(k);
    double *out = cumulative.data() + t.start[static_cast<std::size_t>(k)];
    CompensatedSum sum;
    for (int64_t i = 0; i < w; ++i) {
      const int64_t j = up ? i : w - 1 - i;
      sum.Add(row[j]);
      out[j] = sum.Value();
    }
  }
}

}  // namespace

CountingWork GroupShiftWork(std::span<const double> scores, int64_t n1) {
  const auto n = static_cast<int64_t>(scores.size());
  const CountingWork one = SubsetWork(scores.first(static_cast<std::size_t>(n1)), n1, 0);
  const CountingWork two = SubsetWork(scores.subspan(static_cast<std::size_t>(n1)), std::min(n1, n - n1), 0);
  // Group 2's table is summed cumulatively once for each end; each count
  // of the bisection (65 for each end) reads group 1's whole table.
  return {one.additions + two.additions + 2 * two.table + 130 * one.table, one.table + 2 * two.table};
}

CountingWork SignedShiftWork(std::span<const double> scores) {
  const auto n = static_cast<double>(scores.size());
  const CountingWork all = SubsetWork(scores, static_cast<int64_t>(scores.size()), 0);
  return {all.additions + 2 * all.table + 130 * (n + 1), 2 * all.table};
}

Interval GroupShiftInterval(std::span<const int64_t> scores, int64_t n1, const ShiftForm &form,
                            Alternative alternative, double level, const Progress *progress) {
  const auto n = static_cast<int64_t>(scores.size());
  const int64_t n2 = n - n1;
  // Splits that keep k of group 1 and take n1 - k of group 2: group 1's
  // sum is a sum of k of group 1's scores plus one of n1 - k of group 2's.
  SubsetTable one = SubsetSums(scores.first(static_cast<std::size_t>(n1)), n1, 0, progress);
  SubsetTable two = SubsetSums(scores.subspan(static_cast<std::size_t>(n1)), std::min(n1, n2), 0, progress);
  Normalise(one);
  Normalise(two);
  int64_t observed = 0;
  for (int64_t i = 0; i < n1; ++i) observed += scores[static_cast<std::size_t>(i)];
  const int64_t first = std::max<int64_t>(0, n1 - n2);  // the fewest of group 1 a split can keep
  std::vector<double> totals(static_cast<std::size_t>(std::min(n1, n2) + 1));
  for (std::size_t j = 0; j < totals.size(); ++j) totals[j] = RowTotal(two, static_cast<int64_t>(j));
  // For the splits keeping k: the drop of group 1's sum below the observed
  // one is observed - offset(k) - (the two tables' sums), from lo to hi.
  const auto offset = [&](int64_t k) { return k * one.least + (n1 - k) * two.least; };
  const auto span = [&](int64_t k) { return one.Width(k) - 1 + two.Width(n1 - k) - 1; };
  std::vector<double> cumulative;
  // Splits whose group-1 sum, in the tables' units, is at least (up =
  // false) or at most (up = true) bound, keeping k: row k of group 1
  // against group 2's cumulative row n1 - k.
  const auto beyond = [&](int64_t k, int64_t bound, bool up) {
    const int64_t j = n1 - k, w = two.Width(j);
    const double all = totals[static_cast<std::size_t>(j)];
    // The cumulative row is read only strictly inside it: counting every
    // threshold (bound at an end) comes before any row is cumulated.
    const double *row = one.Row(k);
    const auto cum = [&](int64_t x) { return cumulative[static_cast<std::size_t>(two.start[static_cast<std::size_t>(j)] + x)]; };
    CompensatedSum sum;
    for (int64_t a = 0; a < one.Width(k); ++a) {
      if (row[a] == 0) continue;
      const int64_t x = bound - a;
      const double c = up ? (x < 0 ? 0 : x >= w - 1 ? all : cum(x)) : (x <= 0 ? all : x >= w ? 0 : cum(x));
      sum.Add(row[a] * c);
    }
    return sum.Value();
  };
  // Thresholds at most d (splits whose drop is at most MaxDrop), or at
  // least d (at least MinDrop).
  const auto thresholds = [&](double d, bool most) {
    CompensatedSum sum;
    for (int64_t k = first; k < n1; ++k) {
      const int64_t hi = observed - offset(k), lo = hi - span(k);
      const int64_t drop = most ? MaxDrop(form, d, n1 - k, lo, hi) : MinDrop(form, d, n1 - k, lo, hi);
      sum.Add(beyond(k, hi - drop, !most));
    }
    return sum.Value();
  };
  const auto atMost = [&](double d) { return thresholds(d, true); };
  const auto atLeast = [&](double d) { return thresholds(d, false); };
  const double count = atMost(std::numeric_limits<double>::max());  // every split but the observed one
  const double always = one.Row(n1)[one.Width(n1) - 1] * totals[0];
  const ScaledShiftRule rule{alternative, level, 0, count + always, one.exponent + two.exponent};
  return ShiftInterval(
      rule, always, count,
      [&](double needed) {
        Cumulate(two, std::min(n1, n2), false, cumulative);
        return LeastReaching(atMost, needed);
      },
      [&](double needed) {
        Cumulate(two, std::min(n1, n2), true, cumulative);
        return MostReaching(atLeast, needed);
      });
}

Interval SignedShiftInterval(std::span<const int64_t> scores, const ShiftForm &form, Alternative alternative,
                             double level, const Progress *progress) {
  const auto n = static_cast<int64_t>(scores.size());
  // Patterns flipping f signs, by the sum of the scores flipped.
  SubsetTable table = SubsetSums(scores, n, 0, progress);
  Normalise(table);
  std::vector<double> totals(static_cast<std::size_t>(n + 1));
  for (int64_t f = 0; f <= n; ++f) totals[static_cast<std::size_t>(f)] = RowTotal(table, f);
  std::vector<double> cumulative;
  // Patterns flipping f whose sum, less f * least, is at most (up) or at
  // least x.
  const auto beyond = [&](int64_t f, int64_t x, bool up) {
    const int64_t w = table.Width(f);
    const double all = totals[static_cast<std::size_t>(f)];
    const auto cum = [&](int64_t at) { return cumulative[static_cast<std::size_t>(table.start[static_cast<std::size_t>(f)] + at)]; };
    return up ? (x < 0 ? 0 : x >= w - 1 ? all : cum(x)) : (x <= 0 ? all : x >= w ? 0 : cum(x));
  };
  const auto thresholds = [&](double d, bool most) {
    CompensatedSum sum;
    for (int64_t f = 1; f <= n; ++f) {
      const int64_t lo = f * table.least, hi = lo + table.Width(f) - 1;
      const int64_t drop = most ? MaxDrop(form, d, f, lo, hi) : MinDrop(form, d, f, lo, hi);
      sum.Add(beyond(f, drop - lo, most));
    }
    return sum.Value();
  };
  const auto atMost = [&](double d) { return thresholds(d, true); };
  const auto atLeast = [&](double d) { return thresholds(d, false); };
  const double count = atMost(std::numeric_limits<double>::max());  // every pattern but flipping none
  const double always = totals[0];
  const ScaledShiftRule rule{alternative, level, 0, count + always, table.exponent};
  return ShiftInterval(
      rule, always, count,
      [&](double needed) {
        Cumulate(table, n, true, cumulative);
        return LeastReaching(atMost, needed);
      },
      [&](double needed) {
        Cumulate(table, n, false, cumulative);
        return MostReaching(atLeast, needed);
      });
}

}  // namespace quibrel::engine::detail
