#include "Counting.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <numeric>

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
__extension__ using UInt128 = unsigned __int128;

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

// Group 1 is the first n1 scores: the least score, and the sums of all of
// them and of group 1's less it (the tails do not move with a common shift).
struct GroupSums {
  int64_t least = 0, total = 0, observed = 0;
};
GroupSums SumsOf(std::span<const int64_t> scores, int64_t n1) {
  GroupSums out;
  out.least = *std::min_element(scores.begin(), scores.end());
  for (std::size_t i = 0; i < scores.size(); ++i) {
    const int64_t b = scores[i] - out.least;
    out.total += b;
    if (static_cast<int64_t>(i) < n1) out.observed += b;
  }
  return out;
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
        for (int64_t c = 1; c <= std::min(t, k); ++c)
          additions += std::max(0.0, reach[static_cast<std::size_t>(k - c)] + 1);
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
            choose[static_cast<std::size_t>(c)] = choose[static_cast<std::size_t>(c - 1)] *
                                                  static_cast<double>(t - c + 1) / static_cast<double>(c);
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

// Few distinct scores. A split's sum depends only on how many copies of
// each distinct score (level) group 1 takes, c_1 .. c_L summing to n1, and
// C(t_1, c_1) ... C(t_L, c_L) splits take them. The vectors are walked
// level by level, except for two levels p and q (scores v_p < v_q; see
// LevelPlan for which): with r items left for them the sum falls by v_q - v_p for
// each one p takes, so every tail is a prefix or a suffix of row r of the
// table of C(t_p, c) C(t_q, r - c) over c. A node all of whose completions
// lie on one side of a threshold takes their count at once (a row of
// totals over the levels left), bounded by the r least and r largest
// scores left. The work then grows with the product of the other levels'
// copies, not with the sums' spread, which is what wide scores with heavy
// ties (mid-ranks of a few categories) need.
//
// Weights. Where all C(n, n1) splits stay below 2^53 the weights are the
// binomials themselves, whole and exact. Beyond, each level's row is
// C(t, c) rho^c K_t, rho = n1 / n2 (one rounding, the same for every row),
// formed from the row's most likely entry outward, three roundings a step:
// every complete vector then carries the same factor rho^n1 times the
// product of the K_t, which the tails and the total share, and the rows
// stay near the binomial probabilities, within the double range. An entry
// is within 3|c - mode| units of 2^-53 of its exact value, a weight within
// 3n + L, a tail or total within about 4n + L (a table row's sums and a
// node's own sum, of positive terms, add at most t_p and the level's copies).
constexpr std::size_t kMostLevels = 64;

// Scores as levels: ascending distinct values and their copies.
struct Levels {
  std::vector<int64_t> value, copies;
};
template <class T>
Levels LevelsOf(std::span<const T> scores) {
  std::vector<T> sorted(scores.begin(), scores.end());
  std::sort(sorted.begin(), sorted.end());
  Levels out;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i == 0 || sorted[i] != sorted[i - 1]) {
      // Doubles may be spread past 64 bits: held at 2^62, which LevelWork refuses.
      const T spread = sorted[i] - sorted[0];
      out.value.push_back(static_cast<double>(spread) < 0x1p62 ? static_cast<int64_t>(spread) : int64_t{1} << 62);
      out.copies.push_back(0);
    }
    ++out.copies.back();
  }
  return out;
}

// The walk's shape: order[0 .. outer) the levels walked, then p and q
// (v_p < v_q); at depth d (d walked levels fixed) r items are left for
// order[d ..], which hold after[d], and r lies in [low[d], high[d]]. Under a
// node of the last walked level o, taking c of o moves the sum the pair
// starts from by v_o - v_q, that is by slope = (v_o - v_q) / (v_q - v_p) of
// p's copies: only the c whose threshold falls inside p's range are looked
// up one by one, about window of them; the rest are none or all of their
// completions, read from running sums over c. The triple (p, q, o) is the
// one with the least leaves to look up; the other levels are walked
// fewest copies first (fewer nodes above the leaves).
struct LevelPlan {
  std::vector<std::size_t> order;
  std::size_t outer = 0;
  std::vector<int64_t> after, low, high;
  double window = 1;
  double above = 0, last = 0;  // nodes below the root and above the leaves; at the last walked level
  int64_t Width(std::size_t d) const { return high[d] - low[d] + 1; }
};

