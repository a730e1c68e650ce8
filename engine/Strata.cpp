/*
 * Compares two groups with relabelling confined to blocks. RunBlocked checks the request, gathers
 * the values into strata, scores them and standardises group 1's score sum by its permutation mean
 * and variance. It then takes one of two paths: CountBlocked turns the scores into whole numbers
 * and builds the distribution of their sum, or a parallel loop draws resamples and a Tally
 * compares each with the observed sum. Both paths rely on each Stratum keeping group 1 in its
 * first n1 places, with values and scores in the same order.
 */
#include "Strata.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <vector>

#include "Driver.h"
#include "Engines.h"
#include "LargeEngine.h"
#include "Parallel.h"
#include "Prepared.h"
#include "Statistics.h"
#include "Tally.h"

namespace quibrel::engine {
namespace {

using detail::CompensatedSum;

// __extension__ lets the non-standard __int128 through pedantic warnings. The width is needed
// where a sum is multiplied by lcm, which may be as large as 2^40.
__extension__ using Int128 = __int128;

// One block: its values (group 1's first, less mu), their scores.
struct Stratum {
  std::vector<double> values, scores;
  // While the strata are being filled this is also the place where the next value of group 1 is
  // inserted.
  int64_t n1 = 0;
  int64_t n() const { return static_cast<int64_t>(values.size()); }
  // False when one group has the whole block: there is then a single arrangement, so the block
  // adds a constant to the sum and nothing to its variance.
  bool Movable() const { return n1 > 0 && n1 < n(); }
};

// The blocks' scores as whole numbers (WholeMultiples), or empty: mid-ranks
// doubled (whole halves, exactly); values as counted exactly in int64.
std::vector<std::vector<int64_t>> WholeScores(const std::vector<Stratum> &blocks, bool ranks, double mu) {
  std::vector<double> x, size;
  for (const Stratum &b : blocks)
    for (std::size_t i = 0; i < b.values.size(); ++i) {
      // Centred mid-ranks are multiples of one half, so doubling makes them whole: in a block of
      // 4, ranks 1 to 4 become -3, -1, 1, 3. Values are taken unscaled, since the division by unit
      // would spoil their decimal steps.
      x.push_back(ranks ? 2 * b.scores[i] : b.values[i]);
      // The tolerance must follow the numbers before mu was subtracted: a difference near zero
      // still carries the rounding of its larger operands.
      size.push_back(std::fabs(b.values[i]) + std::fabs(mu));
    }
  const std::vector<double> whole = ranks ? x : detail::WholeMultiples(x, size);
  if (whole.empty()) return {};
  std::vector<std::vector<int64_t>> out(blocks.size());
  std::size_t at = 0;
  for (std::size_t b = 0; b < blocks.size(); ++b)
    for (std::size_t i = 0; i < blocks[b].values.size(); ++i, ++at) {
      // Written as a negated comparison so that a NaN is turned away along with whole numbers too
      // large for the cast to be relied on.
      if (!(std::fabs(whole[at]) < 0x1p52)) return {};
      out[b].push_back(static_cast<int64_t>(whole[at]));
    }
  return out;
}

// How many choices of n1 of the (non-negative) scores give each sum.
std::vector<double> SumCounts(const std::vector<int64_t> &scores, int64_t n1) {
  std::vector<int64_t> sorted(scores);
  std::sort(sorted.begin(), sorted.end(), std::greater<>());
  // The n1 largest scores bound every sum of n1 scores, so this fixes the table's width. For 0, 2,
  // 4, 6 and n1 = 2 it is 10, giving 11 columns.
  const int64_t most = std::accumulate(sorted.begin(), sorted.begin() + n1, int64_t{0});
  const auto width = static_cast<std::size_t>(most + 1);
  // Row k, column t counts the choices of k of the scores seen so far that add up to t. The empty
  // choice, with sum 0, is the single starting entry.
  std::vector<double> table(static_cast<std::size_t>(n1 + 1) * width, 0.0);
  table[0] = 1;
  const auto n = static_cast<int64_t>(scores.size());
  for (int64_t i = 0; i < n; ++i) {
    const int64_t x = scores[static_cast<std::size_t>(i)];
    // k runs downwards so that row k - 1 still excludes the current score when row k reads it;
    // upwards, one score could be chosen twice.
    for (int64_t k = std::min(i + 1, n1); k >= 1; --k) {
      const double *src = table.data() + static_cast<std::size_t>(k - 1) * width;
      double *dst = table.data() + static_cast<std::size_t>(k) * width;
      for (int64_t t = most - x; t >= 0; --t) dst[t + x] += src[t];
    }
  }
  // Only the row for exactly n1 chosen scores is wanted. For 0, 2, 4, 6 and n1 = 2 it holds 2 at
  // sum 6 and 1 at each of 2, 4, 8 and 10. With n1 = 0 it is the single count 1.
  return {table.end() - static_cast<std::ptrdiff_t>(width), table.end()};
}

int64_t Gcd(int64_t a, int64_t b) { return b == 0 ? a : Gcd(b, a % b); }

// The exact tails of T over every relabelling within blocks, T's
// distribution counted block by block and convolved. Counts are whole
// numbers, exact in doubles while the total stays below 2^53.
void CountBlocked(const std::vector<Stratum> &blocks, bool ranks, const Options &o, Result &r) {
  const auto whole = WholeScores(blocks, ranks, o.mu);
  if (whole.empty())
    throw TestError(fmt::format("exact within blocks: the values are not whole numbers of a unit down to 10^-{}, so "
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
      // Subtracting the least score moves every sum of n1 scores in the block by the same n1 *
      // least, so the order of the relabellings is unchanged while the scores become usable as
      // table offsets.
      shifted[b].push_back(whole[b][static_cast<std::size_t>(i)] - least);
      if (i < n1) observed += shifted[b].back();
    }
    sorted = shifted[b];
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    for (int64_t i = 0; i < n1; ++i) most += static_cast<double>(sorted[static_cast<std::size_t>(i)]);
    // The natural logarithm of the binomial coefficient, since the number of splits itself may be
    // huge. For n = 4 and n1 = 2 it is ln 6, which adds about 2.58 to log2Total.
    choices = std::lgamma(static_cast<double>(n + 1)) - std::lgamma(static_cast<double>(n1 + 1)) -
              std::lgamma(static_cast<double>(n - n1 + 1));
    log2Total += choices / std::log(2.0);
    // The first term is the block's own table, the second its convolution with the width sums
    // reached so far. width must therefore grow only after this line.
    additions += static_cast<double>(n) * static_cast<double>(n1 + 1) * (most + 1) + width * (most + 1);
    width += most;
    if (blocks[b].Movable()) {
      // Reducing lcm modulo n first leaves the greatest common divisor unchanged and makes the
      // argument fit int64. With lcm = 4 and n = 6 it is 2, and the next line gives 4 / 2 * 6 =
      // 12.
      const Int128 g = Gcd(static_cast<int64_t>(lcm % n), n);
      lcm = lcm / g * n;
      // Going back to 1 keeps later products in range, while fine stays false. Only the distance
      // rule is refused for it, as the one-sided tails do not use lcm.
      if (lcm > (Int128{1} << 40)) fine = false, lcm = 1;  // too fine a centre to compare exactly
    }
  }
  // The bound of 2^1000 splits keeps the counts below the largest finite double, near 2^1024.
  if (additions > static_cast<double>(kMaxCountingCells) || width > static_cast<double>(kMaxCountingTable) ||
      log2Total > 1000)
    throw TestError(fmt::format("exact within blocks: counting the sum takes {:.3g} additions over {:.3g} counts "
                                "({:.3g} splits), past max_counting_cells or max_counting_table: use Monte Carlo "
                                "resampling",
                                additions, width, std::exp2(log2Total)));
  const bool distance = o.alternative == Alternative::kTwoSided && o.twoSided == TwoSided::kDistance;
  if (distance && !fine)
    throw TestError("exact within blocks: the blocks' sizes make the null centre too fine a fraction to compare "
                    "distances exactly: use the doubled two-sided rule or Monte Carlo resampling");

  // Before any block there is one arrangement, with sum 0. Blocks are relabelled independently, so
  // each convolution adds their sums and multiplies their counts.
  std::vector<double> counts{1};
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const std::vector<double> block = SumCounts(shifted[b], blocks[b].n1);
    std::vector<double> next(counts.size() + block.size() - 1, 0.0);
    for (std::size_t i = 0; i < counts.size(); ++i) {
      // Many sums may be unreachable, for instance odd ones when all shifted scores are even, so
      // this saves whole inner loops.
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
  // Compares distances after multiplying by lcm, in whole numbers, so that no rounding decides a
  // tie.
  const auto far = [&](Int128 t) {
    const Int128 d = t * lcm - centre;
    return d < 0 ? -d : d;
  };
  CompensatedSum greater, less, away, all;
  for (std::size_t t = 0; t < counts.size(); ++t) {
    const double c = counts[t];
    if (c == 0) continue;
    all.Add(c);
    // The observed sum belongs to both tails, so greater and less together exceed the total by the
    // count at that sum.
    if (static_cast<int64_t>(t) >= observed) greater.Add(c);
    if (static_cast<int64_t>(t) <= observed) less.Add(c);
    if (distance && far(static_cast<Int128>(t)) >= far(observed)) away.Add(c);
  }
  const double tail = o.alternative == Alternative::kGreater ? greater.Value()
                      : o.alternative == Alternative::kLess  ? less.Value()
                      : distance                             ? away.Value()
                                                             : std::min(greater.Value(), less.Value());
  // Doubling the smaller tail can pass the total, hence the cap at 1 below. With tails of 3 and 18
  // among 20 splits the p-value is 2 * 3 / 20 = 0.3.
  const double factor = distance || o.alternative != Alternative::kTwoSided ? 1 : 2;
  r.counted = true;
  r.engine = "counting";
  r.generator = "none (the distribution counted)";
  r.pvalue = std::min(1.0, factor * tail / all.Value());
  r.exactExtreme = tail;
  r.exactTotal = all.Value();
  r.exactTotalLog10 = std::log10(all.Value());
  // The integer fields are filled only while the total is below 2^53, where the counts are exact;
  // beyond that the doubles above carry the result.
  if (r.exactTotal < 0x1p53) {
    r.extreme = static_cast<int64_t>(tail);
    r.evaluated = static_cast<int64_t>(r.exactTotal);
  }
}

}  // namespace

// The checks run from the options to the shapes of the inputs to the plan, so that later loops may
// index blocks[j][i] alongside groups[j][i]. progress may be empty, and an exact run over several
// blocks does not call it.
Result RunBlocked(Groups groups, Blocks blocks, const Options &options, const Progress &progress) {
  if (options.engine == Engine::kLibrary)
    throw OptionError("blocks: relabelled by the large engine's counter-based draws (the library engine shuffles "
                      "whole samples); use engine auto or large");
  if (options.design != Design::kIndependent)
    throw OptionError("blocks apply to independent groups (the paired design is a block of two already)");
  if (groups.size() != 2)
    throw TestError(fmt::format("blocks: give exactly two groups ({} given); k groups within blocks are not built",
                                groups.size()));
  if (blocks.size() != groups.size())
    throw TestError(fmt::format("blocks: {} lists of labels for {} groups", blocks.size(), groups.size()));
  for (std::size_t j = 0; j < groups.size(); ++j)
    if (blocks[j].size() != groups[j].size())
      throw TestError(fmt::format("blocks: group {} has {} values but {} block labels", j + 1, groups[j].size(),
                                  blocks[j].size()));
  // The options, sizes and missing values as the plain test checks them
  // (counting aside: the blocks decide what an exact run takes).
  Options plain = options;
  plain.exact = false;
  plain.keepNullDistribution = false;
  // An exact run reads no resample count here, so the plan is given a valid one instead of
  // whatever the caller left in the field.
  if (options.exact) plain.resamples = 1;
  const detail::Plan plan = detail::MakePlan(groups, plain, false);
  const detail::StatisticDef &def = *plan.def;
  // Everything below standardises and compares one sum of group 1's scores, so a statistic
  // compared in another way cannot go through it.
  if (def.comparison != detail::Comparison::kGroup1Sum)
    throw OptionError(fmt::format("blocks: the {} statistic is not a sum of scores; within blocks t, diff and "
                                  "ranksum are tested, as their sum standardised over blocks",
                                  def.name));

  // An ordered map, because the resampling loop draws for the blocks one after another from the
  // same words: another block order would give other draws.
  std::map<int32_t, Stratum> byLabel;
  for (std::size_t j = 0; j < 2; ++j)
    for (std::size_t i = 0; i < groups[j].size(); ++i) {
      const double v = groups[j][i];
      // Skipped before byLabel is touched, so a block with only missing values makes no stratum
      // and each stratum has at least one value.
      if (std::isnan(v)) continue;  // omitted (the plan refused them otherwise)
      Stratum &s = byLabel[blocks[j][i]];
      if (j == 0) {
        // Group 1 is read in full before group 2, so this position is the end of the vector and
        // the insertion moves nothing. Only group 1 is shifted by mu.
        s.values.insert(s.values.begin() + s.n1, v - options.mu);
        ++s.n1;
      } else {
        s.values.push_back(v);
      }
    }
  // The untouched groups and options are passed on, exact and keepNullDistribution included, not
  // the reduced copy used for the plan.
  if (byLabel.size() == 1) return RunTest(groups, options, progress);  // one block: the plain test
  std::vector<Stratum> strata;
  for (auto &[label, s] : byLabel) strata.push_back(std::move(s));
  // none_of is also true for an empty list, so data with no values left would end here too.
  if (std::none_of(strata.begin(), strata.end(), [](const Stratum &s) { return s.Movable(); }))
    throw TestError("blocks: no block holds values of both groups, so no relabelling within blocks changes anything");

  // Scores, scaled by a power of two so that squares stay in range, and
  // centred on the block's median (any constant a block, as T moves by a
  // constant): large offsets cost no precision.
  const bool ranks = def.scores != detail::Scores::kValues;
  double largest = 0;
  for (const Stratum &s : strata)
    for (double v : s.values) largest = std::max(largest, std::fabs(v));
  const double unit = detail::ScaleFor(largest);
  double expected = 0, variance = 0, magnitude = 0;
  CompensatedSum observedSum;
  for (Stratum &s : strata) {
    if (ranks) {
      s.scores = detail::MidRanks(s.values);
      // Mid-ranks of n values average (n + 1) / 2, so the centred scores have mean 0 in each
      // block.
      for (double &x : s.scores) x -= static_cast<double>(s.n() + 1) / 2;
    } else {
      // The median is taken on a scratch copy, so that whatever it does to the order, s.values
      // keeps group 1 first.
      std::vector<double> copy(s.values);
      for (double &x : copy) x /= unit;
      const double centre = detail::Median(copy.data(), copy.data() + copy.size());
      for (double x : s.values) s.scores.push_back(x / unit - centre);
    }
    const detail::TwoPass m = detail::Moments(s.scores);
    const auto n = static_cast<double>(s.n()), n1 = static_cast<double>(s.n1);
    expected += n1 * m.mean;
    // A movable block has at least two values, so n - 1 is not zero. For ranks in a block of 4
    // without ties, squares is 5, and n1 = 2 adds 2 * 2 / (4 * 3) * 5, about 1.67.
    if (s.Movable()) variance += n1 * (n - n1) / (n * (n - 1)) * m.squares;
    for (int64_t i = 0; i < s.n(); ++i) {
      // The absolute scores of all blocks together set the scale of rounding in the sum, and so
      // the tolerance for ties below.
      magnitude += std::fabs(s.scores[static_cast<std::size_t>(i)]);
      if (i < s.n1) observedSum.Add(s.scores[static_cast<std::size_t>(i)]);
    }
  }
  // Negated so that a NaN variance is refused as well as zero.
  if (!(variance > 0))
    throw TestError("blocks: within every block that holds both groups the values are all equal: the standardised "
                    "statistic is undefined");
  const double sd = std::sqrt(variance);

  detail::Sample sample;  // what the comparisons read: the statistic's row, T's centre and tolerance
  sample.def = &def;
  sample.keyCentre = expected;
  sample.tolerance = detail::kTieRoundings * std::numeric_limits<double>::epsilon() * magnitude;
  // The pair is z and the raw sum, built as in the resampling loop: a differently formed sum could
  // miss ties with its own relabellings.
  const detail::Evaluation observed{(observedSum.Value() - expected) / sd, observedSum.Value()};

  Result r;
  r.design = options.design;
  // z whatever statistic was named: t and diff both become the standardised
  // sum of values, ranksum that of ranks within blocks.
  r.statistic = "z";
  r.statisticLabel = ranks ? "rank sums within blocks, standardised (van Elteren)"
                           : "sums within blocks, standardised";
  r.alternative = options.alternative;
  r.twoSided = options.twoSided;
  r.observed = observed.value;
  r.groups = plan.summaries;
  for (std::size_t j = 0; j < 2; ++j) {
    std::vector<double> present;
    for (double v : groups[j])
      if (!std::isnan(v)) present.push_back(v);
    // Means are of the values as given, missing ones left out, so mu does not enter them.
    r.groups[j].mean = detail::Moments(present).mean;
  }
  r.exact = options.exact;
  r.estimateNote = "no estimate within blocks";
  if (options.exact) {
    if (options.keepNullDistribution)
      throw TestError("exact within blocks: the distribution is counted, with no statistic of its own to keep");
    CountBlocked(strata, ranks, options, r);
    return r;
  }

  r.evaluated = options.resamples;
  r.engine = Name(Engine::kLarge);
  r.generator = detail::LargeEngineGenerator();
  // Checked before the Tally receives the sink, which must have room for one statistic per
  // resample.
  if (options.keepNullDistribution && options.nullDistributionSink != nullptr &&
      options.nullDistributionCapacity < options.resamples)
    throw TestError(fmt::format("the null distribution buffer holds {} statistics; the run evaluates {}",
                                options.nullDistributionCapacity, options.resamples));
  detail::Tally tally(sample, options.alternative, observed, options.keepNullDistribution, nullptr,
                      options.nullDistributionSink);
  const bool doubled = options.alternative == Alternative::kTwoSided && options.twoSided == TwoSided::kDoubled;
  if (doubled) tally.CountBothTails();
  // Each resample shuffles the blocks that hold both groups, in label order.
  std::vector<double> scores;
  // Block b covers scores from starts[b] up to starts[b + 1], so movable blocks of 4 and 3 values
  // give 0, 4, 7. firstSizes runs parallel, one entry shorter.
  std::vector<int64_t> starts{0}, firstSizes;
  CompensatedSum fixed;
  for (const Stratum &s : strata) {
    if (!s.Movable()) {
      // Blocks held by group 1 alone still count in the observed sum and its expectation, so every
      // resample must start from the same constant.
      for (int64_t i = 0; i < s.n1; ++i) fixed.Add(s.scores[static_cast<std::size_t>(i)]);
      continue;
    }
    scores.insert(scores.end(), s.scores.begin(), s.scores.end());
    starts.push_back(static_cast<int64_t>(scores.size()));
    firstSizes.push_back(s.n1);
  }
  const int threads = detail::ThreadCount(options.threads);
  // Part p runs resamples firsts[p] up to firsts[p + 1]. With a partition only the parts in range
  // are run here, and the progress share counts just those.
  const std::vector<int64_t> firsts =
      detail::EvenBlocks(options.resamples, detail::Workers(threads, options.partition), 1 << 12);
  const detail::BlockRange range = detail::PartBlocks(static_cast<int64_t>(firsts.size()) - 1, options.partition);
  detail::WorkShare share(&progress, firsts[range.end] - firsts[range.begin]);
  detail::RunTallied(threads, firsts, share, tally, [&](int64_t part, int, detail::Tally &t, detail::Ticker &ticker) {
    std::vector<int32_t> positions(scores.size()), swapped(scores.size());
    // Positions index the joined scores, not one block, so GatheredSum can use the same base
    // pointer for each block.
    std::iota(positions.begin(), positions.end(), 0);
    for (int64_t resample = firsts[part]; resample < firsts[part + 1]; ++resample) {
      // Keyed by the resample's own number and shared by its blocks in turn, so the draw does not
      // depend on which thread or part runs it.
      detail::PhiloxWords words(options.stream, resample);
      CompensatedSum sum = fixed;
      for (std::size_t b = 0; b + 1 < starts.size(); ++b) {
        int32_t *items = positions.data() + starts[b];
        const auto n = static_cast<int32_t>(starts[b + 1] - starts[b]), n1 = static_cast<int32_t>(firstSizes[b]);
        detail::ChooseSubset(words, items, n, n1, swapped.data());
        sum.Add(detail::GatheredSum(scores.data(), items, n1));
        // Undoes the shuffle so that the next resample starts from the same order; otherwise its
        // result would depend on the resamples run before it in this part.
        detail::RestoreSubset(items, n1, swapped.data());
      }
      const double key = sum.Value();
      t.Add({(key - expected) / sd, key}, 0);
      if (!ticker.Step()) return;
    }
  }, range);
  // Must come before SetPValue, so that the p-value rests on the combined tally and not on this
  // partition's part alone.
  if (options.partition != nullptr) tally.Combine(*options.partition);
  if (progress) progress(options.resamples, options.resamples);
  detail::SetPValue(r, tally, options);
  // Moved out only after SetPValue has used the tally.
  r.nullDistribution = std::move(tally.statistics);
  return r;
}

}  // namespace quibrel::engine
