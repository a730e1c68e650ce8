#include "Strata.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <vector>

#include "Asymptotic.h"
#include "Decimal.h"
#include "Driver.h"
#include "Engines.h"
#include "Enumeration.h"
#include "Frame.h"
#include "LargeEngine.h"
#include "Parallel.h"
#include "Prepared.h"
#include "Statistics.h"
#include "Tally.h"

namespace quibrel::engine {
namespace {

using detail::CompensatedSum;

__extension__ using Int128 = __int128;

// Each group's mean over its values present (missing ones were omitted).
void SetMeans(Result &r, Groups groups) {
  for (std::size_t j = 0; j < groups.size(); ++j) {
    std::vector<double> present;
    for (double v : groups[j])
      if (!std::isnan(v)) present.push_back(v);
    r.groups[j].mean = detail::Moments(present).mean;
  }
}

// A block's scores: its mid-ranks less their mean, or its values divided by
// unit (a power of two) and centred on the block's median (any constant a
// block: the statistics move by a constant), so that large offsets cost no
// precision.
std::vector<double> BlockScores(const std::vector<double> &values, bool ranks, double unit) {
  if (ranks) {
    std::vector<double> scores = detail::MidRanks(values);
    for (double &x : scores) x -= static_cast<double>(values.size() + 1) / 2;
    return scores;
  }
  std::vector<double> scores(values);
  for (double &x : scores) x /= unit;
  std::vector<double> copy(scores);
  const double centre = detail::Median(copy.data(), copy.data() + copy.size());
  for (double &x : scores) x -= centre;
  return scores;
}

// How a statistic scores a block's values: the values themselves (divided
// by unit), or mid-ranks in the block-ranks form asked.
struct Scoring {
  bool ranks = false;
  BlockRanks form = BlockRanks::kWithin;
  double unit = 1;
};

Scoring ScoringFor(const detail::StatisticDef &def, const Options &o) {
  if (def.scores == detail::Scores::kScored)
    throw OptionError(
        fmt::format("the {} statistic scores the pooled values of unblocked groups: blocks do not take "
                    "it",
                    def.name));
  Scoring s;
  s.ranks = def.scores != detail::Scores::kValues;
  if (o.blockRanks && !s.ranks)
    throw OptionError(
        fmt::format("the block-ranks option ({}) applies to rank statistics within blocks (ranksum, "
                    "kruskal); the {} statistic scores the values themselves",
                    Name(*o.blockRanks), def.name));
  s.form = o.blockRanks.value_or(BlockRanks::kWithin);
  return s;
}

// The options a test without blocks takes (one block, or the plain plan).
Options Unblocked(const Options &o) {
  Options plain = o;
  plain.blockRanks.reset();
  return plain;
}

// What a test within blocks reports its statistic as, one row a form: the
// standardised sum (two groups, lbl) or the quadratic form (k groups).
struct BlockedLabel {
  bool ranks;
  BlockRanks form;  // ranks only
  const char *standardised, *quadratic;
};
constexpr BlockedLabel kBlockedLabels[] = {
    {false, BlockRanks::kWithin, "sums within blocks, standardised", "sums within blocks, quadratic form"},
    {true, BlockRanks::kWithin, "within-block rank sums, standardised", "within-block rank sums, quadratic form"},
    {true, BlockRanks::kVanElteren, "van Elteren rank sums, standardised", "van Elteren rank sums, quadratic form"},
    {true, BlockRanks::kOverall, "overall rank sums within blocks, standardised",
     "overall rank sums within blocks, quadratic form"},
};
constexpr const char *kLinearLabel = "linear-by-linear within blocks, standardised";

const BlockedLabel &LabelOf(const Scoring &s) {
  for (const BlockedLabel &row : kBlockedLabels)
    if (row.ranks == s.ranks && (!s.ranks || row.form == s.form)) return row;
  throw std::logic_error("no label for this scoring");
}

// Every block's scores from its values: BlockScores, van Elteren's form
// dividing each block's by n_b + 1; the overall form ranks the blocks'
// values together (less the mean rank), each block keeping its own.
template <typename Block>
void ScoreBlocks(std::vector<Block> &blocks, const Scoring &s) {
  if (!s.ranks || s.form != BlockRanks::kOverall) {
    for (Block &b : blocks) {
      b.scores = BlockScores(b.values, s.ranks, s.unit);
      if (s.ranks && s.form == BlockRanks::kVanElteren)
        for (double &x : b.scores) x /= static_cast<double>(b.n() + 1);
    }
    return;
  }
  std::vector<double> pooled;
  for (const Block &b : blocks) pooled.insert(pooled.end(), b.values.begin(), b.values.end());
  const std::vector<double> ranks = detail::MidRanks(pooled);
  const double centre = static_cast<double>(pooled.size() + 1) / 2;
  auto at = ranks.begin();
  for (Block &b : blocks) {
    b.scores.assign(at, at + b.n());
    for (double &x : b.scores) x -= centre;
    at += b.n();
  }
}

// One block: its values (group 1's first, less mu), their scores.
struct Stratum {
  std::vector<double> values, scores;
  int64_t n1 = 0;
  int64_t n() const { return static_cast<int64_t>(values.size()); }
  bool Movable() const { return n1 > 0 && n1 < n(); }
};

int64_t Gcd(int64_t a, int64_t b) { return b == 0 ? a : Gcd(b, a % b); }

// The blocks' scores as whole numbers (WholeMultiples), or empty: mid-ranks
// doubled (whole halves, exactly), in van Elteren's form times L / (n_b + 1),
// L the least common multiple of the n_b + 1; values as counted exactly in
// int64.
std::vector<std::vector<int64_t>> WholeScores(const std::vector<Stratum> &blocks, const Scoring &scoring, double mu) {
  const bool ranks = scoring.ranks, weighted = ranks && scoring.form == BlockRanks::kVanElteren;
  constexpr const char *kTooFine =
      "exact within blocks: van Elteren's weights 1/(n_b + 1) over these block sizes share no common unit coarse "
      "enough to count the sum: use Monte Carlo resampling";
  std::vector<int64_t> multiple(blocks.size(), 1);
  if (weighted) {
    Int128 lcm = 1;
    for (const Stratum &b : blocks) {
      const int64_t d = b.n() + 1;
      lcm = lcm / Gcd(static_cast<int64_t>(lcm % d), d) * d;
      if (lcm > (Int128{1} << 40)) throw TestError(kTooFine);
    }
    for (std::size_t b = 0; b < blocks.size(); ++b) multiple[b] = static_cast<int64_t>(lcm / (blocks[b].n() + 1));
  }
  std::vector<double> x, size;
  for (const Stratum &b : blocks)
    for (std::size_t i = 0; i < b.values.size(); ++i) {
      // The weighted scores times n_b + 1 are the doubled ranks again, to rounding.
      x.push_back(!ranks     ? b.values[i]
                  : weighted ? std::round(2 * b.scores[i] * static_cast<double>(b.n() + 1))
                             : 2 * b.scores[i]);
      size.push_back(std::fabs(b.values[i]) + std::fabs(mu));
    }
  const std::vector<double> whole = ranks ? x : detail::WholeMultiples(x, size);
  if (whole.empty()) return {};
  std::vector<std::vector<int64_t>> out(blocks.size());
  std::size_t at = 0;
  for (std::size_t b = 0; b < blocks.size(); ++b)
    for (std::size_t i = 0; i < blocks[b].values.size(); ++i, ++at) {
      const double w = whole[at] * static_cast<double>(multiple[b]);
      if (!(std::fabs(w) < 0x1p52)) {
        if (weighted) throw TestError(kTooFine);
        return {};
      }
      out[b].push_back(static_cast<int64_t>(w));
    }
  return out;
}

// How many choices of n1 of the (non-negative) scores give each sum.
std::vector<double> SumCounts(const std::vector<int64_t> &scores, int64_t n1) {
  std::vector<int64_t> sorted(scores);
  std::sort(sorted.begin(), sorted.end(), std::greater<>());
  const int64_t most = std::accumulate(sorted.begin(), sorted.begin() + n1, int64_t{0});
  const auto width = static_cast<std::size_t>(most + 1);
  std::vector<double> table(static_cast<std::size_t>(n1 + 1) * width, 0.0);
  table[0] = 1;
  const auto n = static_cast<int64_t>(scores.size());
  for (int64_t i = 0; i < n; ++i) {
    const int64_t x = scores[static_cast<std::size_t>(i)];
    for (int64_t k = std::min(i + 1, n1); k >= 1; --k) {
      const double *src = table.data() + static_cast<std::size_t>(k - 1) * width;
      double *dst = table.data() + static_cast<std::size_t>(k) * width;
      for (int64_t t = most - x; t >= 0; --t) dst[t + x] += src[t];
    }
  }
  return {table.end() - static_cast<std::ptrdiff_t>(width), table.end()};
}

// The exact tails of T over every relabelling within blocks, T's
// distribution counted block by block and convolved. Counts are whole
// numbers, exact in doubles while the total stays below 2^53.
void CountBlocked(const std::vector<Stratum> &blocks, const Scoring &scoring, const Options &o, Result &r) {
  const auto whole = WholeScores(blocks, scoring, o.mu);
  if (whole.empty())
    throw TestError(
        fmt::format("exact within blocks: the values are not whole numbers of a unit down to 10^-{}, so "
                    "the sum cannot be counted: use Monte Carlo resampling",
                    detail::kMostDecimals));
  // Each block's scores from its least, so that sums start at 0; the work
  // and the splits, checked before any table is made.
  std::vector<std::vector<int64_t>> shifted(blocks.size());
  double additions = 0, width = 1, log2Total = 0;
  int64_t observed = 0;  // group 1's shifted sum
  Int128 lcm = 1;
  bool fine = true;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const int64_t least = *std::min_element(whole[b].begin(), whole[b].end());
    const int64_t n1 = blocks[b].n1, n = blocks[b].n();
    double most = 0, choices = 0;
    std::vector<int64_t> sorted;
    for (int64_t i = 0; i < n; ++i) {
      shifted[b].push_back(whole[b][static_cast<std::size_t>(i)] - least);
      if (i < n1) observed += shifted[b].back();
    }
    sorted = shifted[b];
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    for (int64_t i = 0; i < n1; ++i) most += static_cast<double>(sorted[static_cast<std::size_t>(i)]);
    choices = std::lgamma(static_cast<double>(n + 1)) - std::lgamma(static_cast<double>(n1 + 1)) -
              std::lgamma(static_cast<double>(n - n1 + 1));
    log2Total += choices / std::log(2.0);
    additions += static_cast<double>(n) * static_cast<double>(n1 + 1) * (most + 1) + width * (most + 1);
    width += most;
    if (blocks[b].Movable()) {
      const Int128 g = Gcd(static_cast<int64_t>(lcm % n), n);
      lcm = lcm / g * n;
      if (lcm > (Int128{1} << 40)) fine = false, lcm = 1;  // too fine a centre to compare exactly
    }
  }
  if (additions > static_cast<double>(kMaxCountingCells) || width > static_cast<double>(kMaxCountingTable) ||
      log2Total > 1000)
    throw TestError(
        fmt::format("exact within blocks: counting the sum takes {:.3g} additions over {:.3g} counts "
                    "({:.3g} splits), past max_counting_cells or max_counting_table: use Monte Carlo "
                    "resampling",
                    additions, width, std::exp2(log2Total)));
  const bool distance = o.alternative == Alternative::kTwoSided && o.twoSided == TwoSided::kDistance;
  if (distance && !fine)
    throw TestError(
        "exact within blocks: the blocks' sizes make the null centre too fine a fraction to compare "
        "distances exactly: use the doubled two-sided rule or Monte Carlo resampling");