// Columns looked up one by one under a node of o (see LevelPlan), and the
// two searches for where they start and end.
constexpr double kSearchSteps = 16;
double LeafWindow(const Levels &levels, std::size_t p, std::size_t q, std::size_t o) {
  const double slope = std::fabs(static_cast<double>(levels.value[o] - levels.value[q])) /
                       static_cast<double>(levels.value[q] - levels.value[p]),
               columns = static_cast<double>(levels.copies[o] + 1);
  return std::min(columns, static_cast<double>(levels.copies[p] + 1) / slope + 1);
}

LevelPlan PlanLevels(const Levels &levels, int64_t n1) {
  const std::size_t count = levels.copies.size();
  LevelPlan plan;
  plan.outer = count - 2;
  std::size_t bestP = 0, bestQ = 1, bestO = count;
  if (count > 2) {
    double product = 1, best = std::numeric_limits<double>::infinity();
    for (int64_t t : levels.copies) product *= static_cast<double>(t + 1);
    for (std::size_t p = 0; p < count; ++p)
      for (std::size_t q = p + 1; q < count; ++q)
        for (std::size_t o = 0; o < count; ++o) {
          if (o == p || o == q) continue;
          const double window = LeafWindow(levels, p, q, o),
                       cost = product / static_cast<double>(levels.copies[p] + 1) /
                              static_cast<double>(levels.copies[q] + 1) / static_cast<double>(levels.copies[o] + 1) *
                              (window + kSearchSteps);
          if (cost < best) best = cost, bestP = p, bestQ = q, bestO = o, plan.window = window;
        }
  }
  for (std::size_t j = 0; j < count; ++j)
    if (j != bestP && j != bestQ && j != bestO) plan.order.push_back(j);
  std::stable_sort(plan.order.begin(), plan.order.end(),
                   [&](std::size_t a, std::size_t b) { return levels.copies[a] < levels.copies[b]; });
  if (bestO < count) plan.order.push_back(bestO);
  plan.order.push_back(bestP);
  plan.order.push_back(bestQ);
  plan.after.assign(count + 1, 0);
  for (std::size_t d = count; d-- > 0;) plan.after[d] = plan.after[d + 1] + levels.copies[plan.order[d]];
  const int64_t n = plan.after[0];
  for (std::size_t d = 0; d <= plan.outer; ++d) {
    plan.low.push_back(std::max<int64_t>(0, n1 - (n - plan.after[d])));
    plan.high.push_back(std::min(n1, plan.after[d]));
  }
  // Nodes at each depth down to the last walked level: how many prefixes
  // leave each r.
  std::vector<double> nodes{1};  // depth 0: r = n1
  for (std::size_t d = 0; d + 1 < plan.outer; ++d) {
    const int64_t t = levels.copies[plan.order[d]];
    std::vector<double> from(nodes.size() + 1, 0.0);  // prefix sums of nodes over r
    for (std::size_t i = 0; i < nodes.size(); ++i) from[i + 1] = from[i] + nodes[i];
    std::vector<double> next(static_cast<std::size_t>(plan.Width(d + 1)), 0.0);
    for (int64_t r = plan.low[d + 1]; r <= plan.high[d + 1]; ++r) {
      // r = r_d - c, c in [0, t]: r_d in [r, r + t] within depth d's range.
      const int64_t a = std::max(r, plan.low[d]) - plan.low[d], b = std::min(r + t, plan.high[d]) - plan.low[d];
      double &here = next[static_cast<std::size_t>(r - plan.low[d + 1])];
      if (a <= b) here = from[static_cast<std::size_t>(b + 1)] - from[static_cast<std::size_t>(a)];
      plan.above += here;
    }
    nodes = std::move(next);
  }
  plan.last = std::accumulate(nodes.begin(), nodes.end(), 0.0);
  return plan;
}

