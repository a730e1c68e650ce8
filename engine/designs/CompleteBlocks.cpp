/*
 * Tests whether k treatments measured in the same blocks differ, by permuting values within each
 * block. PlanBlocks checks the options and data and fixes which blocks are kept and how many
 * relabellings there are; CountCompleteBlocks returns that number, and RunCompleteBlocks starts
 * from the same plan, so both apply the same refusals there. The run copies the kept values into
 * one array, evaluates the observed statistic, then evaluates relabellings in chunks across
 * threads and processes. A relabelling is an index array into the values, which themselves stay
 * put. The tallies of all processes have to be combined before the p-value is set.
 */
#include "CompleteBlocks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "Decimal.h"
#include "Engines.h"
#include "Frame.h"
#include "LargeEngine.h"
#include "Parallel.h"
#include "Prepared.h"
#include "Statistics.h"
#include "Tally.h"

namespace quibrel::engine {
namespace {

using detail::Family;

// What the options, the sizes and one scan for missing values decide.
struct BlockPlan {
  const detail::StatisticDef *def = nullptr;
  int64_t treatments = 0;
  std::vector<int64_t> kept;  // the blocks tested, in the order given
  // One per treatment: PlanBlocks sets n and dropped, RunCompleteBlocks adds the mean.
  std::vector<GroupSummary> summaries;
  int64_t count = 0;   // statistics the run evaluates
  // A value that is not above 0 is read as too many to enumerate.
  int64_t orders = 0;  // k!, the permutations of one block
};

// Checks run from cheap to costly: options and group count, then equal lengths, then a scan of the
// values. Either the whole plan is returned or an error is thrown.
BlockPlan PlanBlocks(Groups groups, const Options &o) {
  detail::CheckOptions(o);
  BlockPlan plan;
  const std::size_t k = groups.size();
  if (k < 2)
    throw TestError(
        fmt::format("complete blocks: give at least two groups (treatments), each with one value a "
                    "block ({} given)",
                    k));
  plan.def = &detail::FindStatistic(o.design, k, o.statistic);
  const auto &def = *plan.def;
  if (o.mu != 0)
    throw OptionError("mu does not apply to complete blocks: the null is no difference between treatments");
  if (o.asymptotic)
    throw OptionError("complete blocks: no asymptotic law is formed for them; use Monte Carlo resampling or exact");
  if (o.engine == Engine::kLibrary)
    throw OptionError(
        "complete blocks: relabelled within blocks by the large engine's counter-based draws (the "
        "library engine shuffles whole samples); use engine auto or large");
  // This comparison has a single upper tail, so both a one-sided alternative and a doubled p-value
  // are refused rather than ignored.
  if (def.comparison == detail::Comparison::kBlockSquares && o.alternative != Alternative::kTwoSided)
    throw OptionError(
        fmt::format("the {} statistic grows with any difference between treatments: only the "
                    "two-sided alternative applies",
                    def.name));
  if (def.comparison == detail::Comparison::kBlockSquares && o.twoSided == TwoSided::kDoubled)
    throw OptionError(fmt::format("the {} statistic has one tail: a doubled two-sided p does not apply", def.name));
  // The scan below indexes each group up to the length of the first, so equal lengths have to be
  // settled before it.
  for (std::size_t j = 1; j < k; ++j)
    if (groups[j].size() != groups[0].size())
      throw TestError(
          fmt::format("complete blocks: the groups differ in length (group 1 has {} values, group {} "
                      "has {}); every group needs one value for each block",
                      groups[0].size(), j + 1, groups[j].size()));
  const auto blocks = static_cast<int64_t>(groups[0].size());
  plan.treatments = static_cast<int64_t>(k);
  plan.summaries.assign(k, {});
  for (int64_t m = 0; m < blocks; ++m) {
    bool missing = false;
    // The scan goes on after a NaN, so an infinite value later in the same block is still refused
    // even when the block is to be dropped.
    for (std::size_t j = 0; j < k; ++j) {
      const double v = groups[j][static_cast<std::size_t>(m)];
      if (std::isnan(v)) {
        if (o.missing == Missing::kRaise)
          throw TestError(
              fmt::format("block {} has a missing value (NaN) in group {}; drop missing values to leave "
                          "out the whole block",
                          m + 1, j + 1));
        missing = true;
      } else if (!std::isfinite(v)) {
        throw TestError(fmt::format("block {} has an infinite value in group {}", m + 1, j + 1));
      }
    }
    if (missing) {
      // One dropped block counts once for each treatment, whichever group held the NaN, so n and
      // dropped are equal across the summaries.
      for (auto &g : plan.summaries) ++g.dropped;
    } else {
      plan.kept.push_back(m);
    }
  }
  const auto b = static_cast<int64_t>(plan.kept.size());
  for (auto &g : plan.summaries) g.n = b;
  if (b < 2)
    throw TestError(blocks == b ? fmt::format("complete blocks: {} block; at least 2 are needed", b)
                                : fmt::format("complete blocks: {} block{} left of {} once those with missing values "
                                              "were dropped; at least 2 are needed",
                                              b, b == 1 ? "" : "s", blocks));
  // Dividing the limit avoids forming b * k before it is known to fit.
  if (b > kMaxValues / plan.treatments)
    throw TestError(fmt::format("{} values; at most {} can be tested", b * plan.treatments, kMaxValues));
  plan.orders = CountPermutations(plan.treatments, kMaxExact);
  if (o.exact) {
    // (k!)^b within max_exact, or the refusal with its size.
    int64_t count = 1;
    // The limit is divided before each multiplication, so count cannot overflow; -1 marks too many
    // and ends the loop. For 3 treatments in 4 blocks count goes 6, 36, 216, 1296.
    for (int64_t m = 0; m < b && count > 0; ++m)
      count = plan.orders > 0 && count <= kMaxExact / plan.orders ? count * plan.orders : -1;
    if (count < 0 || count > kMaxExact) {
      // Worked in logarithms because the number itself may not fit any integer. For 20 blocks of 3
      // treatments, 20 * log10(6) = 15.563, so the exponent is 15, the leading part 10^0.563, and
      // the message says 3.66e15.
      const double log10Count = static_cast<double>(b) * std::lgamma(static_cast<double>(plan.treatments) + 1) /
                                std::log(10.0);
      const double exponent = std::floor(log10Count);
      throw TestError(
          fmt::format("exact: {} blocks of {} treatments have ({}!)^{} = about {:.3g}e{} permutations "
                      "within blocks, more than the {} (max_exact) the exact mode enumerates; use Monte "
                      "Carlo resampling",
                      b, plan.treatments, plan.treatments, b, std::pow(10.0, log10Count - exponent), exponent,
                      kMaxExact));
    }
    plan.count = count;
  } else {
    plan.count = o.resamples;
  }
  // Takes the final count, so it has to follow both branches above.
  detail::CheckKept(o, plan.count);
  return plan;
}

}  // namespace

// Needs the data as well as the options, since dropped blocks lower an exact count: two treatments
// in 10 blocks with one dropped give 2^9 = 512.
int64_t CountCompleteBlocks(Groups groups, const Options &options) { return PlanBlocks(groups, options).count; }

Result RunCompleteBlocks(Groups groups, const Options &options, const Progress &progress) {
  const BlockPlan plan = PlanBlocks(groups, options);
  const auto k = plan.treatments, b = static_cast<int64_t>(plan.kept.size());
  // Entry m * k + j is treatment j in the m-th kept block; m counts kept blocks, not those given.
  std::vector<double> x;  // block-major
  x.reserve(static_cast<std::size_t>(b * k));
  for (int64_t m : plan.kept)
    for (int64_t j = 0; j < k; ++j) x.push_back(groups[static_cast<std::size_t>(j)][static_cast<std::size_t>(m)]);
  // Whole steps of the data's decimal grid where they have one (Decimal.h).
  const detail::DecimalGrid grid = detail::DecimalGrid::Find(groups);
  // From here x may hold grid steps instead of the data's own units, hence the two ways of taking
  // a mean further down.
  if (grid.Found())
    for (double &v : x) v = grid.Whole(v);
  detail::Sample s;
  s.def = plan.def;
  detail::SetBlocks(s, x, b, k);
  const detail::Evaluation observed = detail::Observed(s);
  if (std::isnan(observed.value))
    throw TestError(fmt::format("the observed {} statistic is undefined (NaN) for these data", s.def->name));
  // The sample has to be complete, observed value included, before the tally and the worker
  // threads use it.
  detail::SetObserved(s, observed);

  Result r;
  r.design = options.design;
  r.statistic = s.def->name;
  r.statisticLabel = s.def->label;
  r.alternative = options.alternative;
  r.twoSided = options.twoSided;
  r.observed = observed.value;
  r.upperTailOnly = s.def->comparison == detail::Comparison::kBlockSquares;
  r.nullCentre = s.def->id == detail::Id::kPage ? detail::PageCentre(s) : 0;
  r.groups = plan.summaries;
  for (int64_t j = 0; j < k; ++j) {
    std::vector<double> column;
    for (int64_t m = 0; m < b; ++m) column.push_back(x[static_cast<std::size_t>(m * k + j)]);
    r.groups[static_cast<std::size_t>(j)].mean = grid.Found() ? grid.Mean(column) : detail::Moments(column).mean;
  }
  r.ties = detail::TiesOnGrid(grid);
  r.exact = options.exact;
  r.evaluated = plan.count;
  r.engine = Name(Engine::kLarge);
  r.generator = options.exact ? detail::kEnumeratedGenerator : detail::GeneratorOf(Engine::kLarge);
  if (s.def->effect == detail::EffectKind::kKendallW) {
    r.hasEffectSize = true;
    r.effectSizeName = "Kendall's W";
    // Scales Friedman's statistic by its largest value, b(k - 1): with 10 blocks and 3 treatments,
    // 12 becomes 12 / 20 = 0.6.
    r.effectSize = observed.value / (static_cast<double>(b) * static_cast<double>(k - 1));
  }

  detail::Tally tally(s, options.alternative, observed, options.keepNullDistribution, nullptr,
                      options.nullDistributionSink);
  if (options.keepNullDistribution && options.nullDistributionSink == nullptr)
    tally.statistics.reserve(static_cast<std::size_t>(plan.count));
  // Must be set before the first relabelling is counted, as the tally sees each one once.
  if (detail::Doubled(options)) tally.CountBothTails();
  const int threads = detail::ThreadCount(options.threads);
  // Chunks for every thread of every process, this process running its range.
  const std::vector<int64_t> firsts = detail::EvenChunks(plan.count, detail::Workers(threads, options.partition),
                                                         1 << 12);
  // firsts holds the chunk bounds, chunk i running from firsts[i] up to firsts[i + 1], so there is
  // one chunk fewer than entries.
  const detail::ChunkRange range = detail::PartChunks(static_cast<int64_t>(firsts.size()) - 1, options.partition);
  detail::WorkShare share(&progress, firsts[range.end] - firsts[range.begin]);
  const auto kk = static_cast<std::size_t>(k);
  if (options.exact) {
    // Every block's k! orders in lexicographic order; relabelling c takes
    // order (c / (k!)^m) mod k! in block m.
    std::vector<int32_t> orders;
    std::vector<int32_t> one(kk);
    std::iota(one.begin(), one.end(), 0);
    // The do-while keeps the starting order 0, 1, ..., k - 1 as row 0. For k = 3 the rows are 012,
    // 021, 102, 120, 201, 210, stored end to end with k entries each.
    do orders.insert(orders.end(), one.begin(), one.end());
    while (std::next_permutation(one.begin(), one.end()));
    const int64_t per = plan.orders;
    detail::RunTallied(
        threads, firsts, share, tally,
        [&](int64_t part, int, detail::Tally &t, detail::Ticker &ticker) {
          // Each chunk has its own digits, order and scratch; the threads share only s and the
          // table of orders, which they just read.
          std::vector<int64_t> digit(static_cast<std::size_t>(b));
          std::vector<int32_t> order(x.size());
          std::vector<double> scratch(2 * kk);
          // Rewrites the k entries of block m from the table row its digit names, shifted by m * k
          // to become positions in x.
          const auto place = [&](int64_t m) {
            const int32_t *from = orders.data() + digit[static_cast<std::size_t>(m)] * k;
            for (int64_t j = 0; j < k; ++j)
              order[static_cast<std::size_t>(m * k + j)] = static_cast<int32_t>(m * k + from[j]);
          };
          int64_t c = firsts[part];
          // Splits the chunk's first index into base-k! digits, so a chunk can start anywhere
          // without replaying earlier ones. With k = 3, b = 2 and index 8, the digits are 2 and 1:
          // block 0 takes row 102 and block 1 takes row 021, giving the order 1, 0, 2, 3, 5, 4.
          for (int64_t m = 0; m < b; ++m, c /= per) digit[static_cast<std::size_t>(m)] = c % per, place(m);
          for (int64_t index = firsts[part]; index < firsts[part + 1]; ++index) {
            t.Add(detail::EvaluateBlocks(s, order.data(), scratch.data()), 0);
            if (!ticker.Step()) return;
            for (int64_t m = 0; m < b; ++m) {  // the next relabelling: block 1 fastest
              auto &d = digit[static_cast<std::size_t>(m)];
              // A digit that wraps to 0 carries into the next block, otherwise the loop stops, so
              // few blocks are rewritten per step. With k = 3, digits 5, 1 become 0, 2.
              d = d + 1 == per ? 0 : d + 1;
              place(m);
              if (d != 0) break;
            }
          }
        },
        range);
  } else {
    detail::RunTallied(
        threads, firsts, share, tally,
        [&](int64_t part, int, detail::Tally &t, detail::Ticker &ticker) {
          std::vector<int32_t> order(x.size()), local(kk);
          std::vector<double> scratch(2 * kk);
          for (int64_t resample = firsts[part]; resample < firsts[part + 1]; ++resample) {
            // All blocks of one resample draw from this single sequence in turn, so changing the
            // order of the block loop would change the later shuffles and the results.
            detail::PhiloxWords words(options.stream, resample);
            for (int64_t m = 0; m < b; ++m) {
              detail::ShuffleAll(words, local.data(), static_cast<int32_t>(k));
              for (int64_t j = 0; j < k; ++j)
                order[static_cast<std::size_t>(m * k + j)] = static_cast<int32_t>(m * k + local[j]);
            }
            t.Add(detail::EvaluateBlocks(s, order.data(), scratch.data()), 0);
            if (!ticker.Step()) return;
          }
        },
        range);
  }
  // Until this call the tally covers just this process's range of chunks.
  if (options.partition != nullptr) tally.Combine(*options.partition);
  if (progress) progress(plan.count, plan.count);
  detail::SetPValue(r, tally, options);
  // Moved out last, once SetPValue has had the whole tally.
  r.nullDistribution = std::move(tally.statistics);
  return r;
}

}  // namespace quibrel::engine