  std::vector<double> counts{1};
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const std::vector<double> block = SumCounts(shifted[b], blocks[b].n1);
    std::vector<double> next(counts.size() + block.size() - 1, 0.0);
    for (std::size_t i = 0; i < counts.size(); ++i) {
      if (counts[i] == 0) continue;
      for (std::size_t j = 0; j < block.size(); ++j) next[i + j] += counts[i] * block[j];
    }
    counts = std::move(next);
  }
  // The centre of the shifted sum, times lcm: sum_b n1b S_b / nb.
  Int128 centre = 0;
  for (std::size_t b = 0; b < blocks.size() && distance; ++b) {
    const int64_t total = std::accumulate(shifted[b].begin(), shifted[b].end(), int64_t{0});
    centre += Int128{total} * blocks[b].n1 * (lcm / blocks[b].n());
  }
  const auto far = [&](Int128 t) {
    const Int128 d = t * lcm - centre;
    return d < 0 ? -d : d;
  };
  CompensatedSum greater, less, away, all;
  for (std::size_t t = 0; t < counts.size(); ++t) {
    const double c = counts[t];
    if (c == 0) continue;
    all.Add(c);
    if (static_cast<int64_t>(t) >= observed) greater.Add(c);
    if (static_cast<int64_t>(t) <= observed) less.Add(c);
    if (distance && far(static_cast<Int128>(t)) >= far(observed)) away.Add(c);
  }
  const double tail = o.alternative == Alternative::kGreater ? greater.Value()
                      : o.alternative == Alternative::kLess  ? less.Value()
                      : distance                             ? away.Value()
                                                             : std::min(greater.Value(), less.Value());
  const double factor = distance || o.alternative != Alternative::kTwoSided ? 1 : 2;
  r.counted = true;
  r.engine = "counting";
  r.generator = detail::kCountedGenerator;
  r.pvalue = std::min(1.0, factor * tail / all.Value());
  r.exactExtreme = tail;
  r.exactTotal = all.Value();
  r.exactTotalLog10 = std::log10(all.Value());
  if (r.exactTotal < 0x1p53) {
    r.extreme = static_cast<int64_t>(tail);
    r.evaluated = static_cast<int64_t>(r.exactTotal);
  }
}