// What LevelTails takes: a few steps a node above the last walked level,
// under each of its nodes the window's lookups and the searches, for each
// of up to four tails (nodes counted over every feasible vector, as if none
// were cut short), and the tables' cells; none at all where sums of the
// scores could pass 2^62 (they are counted in 64 bits) or the levels are too
// many.
CountingWork LevelWork(const Levels &levels, int64_t n1) {
  constexpr double kNone = std::numeric_limits<double>::infinity();
  const std::size_t count = levels.copies.size();
  const auto n = static_cast<double>(std::accumulate(levels.copies.begin(), levels.copies.end(), int64_t{0}));
  if (count < 2 || count > kMostLevels || n1 <= 0 || static_cast<double>(n1) >= n ||
      static_cast<double>(levels.value.back()) * n >= 0x1p62)
    return {kNone, kNone};
  const LevelPlan plan = PlanLevels(levels, n1);
  const auto tp = static_cast<double>(levels.copies[plan.order[plan.outer]]);
  double cells = 2 * static_cast<double>(plan.Width(plan.outer)) * (tp + 2), conv = cells;
  // Rows of totals (convolved), bounds on the sums left, the last walked
  // level's running sums.
  for (std::size_t d = 1; d <= plan.outer; ++d) {
    const auto width = static_cast<double>(plan.Width(d)), t = static_cast<double>(levels.copies[plan.order[d]] + 1);
    cells += 3 * width;
    conv += width * t;
  }
  if (plan.outer > 0) {
    const double sums = 2 * static_cast<double>(plan.Width(plan.outer - 1)) *
                        static_cast<double>(levels.copies[plan.order[plan.outer - 1]] + 1);
    cells += sums;
    conv += sums;
  }
  return {4 * plan.above + 4 * plan.last * (plan.window + kSearchSteps) + conv, cells};
}

// Row of weights for t copies (see above): C(t, c) exactly where whole
// (below 2^64; a row of a split count below 2^53 uses no entry above it),
// or tilted by rho.
std::vector<double> LevelRow(int64_t t, bool whole, double rho, double p) {
  std::vector<double> row(static_cast<std::size_t>(t + 1), 0.0);
  if (whole) {
    UInt128 c = 1;
    for (int64_t k = 0; k <= t / 2; ++k) {
      if (k > 0 && c <= ~uint64_t{0}) c = c * static_cast<uint64_t>(t - k + 1) / static_cast<uint64_t>(k);
      row[static_cast<std::size_t>(k)] = row[static_cast<std::size_t>(t - k)] = static_cast<double>(c);
    }
    return row;
  }
  const int64_t mode = std::clamp(static_cast<int64_t>(std::floor(static_cast<double>(t + 1) * p)), int64_t{0}, t);
  const auto tl = static_cast<long double>(t), ml = static_cast<long double>(mode);
  row[static_cast<std::size_t>(mode)] = static_cast<double>(
      std::exp(std::lgamma(tl + 1) - std::lgamma(ml + 1) - std::lgamma(tl - ml + 1) +
               ml * std::log(static_cast<long double>(p)) + (tl - ml) * std::log1p(-static_cast<long double>(p))));
  double *at = row.data();
  for (int64_t c = mode; c < t; ++c) at[c + 1] = at[c] * static_cast<double>(t - c) * rho / static_cast<double>(c + 1);
  for (int64_t c = mode; c > 0; --c)
    at[c - 1] = at[c] * static_cast<double>(c) / (static_cast<double>(t - c + 1) * rho);
  return row;
}

// floor(a / b) for b > 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && a < 0); }

// The tails: S >= x (up) or S <= x (down) for four thresholds x, group 1's
// sum S in levels' values.
class LevelCounter {
 public:
  enum Tail { kGreater, kLess, kHigh, kLow, kTails };