// k groups within blocks: one block's values, group by group in the groups'
// order, and their scores.
struct GroupedBlock {
  std::vector<double> values, scores;
  std::vector<int64_t> sizes;  // k
  int64_t n() const { return static_cast<int64_t>(values.size()); }
  bool Movable() const {
    return std::count_if(sizes.begin(), sizes.end(), [](int64_t s) { return s > 0; }) >= 2;
  }
};

// The symmetric k x k matrix a (row-major) as sum_e lambda_e u_e u_e' by
// cyclic Jacobi rotations: eigenvalues into values, eigenvectors the
// columns of vectors.
void Eigen(std::vector<double> a, std::size_t k, std::vector<double> &values, std::vector<double> &vectors) {
  vectors.assign(k * k, 0.0);
  for (std::size_t i = 0; i < k; ++i) vectors[i * k + i] = 1;
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0, diagonal = 0;
    for (std::size_t i = 0; i < k; ++i)
      for (std::size_t j = 0; j < k; ++j) (i == j ? diagonal : off) += a[i * k + j] * a[i * k + j];
    if (off <= 1e-30 * diagonal || off == 0) break;
    for (std::size_t p = 0; p < k; ++p)
      for (std::size_t q = p + 1; q < k; ++q) {
        const double apq = a[p * k + q];
        if (apq == 0) continue;
        const double theta = (a[q * k + q] - a[p * k + p]) / (2 * apq);
        const double t = (theta >= 0 ? 1 : -1) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1), s = t * c;
        for (std::size_t r = 0; r < k; ++r) {  // columns p and q
          const double x = a[r * k + p], y = a[r * k + q];
          a[r * k + p] = c * x - s * y;
          a[r * k + q] = s * x + c * y;
        }
        for (std::size_t r = 0; r < k; ++r) {  // rows p and q
          const double x = a[p * k + r], y = a[q * k + r];
          a[p * k + r] = c * x - s * y;
          a[q * k + r] = s * x + c * y;
        }
        for (std::size_t r = 0; r < k; ++r) {
          const double x = vectors[r * k + p], y = vectors[r * k + q];
          vectors[r * k + p] = c * x - s * y;
          vectors[r * k + q] = s * x + c * y;
        }
      }
  }
  values.resize(k);
  for (std::size_t i = 0; i < k; ++i) values[i] = a[i * k + i];
}