  LevelCounter(const Levels &levels, int64_t n1, const std::array<int64_t, kTails> &x, unsigned tails, bool whole,
               const Progress *progress)
      : v_(levels.value), t_(levels.copies), plan_(PlanLevels(levels, n1)), x_(x), tails_(tails), progress_(progress) {
    const auto n = static_cast<double>(plan_.after[0]);
    const double p = static_cast<double>(n1) / n, rho = static_cast<double>(n1) / (n - static_cast<double>(n1));
    for (std::size_t j = 0; j < t_.size(); ++j) rows_.push_back(LevelRow(t_[j], whole, rho, p));
    const std::size_t outer = plan_.outer, lp = plan_.order[outer], lq = plan_.order[outer + 1];
    tp_ = t_[lp];
    width_ = tp_ + 2;
    delta_ = v_[lq] - v_[lp];
    vq_ = v_[lq];
    // Row r: pre[k + 1] = sum over c <= k, suf[k] = sum over c >= k, of
    // C(t_p, c) C(t_q, r - c).
    const int64_t rows = plan_.Width(outer);
    pre_.assign(static_cast<std::size_t>(rows * width_), 0.0);
    suf_.assign(static_cast<std::size_t>(rows * width_), 0.0);
    const std::vector<double> &bp = rows_[lp], &bq = rows_[lq];
    for (int64_t i = 0; i < rows; ++i) {
      const int64_t r = plan_.low[outer] + i;
      double *pre = pre_.data() + i * width_, *suf = suf_.data() + i * width_;
      const auto term = [&](int64_t c) {
        return c <= r && r - c <= t_[lq] ? bp[static_cast<std::size_t>(c)] * bq[static_cast<std::size_t>(r - c)] : 0.0;
      };
      for (int64_t c = 0; c <= tp_; ++c) pre[c + 1] = pre[c] + term(c);
      for (int64_t c = tp_; c >= 0; --c) suf[c] = suf[c + 1] + term(c);
    }
    // Totals over the levels left, depth outer up to 1 (and 0 at n1 alone).
    totals_.resize(outer + 1);
    for (int64_t i = 0; i < rows; ++i) totals_[outer].push_back(pre_[static_cast<std::size_t>(i * width_ + tp_ + 1)]);
    for (std::size_t d = outer; d-- > 0;) {
      const int64_t lo = d == 0 ? n1 : plan_.low[d], hi = d == 0 ? n1 : plan_.high[d];
      for (int64_t r = lo; r <= hi; ++r) totals_[d].push_back(Convolved(d, r));
    }
    // Under the last walked level o, for each r its nodes may leave: running
    // sums over c of C(t_o, c) times the pair's total for r - c, from below
    // (qpre_[c + 1]: c' <= c) and from above (qsuf_[c]: c' >= c).
    if (outer > 0) {
      const std::size_t o = plan_.order[outer - 1];
      qwidth_ = t_[o] + 2;
      const int64_t nodes = plan_.Width(outer - 1);
      qpre_.assign(static_cast<std::size_t>(nodes * qwidth_), 0.0);
      qsuf_.assign(static_cast<std::size_t>(nodes * qwidth_), 0.0);
      for (int64_t i = 0; i < nodes; ++i) {
        const int64_t r = plan_.low[outer - 1] + i;
        double *pre = qpre_.data() + i * qwidth_, *suf = qsuf_.data() + i * qwidth_;
        const auto term = [&](int64_t c) {
          const int64_t left = r - c;
          return left >= plan_.low[outer] && left <= plan_.high[outer]
                     ? rows_[o][static_cast<std::size_t>(c)] * Total(outer, left)
                     : 0.0;
        };
        for (int64_t c = 0; c <= t_[o]; ++c) pre[c + 1] = pre[c] + term(c);
        for (int64_t c = t_[o]; c >= 0; --c) suf[c] = suf[c + 1] + term(c);
      }
    }
    // Bounds on the sums of r items of the levels left, depths 1 .. outer - 1.
    least_.resize(outer), most_.resize(outer);
    for (std::size_t d = 1; d < outer; ++d) {
      std::vector<std::size_t> left(plan_.order.begin() + static_cast<std::ptrdiff_t>(d), plan_.order.end());
      std::sort(left.begin(), left.end());  // levels ascend with their values
      least_[d] = Extremes(left, d);
      std::reverse(left.begin(), left.end());
      most_[d] = Extremes(left, d);
    }
  }

  // Each requested tail's count, and the total.
  std::array<double, kTails + 1> Count() {
    if (tails_ != 0) Visit(0, 0, plan_.high[0], 1.0, tails_);
    std::array<double, kTails + 1> out{};
    for (int i = 0; i < kTails; ++i) out[static_cast<std::size_t>(i)] = sums_[static_cast<std::size_t>(i)].Value();
    out[kTails] = totals_[0][0];
    return out;
  }

 private:
  // totals_[d][r]: the weight of every completion of r items from order[d ..].
  double Convolved(std::size_t d, int64_t r) const {
    const std::vector<double> &row = rows_[plan_.order[d]];
    double sum = 0;
    const int64_t t = t_[plan_.order[d]];
    for (int64_t c = std::max<int64_t>(0, r - plan_.high[d + 1]); c <= std::min(t, r - plan_.low[d + 1]); ++c)
      sum += row[static_cast<std::size_t>(c)] * Total(d + 1, r - c);
    return sum;
  }
  double Total(std::size_t d, int64_t r) const { return totals_[d][static_cast<std::size_t>(r - plan_.low[d])]; }