// What the k-group statistics within blocks are formed from: T_j, group j's
// scores summed over blocks, its permutation expectation E_j and covariance
// V, both summed over blocks; the statistic is the quadratic form
// (T - E)' V^+ (T - E) (F, kruskal) or Z = c'(T - E) / sqrt(c' V c) (lbl).
struct GroupsStatistic {
  std::vector<double> expected;              // E, k
  std::vector<double> directions, inverses;  // V^+ as sum_e u_e u_e' / lambda_e: u_e a row, 1 / lambda_e
  std::vector<double> weights;               // lbl: c
  double centre = 0, sd = 1;                 // lbl: c'E, sqrt(c' V c)
  bool linear = false;
  std::size_t k = 0;
  detail::Evaluation operator()(const double *t) const {
    if (linear) {
      CompensatedSum key;
      for (std::size_t j = 0; j < k; ++j) key.Add(weights[j] * t[j]);
      return {(key.Value() - centre) / sd, key.Value()};
    }
    double q = 0;
    for (std::size_t e = 0; e < inverses.size(); ++e) {
      CompensatedSum projection;
      for (std::size_t j = 0; j < k; ++j) projection.Add(directions[e * k + j] * (t[j] - expected[j]));
      q += projection.Value() * projection.Value() * inverses[e];
    }
    return {q, q};
  }
};

// Group j's scores among the block's positions items (group by group as
// sizes gives them) added to sums[j].
void AddBlockSums(const GroupedBlock &b, const int32_t *items, CompensatedSum *sums) {
  int64_t at = 0;
  for (std::size_t j = 0; j < b.sizes.size(); ++j) {
    if (b.sizes[j] > 0) sums[j].Add(detail::GatheredSum(b.scores.data(), items + at, b.sizes[j]));
    at += b.sizes[j];
  }
}

Result RunGroupsWithinBlocks(Groups groups, Blocks blocks, const Options &options, const Progress &progress,
                             const detail::Plan &plan, Scoring scoring) {
  const detail::StatisticDef &def = *plan.def;
  const std::size_t k = groups.size();
  if (options.mu != 0)
    throw OptionError(
        fmt::format("blocks: mu shifts group 1 of a two-group sum (t, diff, ranksum), not the {} "
                    "statistic",
                    def.name));
  std::map<int32_t, std::vector<std::vector<double>>> byLabel;
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t i = 0; i < groups[j].size(); ++i) {
      if (std::isnan(groups[j][i])) continue;  // omitted (the plan refused them otherwise)
      auto &lists = byLabel[blocks[j][i]];
      lists.resize(k);
      lists[j].push_back(groups[j][i]);
    }
  if (byLabel.size() == 1) return RunTest(groups, Unblocked(options), progress);  // one block: the plain test
  std::vector<GroupedBlock> strata;
  for (auto &[label, lists] : byLabel) {
    GroupedBlock b;
    for (const auto &list : lists) {
      b.values.insert(b.values.end(), list.begin(), list.end());
      b.sizes.push_back(static_cast<int64_t>(list.size()));
    }
    strata.push_back(std::move(b));
  }
  if (std::none_of(strata.begin(), strata.end(), [](const GroupedBlock &b) { return b.Movable(); }))
    throw TestError(
        "blocks: no block holds values of two groups or more, so no relabelling within blocks changes "
        "anything");
  const bool linear = def.comparison == detail::Comparison::kScoredSum;

  // Scores as the two-group test forms them: mid-ranks (within the block,
  // weighted, or overall) less their mean, or values scaled by a power of
  // two and centred on the block's median (T_j moves by a constant of the
  // relabelling).
  double largest = 0;
  for (const GroupedBlock &b : strata)
    for (double v : b.values) largest = std::max(largest, std::fabs(v));
  scoring.unit = detail::ScaleFor(largest);
  ScoreBlocks(strata, scoring);
  std::vector<double> expected(k, 0.0), covariance(k * k, 0.0);
  double magnitude = 0;
  std::vector<CompensatedSum> fixed(k);
  std::vector<int32_t> identity;
  for (GroupedBlock &b : strata) {
    for (double x : b.scores) magnitude += std::fabs(x);
    // E_j = n_bj mean_b; Cov = S_b / (n_b - 1) (diag(n_bj) - n_bj n_bl / n_b)
    // (coin's permutation moments in one block), summed over blocks.
    const detail::TwoPass m = detail::Moments(b.scores);
    const auto n = static_cast<double>(b.n());
    for (std::size_t j = 0; j < k; ++j) expected[j] += static_cast<double>(b.sizes[j]) * m.mean;
    if (b.Movable()) {
      const double factor = m.squares / (n - 1);
      for (std::size_t j = 0; j < k; ++j)
        for (std::size_t l = 0; l < k; ++l) {
          const auto nj = static_cast<double>(b.sizes[j]), nl = static_cast<double>(b.sizes[l]);
          covariance[j * k + l] += factor * ((j == l ? nj : 0) - nj * nl / n);
        }
    } else {
      identity.resize(static_cast<std::size_t>(b.n()));
      std::iota(identity.begin(), identity.end(), 0);
      AddBlockSums(b, identity.data(), fixed.data());
    }
  }

  GroupsStatistic statistic;
  statistic.k = k;
  statistic.expected = expected;
  statistic.linear = linear;
  if (linear) {
    // The scores scaled by a power of two and centred on their mean over
    // the values, as the plain lbl test takes them (Z is unchanged).
    std::vector<double> c = detail::GroupScores(options, k);
    double most = 0;
    for (double x : c) most = std::max(most, std::fabs(x));
    const double scale = detail::ScaleFor(most);
    CompensatedSum weighted;
    for (std::size_t j = 0; j < k; ++j) weighted.Add(static_cast<double>(plan.summaries[j].n) * (c[j] /= scale));
    const double mean = weighted.Value() / static_cast<double>(plan.n);
    double variance = 0, largestScore = 0;
    CompensatedSum centre;
    for (std::size_t j = 0; j < k; ++j) {
      c[j] -= mean;
      largestScore = std::max(largestScore, std::fabs(c[j]));
      centre.Add(c[j] * expected[j]);
    }
    for (std::size_t j = 0; j < k; ++j)
      for (std::size_t l = 0; l < k; ++l) variance += c[j] * covariance[j * k + l] * c[l];
    if (!(variance > 0))
      throw TestError(
          "blocks: within every block that holds two groups or more the values are all equal (or the "
          "groups it holds share a score): the lbl statistic is undefined");
    statistic.weights = c;
    statistic.centre = centre.Value();
    statistic.sd = std::sqrt(variance);
    magnitude *= largestScore;
  } else {
    // V^+ from V's eigenvalues above sqrt(epsilon) of the largest (coin's
    // tolerance for its Moore-Penrose inverse).
    std::vector<double> values, vectors;
    Eigen(covariance, k, values, vectors);
    const double top = *std::max_element(values.begin(), values.end());
    if (!(top > 0))
      throw TestError(
          fmt::format("blocks: within every block that holds two groups or more the values are all "
                      "equal: the {} statistic is undefined",
                      def.name));
    for (std::size_t e = 0; e < k; ++e) {
      if (!(values[e] > std::sqrt(std::numeric_limits<double>::epsilon()) * top)) continue;
      for (std::size_t j = 0; j < k; ++j) statistic.directions.push_back(vectors[j * k + e]);
      statistic.inverses.push_back(1 / values[e]);
    }
  }
  // The quadratic form is compared by value (kValueTolerance, relative),
  // large extreme; lbl's key c'T as the plain lbl test compares it.
  detail::StatisticDef compared = def;
  if (!linear) compared.comparison = detail::Comparison::kValue;
  detail::Sample sample;
  sample.def = &compared;
  sample.keyCentre = statistic.centre;
  sample.tolerance = detail::kTieRoundings * std::numeric_limits<double>::epsilon() * magnitude;
  const Alternative alternative = linear ? options.alternative : Alternative::kGreater;

  // Movable blocks, their scores back to back; T on positions items.
  std::vector<const GroupedBlock *> movable;
  for (const GroupedBlock &b : strata)
    if (b.Movable()) movable.push_back(&b);
  const auto evaluate = [&](const std::vector<const int32_t *> &items) {
    std::vector<CompensatedSum> sums(fixed);
    for (std::size_t b = 0; b < movable.size(); ++b) AddBlockSums(*movable[b], items[b], sums.data());
    double t[64];
    std::vector<double> many;
    double *out = k > 64 ? (many.resize(k), many.data()) : t;
    for (std::size_t j = 0; j < k; ++j) out[j] = sums[j].Value();
    return statistic(out);
  };
  std::vector<std::vector<int32_t>> identities;
  for (const GroupedBlock *b : movable) {
    identities.emplace_back(static_cast<std::size_t>(b->n()));
    std::iota(identities.back().begin(), identities.back().end(), 0);
  }
  std::vector<const int32_t *> items;
  for (const auto &v : identities) items.push_back(v.data());
  const detail::Evaluation observed = evaluate(items);
  if (std::isnan(observed.value))
    throw TestError(fmt::format("the observed {} statistic is undefined (NaN) for these data", def.name));
  if (!linear) sample.tolerance = detail::kValueTolerance * std::max(1.0, std::fabs(observed.value));

  Result r;
  r.design = options.design;
  r.statistic = linear ? "z" : "chi2";
  r.statisticLabel = linear ? kLinearLabel : LabelOf(scoring).quadratic;
  r.alternative = options.alternative;
  r.twoSided = options.twoSided;
  r.upperTailOnly = !linear;
  r.observed = observed.value;
  r.groups = plan.summaries;
  SetMeans(r, groups);
  r.exact = options.exact;
  r.estimateNote = "no estimate within blocks";
  if (options.asymptotic) {  // Z, or chi-squared on the rank of V, with the permutation moments
    r.asymptotic = true;
    r.approximate = observed.value;
    r.degreesOfFreedom = linear ? 0 : static_cast<int64_t>(statistic.inverses.size());
    r.pvalue = linear ? detail::NormalPValue(observed.value, options.alternative)
                      : detail::ChiSquaredPValue(observed.value, r.degreesOfFreedom);
    r.engine = "asymptotic";
    r.generator = detail::kNoGenerator;
    return r;
  }

  // Exact: every relabelling within blocks, the product of each block's
  // splits, each block's group sums listed once; else resamples.
  int64_t count = options.resamples;
  std::vector<std::vector<double>> blockSums(movable.size());  // splits x k
  std::vector<int64_t> splits(movable.size());
  if (options.exact) {
    count = 1;
    for (std::size_t b = 0; b < movable.size(); ++b) {
      splits[b] = CountSplits(movable[b]->sizes, kMaxExact);
      if (splits[b] < 0 || count > kMaxExact / splits[b])
        throw TestError(
            fmt::format("exact within blocks: the relabellings within blocks are more than the {} the "
                        "exact mode enumerates; use Monte Carlo resampling",
                        kMaxExact));
      count *= splits[b];
    }
    for (std::size_t b = 0; b < movable.size(); ++b) {
      const GroupedBlock &block = *movable[b];
      std::vector<int32_t> order(static_cast<std::size_t>(block.n())), all(order);
      std::iota(all.begin(), all.end(), 0);
      auto visit = [&] {
        std::vector<CompensatedSum> sums(k);
        AddBlockSums(block, order.data(), sums.data());
        for (const CompensatedSum &s : sums) blockSums[b].push_back(s.Value());
      };
      detail::ForEachAssignment(block.sizes, order, 0, all, 0, visit);
    }
    r.engine = "enumeration";
    r.generator = detail::kEnumeratedGenerator;
  } else {
    r.engine = Name(Engine::kLarge);
    r.generator = detail::GeneratorOf(Engine::kLarge);
  }
  r.evaluated = count;
  detail::CheckKept(options, count);
  detail::Tally tally(sample, alternative, observed, options.keepNullDistribution, nullptr,
                      options.nullDistributionSink);
  if (linear && detail::Doubled(options)) tally.CountBothTails();
  const int threads = detail::ThreadCount(options.threads);
  const std::vector<int64_t> firsts = detail::EvenChunks(count, detail::Workers(threads, options.partition), 1 << 12);
  const detail::ChunkRange range = detail::PartChunks(static_cast<int64_t>(firsts.size()) - 1, options.partition);
  detail::WorkShare share(&progress, firsts[range.end] - firsts[range.begin]);
  detail::RunTallied(
      threads, firsts, share, tally,
      [&](int64_t part, int, detail::Tally &t, detail::Ticker &ticker) {
        if (options.exact) {
          // Split `index` of the product: its digits, the last block fastest.
          std::vector<int64_t> digit(movable.size());
          for (int64_t rest = firsts[part], b = static_cast<int64_t>(movable.size()) - 1; b >= 0; --b)
            digit[b] = rest % splits[b], rest /= splits[b];
          std::vector<double> totals(k);
          for (int64_t index = firsts[part]; index < firsts[part + 1]; ++index) {
            for (std::size_t j = 0; j < k; ++j) {
              CompensatedSum sum = fixed[j];
              for (std::size_t b = 0; b < movable.size(); ++b)
                sum.Add(blockSums[b][static_cast<std::size_t>(digit[b]) * k + j]);
              totals[j] = sum.Value();
            }
            t.Add(statistic(totals.data()), 0);
            if (!ticker.Step()) return;
            for (auto b = static_cast<int64_t>(movable.size()) - 1; b >= 0 && ++digit[b] == splits[b]; --b)
              digit[b] = 0;
          }
          return;
        }
        std::vector<std::vector<int32_t>> positions(identities);
        std::vector<int32_t> swapped;
        std::vector<const int32_t *> drawn;
        for (const auto &v : positions) drawn.push_back(v.data());
        for (int64_t resample = firsts[part]; resample < firsts[part + 1]; ++resample) {
          // The large engine's partial shuffle, block by block in order (RunBlocked's):
          // all but the last group's count of positions drawn, in draw order
          // taken by the groups in turn.
          detail::PhiloxWords words(options.stream, resample);
          for (std::size_t b = 0; b < movable.size(); ++b) {
            const auto n = static_cast<int32_t>(movable[b]->n());
            swapped.resize(static_cast<std::size_t>(n));
            detail::ChooseSubset(words, positions[b].data(), n, n - static_cast<int32_t>(movable[b]->sizes.back()),
                                 swapped.data());
          }
          t.Add(evaluate(drawn), 0);
          if (!ticker.Step()) return;
          for (std::size_t b = 0; b < movable.size(); ++b) positions[b] = identities[b];
        }
      },
      range);
  if (options.partition != nullptr) tally.Combine(*options.partition);
  if (progress) progress(count, count);
  detail::SetPValue(r, tally, options);
  r.nullDistribution = std::move(tally.statistics);
  return r;
}