  // The sums of the r first items of these levels in turn, r over depth d's range.
  std::vector<int64_t> Extremes(const std::vector<std::size_t> &levels, std::size_t d) const {
    std::vector<int64_t> out;
    int64_t sum = 0, r = 0;
    for (std::size_t j : levels)
      for (int64_t c = 0; c < t_[j] && r <= plan_.high[d]; ++c, ++r) {
        if (r >= plan_.low[d]) out.push_back(sum);
        sum += v_[j];
      }
    if (r <= plan_.high[d]) out.push_back(sum);
    return out;
  }

  static bool Up(int tail) { return tail == kGreater || tail == kHigh; }

  // A node at depth d: its sum so far, r items left, its weight, the tails
  // still undecided below it.
  void Visit(std::size_t d, int64_t base, int64_t r, double w, unsigned open) {
    if (d == plan_.outer) {  // no level walked: the pair alone
      Leaves(base, r, w, 0, 0, 0, open);
      return;
    }
    const std::size_t level = plan_.order[d];
    const std::vector<double> &row = rows_[level];
    const int64_t v = v_[level], c0 = std::max<int64_t>(0, r - plan_.after[d + 1]), c1 = std::min(t_[level], r);
    if (d + 1 == plan_.outer) {
      Leaves(base, r, w, v, c0, c1, open);
      // Progress in items, as the count over sums reports it: the share of
      // the last walked level's nodes (all that might be visited) seen.
      if (++visited_ % 1024 == 0) {
        const auto items = static_cast<double>(plan_.after[0]);
        const double done = std::min(items - 1, std::floor(items * static_cast<double>(visited_) / plan_.last));
        Report(progress_, static_cast<std::size_t>(done), static_cast<std::size_t>(items));
      }
      return;
    }
    std::array<double, kTails> local{};
    for (int64_t c = c0; c <= c1; ++c) {
      const double weight = w * row[static_cast<std::size_t>(c)];
      if (weight == 0) continue;
      const int64_t sum = base + c * v, left = r - c, i = left - plan_.low[d + 1];
      const int64_t least = sum + least_[d + 1][static_cast<std::size_t>(i)],
                    most = sum + most_[d + 1][static_cast<std::size_t>(i)];
      unsigned undecided = 0;
      for (int tail = 0; tail < kTails; ++tail) {
        if (!(open >> tail & 1)) continue;
        const int64_t x = x_[static_cast<std::size_t>(tail)];
        const bool all = Up(tail) ? least >= x : most <= x, none = Up(tail) ? most < x : least > x;
        if (all) local[static_cast<std::size_t>(tail)] += weight * Total(d + 1, left);
        else if (!none) undecided |= 1u << tail;
      }
      if (undecided != 0) Visit(d + 1, sum, left, weight, undecided);
    }
    for (int tail = 0; tail < kTails; ++tail)
      sums_[static_cast<std::size_t>(tail)].Add(local[static_cast<std::size_t>(tail)]);
  }

  // The leaves under a node of the last walked level (v its value, c0 ..
  // c1 the copies it may take; none walked: v = 0, c = 0): for c, the pair
  // takes r - c items, and the sum A - k delta with k of them from p,
  // A = base + c v + (r - c) v_q. S >= x takes k <= floor((A - x) / delta),
  // S <= x takes k >= ceil((A - x) / delta); the quotients move by a fixed
  // step with c, kept as quotient and remainder.
  void Leaves(int64_t base, int64_t r, double w, int64_t v, int64_t c0, int64_t c1, unsigned open) {
    const int64_t n = c1 - c0 + 1;
    if (n <= 0) return;
    const std::size_t outer = plan_.outer;
    static constexpr double kOne = 1;  // no level walked: the node's own weight
    const double *row = outer > 0 ? rows_[plan_.order[outer - 1]].data() + c0 : &kOne;
    const int64_t step = v - vq_, first = (r - c0 - plan_.low[outer]) * width_, span = tp_ * delta_;
    for (int tail = 0; tail < kTails; ++tail) {
      if (!(open >> tail & 1)) continue;
      const bool up = Up(tail);
      const int64_t a = base + c0 * v + (r - c0) * vq_ - x_[static_cast<std::size_t>(tail)];
      // Column i's threshold sits at y = a + i step: p's copies below it
      // are k <= y / delta (up) or k >= y / delta (down). It takes none of
      // its completions (0), some (1) or all (2); that rises with i or falls.
      const auto kind = [&](int64_t i) {
        const int64_t y = a + i * step;
        return up ? (y < 0 ? 0 : y >= span ? 2 : 1) : (y <= 0 ? 2 : y > span ? 0 : 1);
      };
      int64_t lower = 0, upper = n;  // the columns looked up one by one
      double all = 0;
      if (outer > 0) {
        const bool rising = up == (step >= 0);
        const auto level = [&](int64_t i) { return rising ? kind(i) : 2 - kind(i); };  // rises with i
        const auto firstAt = [&](int least) {
          int64_t lo = 0, hi = n;
          while (lo < hi) {
            const int64_t mid = lo + (hi - lo) / 2;
            if (level(mid) >= least) hi = mid;
            else lo = mid + 1;
          }
          return lo;
        };
        lower = firstAt(1), upper = firstAt(2);
        const double *sums = (rising ? qsuf_.data() : qpre_.data()) + (r - plan_.low[outer - 1]) * qwidth_;
        // rising: columns upper .. n - 1 take all; falling: columns 0 .. lower - 1.
        all = rising ? (upper < n ? w * sums[c0 + upper] : 0.0) : (lower > 0 ? w * sums[c0 + lower] : 0.0);
      }
      double some = 0;
      if (lower < upper) {
        const double *table = (up ? pre_.data() : suf_.data()) + first - lower * width_;
        some = up ? LeafSum<true>(table, row + lower, w, upper - lower, a + lower * step, step)
                  : LeafSum<false>(table, row + lower, w, upper - lower, a + lower * step, step);
      }
      sums_[static_cast<std::size_t>(tail)].Add(some + all);
    }
  }

  // One tail over n leaves: w row[i] times the table's entry in the row i
  // below `table` at floor (up) or ceil (down) of (a + i step) / delta.
  // Four lanes, each every fourth leaf, so that neither the quotients' steps
  // nor the sums wait on one another.
  template <bool kUp>
  double LeafSum(const double *table, const double *row, double w, int64_t n, int64_t a, int64_t step) const {
    constexpr int kLanes = 4;
    const int64_t stride = kLanes * step, stepQ = FloorDiv(stride, delta_), stepR = stride - stepQ * delta_;
    std::array<int64_t, kLanes> k{}, m{};
    std::array<double, kLanes> sum{};
    for (int j = 0; j < kLanes; ++j) {
      const int64_t at = a + j * step;
      k[j] = FloorDiv(at, delta_), m[j] = at - k[j] * delta_;
    }
    const auto add = [&](int j, int64_t i) {
      const int64_t index = std::clamp<int64_t>(kUp ? k[j] + 1 : k[j] + (m[j] != 0), 0, tp_ + 1);
      sum[j] += w * row[i] * table[index - i * width_];
    };
    int64_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
      for (int j = 0; j < kLanes; ++j) {
        add(j, i + j);
        k[j] += stepQ, m[j] += stepR;
        const bool carry = m[j] >= delta_;
        k[j] += carry, m[j] -= carry ? delta_ : 0;
      }
    for (int j = 0; i + j < n; ++j) add(j, i + j);
    return (sum[0] + sum[1]) + (sum[2] + sum[3]);
  }

  std::vector<int64_t> v_, t_;
  LevelPlan plan_;
  std::array<int64_t, kTails> x_;
  unsigned tails_;
  const Progress *progress_;
  std::vector<std::vector<double>> rows_, totals_;
  std::vector<std::vector<int64_t>> least_, most_;
  std::vector<double> pre_, suf_, qpre_, qsuf_;
  int64_t tp_ = 0, width_ = 0, qwidth_ = 0, delta_ = 1, vq_ = 0;
  std::array<CompensatedSum, kTails> sums_{};
  int64_t visited_ = 0;
};

// Whether C(n, m) < 2^53.
bool FewSplits(int64_t n, int64_t m) {
  m = std::min(m, n - m);
  UInt128 c = 1;
  for (int64_t k = 1; k <= m; ++k)
    if ((c = c * static_cast<uint64_t>(n - m + k) / static_cast<uint64_t>(k)) >= (uint64_t{1} << 53)) return false;
  return true;
}