// Two groups within blocks: their sum standardised over blocks.
Result RunSumsWithinBlocks(Groups groups, Blocks blocks, const Options &options, const Progress &progress,
                           const detail::Plan &plan, Scoring scoring) {
  const detail::StatisticDef &def = *plan.def;
  std::map<int32_t, Stratum> byLabel;
  for (std::size_t j = 0; j < 2; ++j)
    for (std::size_t i = 0; i < groups[j].size(); ++i) {
      const double v = groups[j][i];
      if (std::isnan(v)) continue;  // omitted (the plan refused them otherwise)
      Stratum &s = byLabel[blocks[j][i]];
      if (j == 0) {
        s.values.insert(s.values.begin() + s.n1, v - options.mu);
        ++s.n1;
      } else {
        s.values.push_back(v);
      }
    }
  if (byLabel.size() == 1) return RunTest(groups, Unblocked(options), progress);  // one block: the plain test
  std::vector<Stratum> strata;
  for (auto &[label, s] : byLabel) strata.push_back(std::move(s));
  if (std::none_of(strata.begin(), strata.end(), [](const Stratum &s) { return s.Movable(); }))
    throw TestError("blocks: no block holds values of both groups, so no relabelling within blocks changes anything");

  // Scores, scaled by a power of two so that squares stay in range, and
  // centred on the block's median (any constant a block, as T moves by a
  // constant): large offsets cost no precision.
  double largest = 0;
  for (const Stratum &s : strata)
    for (double v : s.values) largest = std::max(largest, std::fabs(v));
  scoring.unit = detail::ScaleFor(largest);
  ScoreBlocks(strata, scoring);
  double expected = 0, variance = 0, magnitude = 0;
  CompensatedSum observedSum;
  for (Stratum &s : strata) {
    const detail::TwoPass m = detail::Moments(s.scores);
    const auto n = static_cast<double>(s.n()), n1 = static_cast<double>(s.n1);
    expected += n1 * m.mean;
    if (s.Movable()) variance += n1 * (n - n1) / (n * (n - 1)) * m.squares;
    for (int64_t i = 0; i < s.n(); ++i) {
      magnitude += std::fabs(s.scores[static_cast<std::size_t>(i)]);
      if (i < s.n1) observedSum.Add(s.scores[static_cast<std::size_t>(i)]);
    }
  }
  if (!(variance > 0))
    throw TestError(
        "blocks: within every block that holds both groups the values are all equal: the standardised "
        "statistic is undefined");
  const double sd = std::sqrt(variance);

  detail::Sample sample;  // what the comparisons read: the statistic's row, T's centre and tolerance
  sample.def = &def;
  sample.keyCentre = expected;
  sample.tolerance = detail::kTieRoundings * std::numeric_limits<double>::epsilon() * magnitude;
  const detail::Evaluation observed{(observedSum.Value() - expected) / sd, observedSum.Value()};

  Result r;
  r.design = options.design;
  // z whatever statistic was named: t and diff both become the standardised
  // sum of values, ranksum that of ranks within blocks.
  r.statistic = "z";
  r.statisticLabel = LabelOf(scoring).standardised;
  r.alternative = options.alternative;
  r.twoSided = options.twoSided;
  r.observed = observed.value;
  r.groups = plan.summaries;
  SetMeans(r, groups);
  r.exact = options.exact;
  r.estimateNote = "no estimate within blocks";
  if (options.asymptotic) {  // z is standardised by the permutation moments already
    r.asymptotic = true;
    r.approximate = observed.value;
    r.pvalue = detail::NormalPValue(observed.value, options.alternative);
    r.engine = "asymptotic";
    r.generator = detail::kNoGenerator;
    return r;
  }
  if (options.exact) {
    if (options.keepNullDistribution)
      throw TestError("exact within blocks: the distribution is counted, with no statistic of its own to keep");
    CountBlocked(strata, scoring, options, r);
    return r;
  }

  r.evaluated = options.resamples;
  r.engine = Name(Engine::kLarge);
  r.generator = detail::GeneratorOf(Engine::kLarge);
  detail::CheckKept(options, options.resamples);
  detail::Tally tally(sample, options.alternative, observed, options.keepNullDistribution, nullptr,
                      options.nullDistributionSink);
  if (detail::Doubled(options)) tally.CountBothTails();
  // Each resample shuffles the blocks that hold both groups, in order (RunBlocked's).
  std::vector<double> scores;
  std::vector<int64_t> starts{0}, firstSizes;
  CompensatedSum fixed;
  for (const Stratum &s : strata) {
    if (!s.Movable()) {
      for (int64_t i = 0; i < s.n1; ++i) fixed.Add(s.scores[static_cast<std::size_t>(i)]);
      continue;
    }
    scores.insert(scores.end(), s.scores.begin(), s.scores.end());
    starts.push_back(static_cast<int64_t>(scores.size()));
    firstSizes.push_back(s.n1);
  }
  const int threads = detail::ThreadCount(options.threads);
  const std::vector<int64_t> firsts = detail::EvenChunks(options.resamples, detail::Workers(threads, options.partition),
                                                         1 << 12);
  const detail::ChunkRange range = detail::PartChunks(static_cast<int64_t>(firsts.size()) - 1, options.partition);
  detail::WorkShare share(&progress, firsts[range.end] - firsts[range.begin]);
  detail::RunTallied(
      threads, firsts, share, tally,
      [&](int64_t part, int, detail::Tally &t, detail::Ticker &ticker) {
        std::vector<int32_t> positions(scores.size()), swapped(scores.size());
        std::iota(positions.begin(), positions.end(), 0);
        for (int64_t resample = firsts[part]; resample < firsts[part + 1]; ++resample) {
          detail::PhiloxWords words(options.stream, resample);
          CompensatedSum sum = fixed;
          for (std::size_t b = 0; b + 1 < starts.size(); ++b) {
            int32_t *items = positions.data() + starts[b];
            const auto n = static_cast<int32_t>(starts[b + 1] - starts[b]), n1 = static_cast<int32_t>(firstSizes[b]);
            detail::ChooseSubset(words, items, n, n1, swapped.data());
            sum.Add(detail::GatheredSum(scores.data(), items, n1));
            detail::RestoreSubset(items, n1, swapped.data());
          }
          const double key = sum.Value();
          t.Add({(key - expected) / sd, key}, 0);
          if (!ticker.Step()) return;
        }
      },
      range);
  if (options.partition != nullptr) tally.Combine(*options.partition);
  if (progress) progress(options.resamples, options.resamples);
  detail::SetPValue(r, tally, options);
  r.nullDistribution = std::move(tally.statistics);
  return r;
}

}  // namespace

std::vector<const char *> BlockedLabels() {
  std::vector<const char *> out{kLinearLabel};
  for (const BlockedLabel &row : kBlockedLabels) out.insert(out.end(), {row.standardised, row.quadratic});
  return out;
}

Result RunBlocked(Groups groups, Blocks blocks, const Options &options, const Progress &progress) {
  if (options.engine == Engine::kLibrary)
    throw OptionError(
        "blocks: relabelled by the large engine's counter-based draws (the library engine shuffles "
        "whole samples); use engine auto or large");
  if (options.design != Design::kIndependent)
    throw OptionError("blocks apply to independent groups (the paired design is a block of two already)");
  if (blocks.size() != groups.size())
    throw TestError(fmt::format("blocks: {} lists of labels for {} groups", blocks.size(), groups.size()));
  for (std::size_t j = 0; j < groups.size(); ++j)
    if (blocks[j].size() != groups[j].size())
      throw TestError(
          fmt::format("blocks: group {} has {} values but {} block labels", j + 1, groups[j].size(), blocks[j].size()));
  // The options, sizes and missing values as the plain test checks them
  // (counting aside: the blocks decide what an exact run takes).
  Options plain = Unblocked(options);
  plain.exact = false;
  plain.keepNullDistribution = false;
  if (options.exact) plain.resamples = 1;
  const detail::Plan plan = detail::MakePlan(groups, plain, false);
  const detail::StatisticDef &def = *plan.def;
  if (options.asymptotic) detail::CheckApproximation(options, def);  // the plain plan ran without exact
  const Scoring scoring = ScoringFor(def, options);
  const bool grouped = def.family == detail::Family::kGroups || def.comparison == detail::Comparison::kScoredSum;
  if (!grouped && def.comparison != detail::Comparison::kGroup1Sum)
    throw OptionError(
        fmt::format("blocks: the {} statistic is not tested within blocks; within blocks t, diff and "
                    "ranksum (two groups, their sum standardised over blocks), F, kruskal (k groups, "
                    "a quadratic form) and lbl are",
                    def.name));

  // One block: the plain test, on the data as given.
  std::set<int32_t> labels;
  for (std::size_t j = 0; j < groups.size() && labels.size() < 2; ++j)
    for (std::size_t i = 0; i < groups[j].size() && labels.size() < 2; ++i)
      if (!std::isnan(groups[j][i])) labels.insert(blocks[j][i]);
  if (labels.size() == 1) return RunTest(groups, Unblocked(options), progress);

  // Whole steps of the data's decimal grid where they have one (Decimal.h):
  // the scores within blocks and their sums are then exact.
  const double mu[] = {options.mu};
  const detail::DecimalGrid grid = detail::DecimalGrid::Find(groups, mu);
  std::vector<std::vector<double>> wholes;
  std::vector<std::span<const double>> spans(groups.begin(), groups.end());
  Options o = options;
  if (grid.Found()) {
    wholes = grid.Wholes(groups);
    spans.assign(wholes.begin(), wholes.end());
    o.mu = grid.Steps(options.mu);
  }
  // Blocks go in the order they are first met, reading group 1's values,
  // then group 2's, ...: whatever integers a front end numbered them with,
  // one data set walks its blocks alike (a Monte Carlo stream's draws go to
  // the blocks in that order).
  std::map<int32_t, int32_t> firstMet;
  std::vector<std::vector<int32_t>> ordered(groups.size());
  for (std::size_t j = 0; j < groups.size(); ++j)
    for (std::size_t i = 0; i < groups[j].size(); ++i) {
      const auto [at, fresh] = firstMet.try_emplace(blocks[j][i], static_cast<int32_t>(firstMet.size()));
      if (fresh && std::isnan(groups[j][i])) firstMet.erase(at);  // a missing value places no block
      ordered[j].push_back(std::isnan(groups[j][i]) ? 0 : at->second);
    }
  const std::vector<std::span<const int32_t>> orderedBlocks(ordered.begin(), ordered.end());
  Result r = grouped ? RunGroupsWithinBlocks(spans, orderedBlocks, o, progress, plan, scoring)
                     : RunSumsWithinBlocks(spans, orderedBlocks, o, progress, plan, scoring);
  if (grid.Found()) {
    const std::vector<double> means = grid.Means(spans, false);
    for (std::size_t j = 0; j < r.groups.size(); ++j) r.groups[j].mean = means[j];
  }
  r.ties = detail::TiesOnGrid(grid);
  return r;
}

}  // namespace quibrel::engine