SumTails LevelTails(std::span<const int64_t> scores, int64_t n1, unsigned read, const Progress *progress) {
  const auto items = static_cast<int64_t>(scores.size());
  const GroupSums sums = SumsOf(scores, n1);  // in the levels' values: scores less the least
  const int64_t total = sums.total, observed = sums.observed;
  // As far from the centre total n1 / n as observed: S n - total n1 at
  // least far above zero (S >= high) or below (S <= low).
  const Int128 centre = Int128{total} * n1, gap = Int128{observed} * items - centre, far = gap < 0 ? -gap : gap;
  const auto bounded = [&](Int128 s) { return static_cast<int64_t>(std::clamp<Int128>(s, -1, Int128{total} + 1)); };
  const int64_t high = bounded((centre + far + items - 1) / items), low = bounded((centre - far) / items);
  using Counter = LevelCounter;
  unsigned tails = (read & kGreaterTail ? 1u << Counter::kGreater : 0) | (read & kLessTail ? 1u << Counter::kLess : 0);
  if (far != 0 && (read & kDistanceTail)) tails |= 1u << Counter::kHigh | 1u << Counter::kLow;
  const bool whole = FewSplits(items, n1);
  const auto c = Counter(LevelsOf(scores), n1, {observed, observed, high, low}, tails, whole, progress).Count();
  SumTails out{c[Counter::kGreater], c[Counter::kLess],
               far == 0 ? c[Counter::kTails] : c[Counter::kHigh] + c[Counter::kLow], c[Counter::kTails], 0};
  Report(progress, scores.size(), scores.size());
  if (whole) return out;
  // Tilted weights: bring the total to C(n, n1) as a double times 2^exponent.
  const auto ln = [](int64_t k) { return std::lgamma(static_cast<long double>(k) + 1); };
  const long double log2 = (ln(items) - ln(n1) - ln(items - n1)) / std::log(2.0L);
  out.exponent = static_cast<int>(std::floor(log2));
  const double scale = static_cast<double>(std::exp2(log2 - out.exponent)) / out.total;
  for (double *count : {&out.greater, &out.less, &out.distance}) *count *= scale;
  out.total = static_cast<double>(std::exp2(log2 - out.exponent));
  return out;
}

}  // namespace

CountingWork GroupSumWork(std::span<const double> scores, int64_t n1) {
  const auto n = static_cast<int64_t>(scores.size());
  const int64_t m = std::min(n1, n - n1);
  const CountingWork sums = SubsetWork(scores, m, m);
  CountingWork levels = LevelWork(LevelsOf(scores), n1);
  levels.byLevels = true;
  // The cheaper of the two that the limits allow (or, for the refusal, of the two).
  if (levels.Allowed() && (!sums.Allowed() || levels.additions < sums.additions)) return levels;
  if (sums.Allowed()) return sums;
  return levels.additions < sums.additions ? levels : sums;
}

CountingWork SignedSumWork(std::span<const double> scores) {
  double most = 0;
  for (double v : scores) most += std::fabs(v);
  return {static_cast<double>(scores.size()) * (most + 1), most + 1};
}

SumTails GroupSumTails(std::span<const int64_t> scores, int64_t n1, const CountingWork &work, unsigned tails,
                       const Progress *progress) {
  if (work.byLevels) return LevelTails(scores, n1, tails, progress);
  // Sums of the scores less the least (the tails do not move with a common
  // shift), over the smaller group: group 1's sum is the total less group 2's.
  const std::size_t n = scores.size();
  const auto items = static_cast<int64_t>(n);
  const int64_t m = std::min(n1, items - n1);
  const SubsetTable table = SubsetSums(scores, m, m, progress);
  const GroupSums sums = SumsOf(scores, n1);  // the same least as the table's
  const int64_t total = sums.total, observed = sums.observed;
  const std::vector<double> last(table.Row(m), table.Row(m) + table.Width(m));
  // Group 1's sum is j, or (counting group 2) total - j; its centre total n1 / n.
  SumTails out = m == n1 ? Tails(last, 0, 1, observed, Int128{total} * n1, items)
                         : Tails(last, total, -1, observed, Int128{total} * n1, items);
  out.exponent = table.exponent;
  return out;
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

Interval GroupShiftInterval(std::span<const int64_t> scores, int64_t n1, const ShiftForm &form, Alternative alternative,
                            double level, const Progress *progress) {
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
    const auto cum = [&](int64_t x) {
      return cumulative[static_cast<std::size_t>(two.start[static_cast<std::size_t>(j)] + x)];
    };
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
    const auto cum = [&](int64_t at) {
      return cumulative[static_cast<std::size_t>(table.start[static_cast<std::size_t>(f)] + at)];
    };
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
