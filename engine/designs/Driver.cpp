#include "Driver.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include <boost/math/special_functions/beta.hpp>
#include <fmt/format.h>

#include "Asymptotic.h"
#include "CompleteBlocks.h"
#include "Counting.h"
#include "Decimal.h"
#include "Engines.h"
#include "Estimates.h"
#include "Frame.h"
#include "Prepared.h"
#include "Scores.h"
#include "Statistics.h"

namespace quibrel::engine {

using detail::EffectKind;
using detail::EstimateKind;
using detail::Family;
using detail::Plan;
using detail::Prepared;
using detail::CountingWork;
using detail::Interval;
using detail::Sample;
using detail::Scores;

namespace {

constexpr std::size_t kCentreSample = 65536;

std::string Decimal(detail::UInt128 v) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return digits;
}

// How many splits (or, given only n, sign patterns) the data have, for the
// message that refuses to enumerate them: every digit while the count fits in
// 128 bits, else its size from log-gamma.
std::string EnumerationSize(std::span<const int64_t> sizes, bool signFlips) {
  using detail::UInt128;
  const UInt128 most = ~UInt128{0};
  int64_t n = 0;
  for (int64_t size : sizes) n += size;
  double log10Count = 0;
  if (signFlips) {
    if (n < 128) return Decimal(UInt128{1} << n);
    log10Count = static_cast<double>(n) * std::log10(2.0);
  } else {
    // Each step count * (seen + i) / i is whole; dividing by the common factor
    // of count and i first keeps the product no larger than its result.
    UInt128 count = 1;
    bool fits = true;
    int64_t seen = 0;
    for (int64_t size : sizes) {
      for (int64_t i = 1; i <= size && fits; ++i) {
        UInt128 a = count, b = static_cast<UInt128>(i);
        while (b != 0) a = std::exchange(b, a % b);
        const UInt128 factor = static_cast<UInt128>(seen + i) / (static_cast<UInt128>(i) / a);
        if (count / a > most / factor) fits = false;
        else count = count / a * factor;
      }
      seen += size;
    }
    if (fits) return Decimal(count);
    log10Count = std::lgamma(static_cast<double>(n) + 1);
    for (int64_t size : sizes) log10Count -= std::lgamma(static_cast<double>(size) + 1);
    log10Count /= std::log(10.0);
  }
  const double exponent = std::floor(log10Count);
  return fmt::format("about {:.3g}e{}", std::pow(10.0, log10Count - exponent), exponent);
}

// n!, every digit while it fits in 128 bits, else its size from log-gamma.
std::string Factorial(int64_t n) {
  detail::UInt128 count = 1;
  for (int64_t i = 2; i <= n; ++i) {
    if (count > ~detail::UInt128{0} / static_cast<detail::UInt128>(i)) {
      const double log10Count = std::lgamma(static_cast<double>(n) + 1) / std::log(10.0);
      const double exponent = std::floor(log10Count);
      return fmt::format("about {:.3g}e{}", std::pow(10.0, log10Count - exponent), exponent);
    }
    count *= static_cast<detail::UInt128>(i);
  }
  return Decimal(count);
}

// The start of every refusal of an exact test beyond the cap.
std::string TooManyToEnumerate(std::span<const int64_t> sizes, bool signFlips) {
  return fmt::format("exact: these data have {} {}, more than the {} the exact mode enumerates",
                     EnumerationSize(sizes, signFlips), signFlips ? "sign patterns" : "splits", kMaxExact);
}

// Statistics keyed by a sum of scores: their exact distribution can be counted.
bool Countable(const detail::StatisticDef &def) {
  return def.comparison == detail::Comparison::kGroup1Sum || def.comparison == detail::Comparison::kSignedSum;
}

// The prepared scores as whole numbers (as doubles: they may be too spread
// to count), or empty where no 10^-d makes them so; *scale: the whole
// numbers per unit of the prepared values. See CountExact.
std::vector<double> WholeScores(const Prepared &p, double *scale) {
  const detail::Sample &s = p.sample;
  const std::size_t n = s.values.size();
  std::vector<double> x(n), size(n);
  if (p.def->scores == Scores::kScored) {
    *scale = detail::WholeScoreFactor(s.values);
    if (*scale == 0) return {};
    for (std::size_t i = 0; i < n; ++i) x[i] = *scale * s.values[i];
    return x;
  }
  if (p.def->scores != Scores::kValues) {
    for (std::size_t i = 0; i < n; ++i) x[i] = 2 * s.values[i];  // mid-ranks are whole halves, exactly
    *scale = 2;
    return x;
  }
  const double down = 1 / s.unit;
  if (p.plan.family == Family::kSignFlip) {
    const bool paired = p.raw.size() == 2;
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = s.values[i];
      size[i] = (paired ? std::fabs(p.raw[0][i] * down) + std::fabs(p.raw[1][i] * down) : std::fabs(p.differences[i])) +
                std::fabs(p.mu);
    }
  } else {
    // The pooled values as Prepare forms them, before centring.
    std::size_t i = 0;
    for (std::size_t j = 0; j < p.raw.size(); ++j)
      for (double v : p.raw[j]) {
        x[i] = j == 0 ? v * down - p.mu : v * down;
        size[i++] = std::fabs(v * down) + (j == 0 ? std::fabs(p.mu) : 0);
      }
  }
  return detail::WholeMultiples(x, size, scale);
}

// Within the counting limits the scores span fewer than 2^24 units: whole
// and exact as 64-bit integers once group scores are taken from their least.
std::vector<int64_t> CountedScores(const std::vector<double> &whole, bool signFlips) {
  std::vector<int64_t> scores(whole.size());
  const double least = signFlips ? 0 : *std::min_element(whole.begin(), whole.end());
  for (std::size_t i = 0; i < whole.size(); ++i) scores[i] = static_cast<int64_t>(whole[i] - least);
  return scores;
}

}  // namespace

void detail::CheckOptions(const Options &o) {
  CheckResamples(o.resamples);
  if (o.stream < 0 || o.stream > kMaxStream)
    throw OptionError(fmt::format("the stream must be a whole number from 0 to {}", kMaxStream));
  if (!(o.confLevel > 0 && o.confLevel < 1))
    throw OptionError(fmt::format("the confidence level must lie strictly between 0 and 1 (got {})", o.confLevel));
  if (o.threads < 0) throw OptionError("the number of threads must not be negative (0: every core)");
  if (!std::isfinite(o.mu)) throw OptionError("mu must be a finite number");
  // Within blocks RunBlocked reads the form itself, and plans without it.
  if (o.blockRanks)
    throw OptionError(
        fmt::format("the block-ranks option ({}) applies to rank statistics within blocks (ranksum, "
                    "kruskal with block labels); this test has no blocks",
                    Name(*o.blockRanks)));
}

namespace {

// Scans a group: refuses infinities, and missing values unless the policy
// drops them; returns how many it drops.
int64_t Scan(std::span<const double> group, Missing missing, std::size_t index) {
  int64_t dropped = 0;
  for (std::size_t i = 0; i < group.size(); ++i) {
    const double v = group[i];
    if (std::isnan(v)) {
      if (missing == Missing::kRaise)
        throw TestError(
            fmt::format("group {} has a missing value (NaN) at position {}; drop missing values to "
                        "test the rest",
                        index + 1, i + 1));
      ++dropped;
    } else if (!std::isfinite(v)) {
      throw TestError(fmt::format("group {} has an infinite value at position {}", index + 1, i + 1));
    }
  }
  return dropped;
}

bool AllEqual(std::span<const double> v) {
  return std::all_of(v.begin(), v.end(), [&](double x) { return x == v.front(); });
}

}  // namespace

detail::Plan detail::MakePlan(Groups groups, const Options &o, bool mayCount) {
  CheckOptions(o);
  Plan plan;
  const std::size_t k = groups.size();
  switch (o.design) {
    case Design::kIndependent:
      if (k < 2) throw TestError("independent groups: give at least two groups");
      break;
    case Design::kPaired:
      if (k != 2) throw TestError("paired: give exactly two groups (x and y, matched by position)");
      if (groups[0].size() != groups[1].size())
        throw TestError(
            fmt::format("paired: the groups differ in length ({} and {} values)", groups[0].size(), groups[1].size()));
      break;
    case Design::kOneSample:
      if (k != 1) throw TestError("one-sample: give exactly one group");
      break;
    case Design::kCompleteBlocks:  // its own plan (CompleteBlocks.h): no screen, no block labels
      throw OptionError(
          "the complete-blocks design is a single test of k treatments over whole blocks: screens and "
          "block labels do not take it");
    case Design::kAssociation:
      if (k != 2) throw TestError("association: give exactly two variables (x and y, matched by position)");
      if (groups[0].size() != groups[1].size())
        throw TestError(fmt::format("association: x and y differ in length ({} and {} values)", groups[0].size(),
                                    groups[1].size()));
      if (o.mu != 0) throw OptionError("mu does not apply to association: its null is no association at all");
      break;
  }
  plan.def = &detail::FindStatistic(o.design, k, o.statistic);
  const auto *def = plan.def;
  plan.family = def->family == Family::kGroups || def->family == Family::kOrdered ? def->family
                                                                                  : detail::FamilyOf(o.design, k);
  if (o.design == Design::kIndependent && k > 2 && o.mu != 0)
    throw OptionError("mu applies to one or two groups (a shift of group 1), not to more");
  if (plan.family == Family::kOrdered && o.mu != 0)
    throw OptionError(
        fmt::format("mu does not apply to the {} statistic: its null is no trend across the groups", def->name));
  if (!o.scores.empty()) {
    if (def->id != detail::Id::kLinearByLinear)
      throw OptionError(fmt::format("group scores apply to the lbl statistic only (not to {})", def->name));
    if (o.scores.size() != k)
      throw TestError(fmt::format("lbl: {} group scores for {} groups; give one score for each group, in order",
                                  o.scores.size(), k));
    for (std::size_t j = 0; j < k; ++j)
      if (!std::isfinite(o.scores[j]))
        throw OptionError(fmt::format("lbl: group score {} is not a finite number", j + 1));
    if (AllEqual(o.scores))
      throw OptionError("lbl: every group score is equal, so the statistic cannot vary: give scores that differ");
  }
  if (plan.family == Family::kGroups && o.alternative != Alternative::kTwoSided)
    throw OptionError(
        fmt::format("the {} statistic grows with any difference between groups: only the two-sided "
                    "alternative applies",
                    def->name));
  if (plan.family == Family::kGroups && o.twoSided == TwoSided::kDoubled)
    throw OptionError(fmt::format("the {} statistic has one tail: a doubled two-sided p does not apply", def->name));

  // Missing values: paired and association drop the whole pair.
  auto &summaries = plan.summaries;
  summaries.resize(k);
  const bool pairs = o.design == Design::kPaired || o.design == Design::kAssociation;
  if (pairs) {
    for (std::size_t i = 0; i < groups[0].size(); ++i) {
      const double a = groups[0][i], b = groups[1][i];
      if (std::isnan(a) || std::isnan(b)) {
        if (o.missing == Missing::kRaise)
          throw TestError(
              fmt::format("pair {} has a missing value (NaN); drop missing values to test the rest", i + 1));
        ++summaries[std::isnan(a) ? 0 : 1].dropped;
      } else if (!std::isfinite(a) || !std::isfinite(b)) {
        throw TestError(fmt::format("pair {} has an infinite value", i + 1));
      }
    }
    const int64_t pairs = static_cast<int64_t>(groups[0].size()) - summaries[0].dropped - summaries[1].dropped;
    summaries[0].n = summaries[1].n = pairs;
  } else {
    for (std::size_t j = 0; j < k; ++j) {
      summaries[j].dropped = Scan(groups[j], o.missing, j);
      summaries[j].n = static_cast<int64_t>(groups[j].size()) - summaries[j].dropped;
    }
  }
  int64_t total = 0;
  for (std::size_t j = 0; j < k; ++j) {
    if (summaries[j].n == 0) throw TestError(fmt::format("group {} has no values", j + 1));
    total += summaries[j].n;
  }
  if (o.design != Design::kIndependent) total = summaries[0].n;
  if (total > kMaxValues) throw TestError(fmt::format("{} values; at most {} can be tested", total, kMaxValues));
  // What is tested: the groups' sizes, or for sign flips the differences.
  std::vector<int64_t> sizes{total};
  if (plan.family == Family::kSignFlip) {
    if (total < 2) throw TestError("a sign-flip test needs at least 2 differences");
  } else if (plan.family != Family::kAssociation) {
    sizes.clear();
    for (const auto &g : summaries) sizes.push_back(g.n);
  }
  if (const char *refusal = detail::TooFew(*def, sizes)) throw TestError(refusal);
  plan.n = total;

  if (o.engine == Engine::kLibrary && total > kLibraryMaxValues)
    throw TestError(fmt::format("{} values in all; the library engine takes at most {} (use the large engine)", total,
                                kLibraryMaxValues));
  plan.engine = o.engine == Engine::kAuto ? (total <= kLibraryMaxValues ? Engine::kLibrary : Engine::kLarge) : o.engine;

  if (o.asymptotic) {
    detail::CheckApproximation(o, *def);
    plan.count = 0;  // nothing is evaluated one by one
  } else if (o.exact && plan.family == Family::kAssociation) {
    plan.count = CountPermutations(total, kMaxExact);
    if (plan.count < 0)
      throw TestError(
          fmt::format("exact: {} pairs have {}! = {} orders, more than the {} the exact mode enumerates; "
                      "use Monte Carlo resampling",
                      total, total, Factorial(total), kMaxExact));
  } else if (o.exact) {
    const bool signFlips = plan.family == Family::kSignFlip;
    if (signFlips) plan.count = total < 63 && (int64_t{1} << total) <= kMaxExact ? int64_t{1} << total : -1;
    else plan.count = CountSplits(sizes, kMaxExact);
    if (plan.count < 0 && mayCount && Countable(*def)) {
      plan.counting = true;  // RunTest decides from the values whether it can
      plan.count = 0;
    } else if (plan.count < 0) {
      throw TestError(fmt::format("{}; use Monte Carlo resampling", TooManyToEnumerate(sizes, signFlips)));
    }
  } else {
    plan.count = o.resamples;
  }
  detail::CheckKept(o, plan.count);
  return plan;
}

detail::Prepared detail::Prepare(Groups groups, const Options &o) {
  Prepared p;
  p.plan = MakePlan(groups, o);
  p.def = p.plan.def;
  const std::size_t k = groups.size();
  auto &summaries = p.plan.summaries;
  const bool dropped = std::any_of(summaries.begin(), summaries.end(), [](const auto &g) { return g.dropped > 0; });
  p.kept.resize(k);
  if (o.design == Design::kPaired || o.design == Design::kAssociation) {
    p.raw = {groups[0], groups[1]};
    if (dropped) {
      for (std::size_t i = 0; i < groups[0].size(); ++i)
        if (!std::isnan(groups[0][i]) && !std::isnan(groups[1][i]))
          p.kept[0].push_back(groups[0][i]), p.kept[1].push_back(groups[1][i]);
      p.raw = {p.kept[0], p.kept[1]};
    }
  } else {
    for (std::size_t j = 0; j < k; ++j) {
      if (summaries[j].dropped > 0) {
        p.kept[j].reserve(static_cast<std::size_t>(summaries[j].n));
        std::copy_if(groups[j].begin(), groups[j].end(), std::back_inserter(p.kept[j]),
                     [](double v) { return !std::isnan(v); });
      }
      p.raw.push_back(summaries[j].dropped > 0 ? std::span<const double>(p.kept[j]) : groups[j]);
    }
  }
  double largest = std::fabs(o.mu);
  for (std::size_t j = 0; j < k; ++j)
    for (double v : p.raw[j]) largest = std::max(largest, std::fabs(v));

  // Everything is formed from the data divided by a power of two (exactly),
  // so that no square overflows or underflows; results in the data's units
  // are multiplied back.
  detail::Sample &s = p.sample;
  s.def = p.def;
  s.unit = detail::ScaleFor(largest);
  const double down = 1 / s.unit;  // a power of two, 2^-768 at the least
  p.mu = o.mu * down;
  for (std::size_t j = 0; j < k; ++j) {
    const detail::Pair mean = detail::MeanPair(p.raw[j], down);
    summaries[j].mean = (mean.hi + mean.lo) * s.unit;
  }
  if (p.plan.family == Family::kAssociation) {
    // x and y each by a scale of its own (SetPairs): one shared with values
    // far larger would wash the other out.
    detail::SetPairs(s, p.raw[0], p.raw[1]);
    return p;
  }
  if (p.plan.family == Family::kSignFlip) {
    const auto n = static_cast<std::size_t>(p.plan.n);
    for (std::size_t i = 0; i < n; ++i)
      p.differences.push_back(o.design == Design::kPaired ? p.raw[0][i] * down - p.raw[1][i] * down
                                                          : p.raw[0][i] * down);
    std::vector<double> d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = p.differences[i] - p.mu;
    if (p.def->scores != Scores::kValues) {
      // Ranks of |d|: among the non-zero differences (Wilcoxon), or among
      // all of them (Pratt). Either way a zero's signed rank is 0, so it
      // contributes nothing whatever its sign.
      const bool pratt = o.zeroMethod == ZeroMethod::kPratt;
      std::vector<double> magnitudes;
      for (double v : d)
        if (pratt || v != 0) magnitudes.push_back(std::fabs(v));
      const std::vector<double> ranks = detail::MidRanks(magnitudes);
      s.values.assign(n, 0.0);
      for (std::size_t i = 0, r = 0; i < n; ++i) {
        if (d[i] != 0) s.values[i] = d[i] > 0 ? ranks[r] : -ranks[r];
        if (pratt || d[i] != 0) ++r;
      }
    } else {
      s.values = std::move(d);
    }
    if (p.def->needsVariation && std::all_of(s.values.begin(), s.values.end(), [](double v) { return v == 0; }))
      throw TestError(fmt::format("every difference is zero: the {} statistic is undefined", p.def->name));
    s.sizes = {static_cast<int64_t>(n)};
  } else {
    // Group 1 - mu against group 2: the null hypothesis of a shift mu.
    std::vector<double> pooled;
    pooled.reserve(static_cast<std::size_t>(p.plan.n));
    for (const auto &g : p.raw) {
      for (double v : g) pooled.push_back(v * down);
      s.sizes.push_back(static_cast<int64_t>(g.size()));
    }
    if (p.mu != 0)
      for (int64_t i = 0; i < s.sizes[0]; ++i) pooled[static_cast<std::size_t>(i)] -= p.mu;
    if (p.def->needsVariation && AllEqual(pooled))
      throw TestError(fmt::format("all values are equal: the {} statistic is undefined", p.def->name));
    if (p.def->scores == Scores::kLevels) {
      // Dense ranks 0 .. levels - 1 (ties share a level), each position's
      // place in ascending order and the end of each place's run of ties.
      std::vector<int32_t> byValue(pooled.size());
      std::iota(byValue.begin(), byValue.end(), 0);
      std::stable_sort(byValue.begin(), byValue.end(), [&](int32_t a, int32_t b) { return pooled[a] < pooled[b]; });
      s.byX.resize(pooled.size());
      for (std::size_t i = 0; i < byValue.size(); ++i) s.byX[byValue[i]] = static_cast<int32_t>(i);
      s.values.assign(pooled.size(), 0.0);
      s.runEnd.assign(pooled.size(), 0);
      for (std::size_t i = 0, start = 0; i < byValue.size(); ++i) {
        if (i > 0 && pooled[byValue[i]] != pooled[byValue[i - 1]]) ++s.levels, start = i;
        s.values[byValue[i]] = static_cast<double>(s.levels);
        if (i + 1 == byValue.size() || pooled[byValue[i + 1]] != pooled[byValue[i]])
          std::fill(s.runEnd.begin() + static_cast<std::ptrdiff_t>(start),
                    s.runEnd.begin() + static_cast<std::ptrdiff_t>(i) + 1, static_cast<int32_t>(i + 1));
      }
      ++s.levels;
    } else if (p.def->scores == Scores::kScored) {
      s.values = detail::ScoresOf(p.def->scoreFunction, pooled, s.sizes);
      if (AllEqual(s.values))
        throw TestError(fmt::format("the {} scores of these values are all equal: the {} statistic is undefined",
                                    p.def->name, p.def->name));
      if (p.def->reversed)
        for (double &a : s.values) a = -a;
      if (p.def->comparison == detail::Comparison::kBetweenSquares) {
        // Centred, as kruskal's ranks: sum_j S_j^2 / n_j is then the
        // between-group sum of squares itself.
        const detail::Pair mean = detail::MeanPair(s.values);
        for (double &a : s.values) a = (a - mean.hi) - mean.lo;
      }
    } else if (p.def->scores != Scores::kValues) {
      s.values = detail::MidRanks(pooled);
      // Centred: their deviations from their mean, whole halves still.
      if (p.def->scores == Scores::kCentredRanks)
        for (double &r : s.values) r -= static_cast<double>(p.plan.n + 1) / 2;
    } else {
      // Both the statistics and their comparison are unchanged by adding a
      // constant; centring on the median (a data value, or the midpoint of
      // two) keeps large common offsets from cancelling in sums of squares.
      // Any centre amid the data serves; past kCentreSample values the
      // median of an evenly spaced sample of them spares a copy of all.
      const std::size_t stride = (pooled.size() + kCentreSample - 1) / kCentreSample;
      std::vector<double> sample;
      for (std::size_t i = 0; i < pooled.size(); i += stride) sample.push_back(pooled[i]);
      const double centre = detail::Median(sample.data(), sample.data() + sample.size());
      for (double &v : pooled) v -= centre;
      s.values = std::move(pooled);
    }
    if (p.def->comparison == detail::Comparison::kScoredSum) {
      s.groupScores = detail::GroupScores(o, k);
    }
  }
  detail::FillTotalsAndTolerance(s);
  return p;
}

detail::SumTails detail::CountExact(const Prepared &p, const Progress *progress, unsigned tails) {
  const Sample &s = p.sample;
  const bool signFlips = p.plan.family == Family::kSignFlip;
  double scale = 1;
  const std::vector<double> whole = WholeScores(p, &scale);
  if (whole.empty() && p.def->scores == Scores::kScored)
    throw TestError(
        fmt::format("{}, and the {} scores of these values are not whole numbers, halves or quarters, so "
                    "their sum cannot be counted instead: use Monte Carlo resampling",
                    TooManyToEnumerate(s.sizes, signFlips), p.def->name));
  if (whole.empty())
    throw TestError(
        fmt::format("{}, and their scores are not whole numbers of a unit down to 10^-{}, so the sum "
                    "cannot be counted instead: use Monte Carlo resampling",
                    TooManyToEnumerate(s.sizes, signFlips), detail::kMostDecimals));
  const auto n1 = signFlips ? 0 : s.sizes[0];
  const CountingWork work = signFlips ? SignedSumWork(whole) : GroupSumWork(whole, n1);
  if (!work.Allowed())
    // Short enough for a 256-byte error buffer at any size.
    throw TestError(
        fmt::format("{}; counting its sum instead needs {:.3g} additions over {:.3g} counts, past "
                    "max_counting_cells or max_counting_table: use Monte Carlo resampling",
                    TooManyToEnumerate(s.sizes, signFlips), work.additions, work.table));
  const std::vector<int64_t> scores = CountedScores(whole, signFlips);
  return signFlips ? SignedSumTails(scores, progress) : GroupSumTails(scores, n1, work, tails, progress);
}

detail::Interval detail::CountedShift(const Prepared &p, const Options &o, const Progress *progress) {
  const Sample &s = p.sample;
  const bool signFlips = p.plan.family == Family::kSignFlip;
  Interval out;
  double scale = 1;
  const std::vector<double> whole = WholeScores(p, &scale);
  if (whole.empty()) {  // CountExact refuses these first
    out.skipped = "interval skipped: the scores are not whole numbers of a unit, so it cannot be counted";
    return out;
  }
  const auto n1 = signFlips ? 0 : s.sizes[0];
  const CountingWork work = signFlips ? SignedShiftWork(whole) : GroupShiftWork(whole, n1);
  const bool cells = work.additions > static_cast<double>(kMaxCountingCells),
             table = work.table > static_cast<double>(kMaxCountingTable);
  if (cells || table) {
    out.skipped = fmt::format("interval skipped: counting it needs {:.3g} additions over {:.3g} counts, past {}",
                              work.additions, work.table,
                              cells && table ? "max_counting_cells and max_counting_table"
                              : cells        ? "max_counting_cells"
                                             : "max_counting_table");
    return out;
  }
  // A drop of the whole-number sum is a drop of the key by drop / scale
  // (twice that for a sign flip), formed as the enumerated interval forms it.
  const detail::ShiftForm form{[&](int64_t drop, int64_t moved) {
                                 const double d = static_cast<double>(signFlips ? 2 * drop : drop);
                                 return detail::ShiftThreshold(s, d / scale, moved);
                               },
                               scale};
  const std::vector<int64_t> scores = CountedScores(whole, signFlips);
  return signFlips ? detail::SignedShiftInterval(scores, form, o.alternative, o.confLevel, progress)
                   : detail::GroupShiftInterval(scores, n1, form, o.alternative, o.confLevel, progress);
}

namespace {

detail::ShiftRule ShiftRuleOf(const Options &o, bool exact, int64_t evaluated) {
  return {o.alternative, o.confLevel, exact ? 0 : 1, exact ? evaluated : evaluated + 1};
}

// An interval for the effect, formed in the prepared data's unit, in the
// data's own units and moved by mu (the shift tested).
void SetInterval(Result &r, const detail::Interval &i, double unit, double mu) {
  r.hasConfInt = true;
  r.confLow = i.low * unit + mu;
  r.confHigh = i.high * unit + mu;
  r.confLevel = i.level;
  r.confMethod = i.method;
}

// A Hodges-Lehmann estimate with its interval, or the note saying why it
// was skipped.
void SetHodgesLehmann(Result &r, const detail::Interval &i, const char *name, double unit) {
  r.estimateNote = i.skipped;
  if (!i.valid) return;
  r.hasEstimate = true;
  r.estimateName = name;
  r.estimate = i.estimate * unit;
  SetInterval(r, i, unit, 0);
}

void AddEstimates(const Prepared &p, const Options &o, const detail::ShiftRule &shiftRule, detail::Tally &tally,
                  Result &r) {
  const auto level = o.confLevel;
  const double unit = p.sample.unit, down = 1 / unit;
  // The raw groups divided by unit, for the estimates formed from them.
  const auto scaled = [&](std::size_t j) {
    std::vector<double> v(p.raw[j].begin(), p.raw[j].end());
    for (double &x : v) x *= down;
    return v;
  };
  switch (p.def->estimate) {
    case EstimateKind::kMeanDifference:
      r.hasEstimate = true;
      r.estimateName = "difference of means";
      r.estimate = detail::Difference(detail::MeanPair(p.raw[0], down), detail::MeanPair(p.raw[1], down)) * unit;
      break;
    case EstimateKind::kMedianDifference: {
      r.hasEstimate = true;
      r.estimateName = "difference of medians";
      std::vector<double> a = scaled(0), b = scaled(1);
      r.estimate = (detail::Median(a.data(), a.data() + a.size()) - detail::Median(b.data(), b.data() + b.size())) *
                   unit;
      break;
    }
    case EstimateKind::kLocationShift:
      SetHodgesLehmann(r, detail::HodgesLehmannShift(scaled(0), scaled(1), o.alternative, level),
                       "difference in location", unit);
      break;
    case EstimateKind::kPseudomedian:
      SetHodgesLehmann(r, detail::HodgesLehmannCentre(p.differences, o.alternative, level), "(pseudo)median", unit);
      break;
    case EstimateKind::kMean: {
      r.hasEstimate = true;
      r.estimateName = o.design == Design::kPaired ? "mean difference" : "mean";
      const detail::Pair mean = detail::MeanPair(p.differences);
      r.estimate = (mean.hi + mean.lo) * unit;
      break;
    }
    case EstimateKind::kCorrelation:
    case EstimateKind::kFisherZ:
      r.hasEstimate = true;
      r.estimateName = p.def->label;
      r.estimate = r.observed;
      if (p.def->estimate == EstimateKind::kFisherZ) {
        if (p.plan.n > 3) SetInterval(r, detail::FisherZInterval(r.observed, p.plan.n, o.alternative, level), 1, 0);
        else r.estimateNote = "interval skipped: Fisher's z needs at least 4 pairs";
      }
      break;
    case EstimateKind::kNone:
      break;
  }
  // A statistic that inverts a shift (StatisticDef::invertsShift) kept its thresholds.
  if (tally.KeepsShifts()) {
    const detail::Interval i = detail::ShiftInterval(tally.shifts, tally.always, shiftRule);
    if (i.valid) SetInterval(r, i, unit, o.mu);
  }
  if (r.hasConfInt) r.confLevelAsked = level;
  // Effect sizes are ratios: the scaled data give them unchanged. Each
  // belongs with its statistic: a standardised difference for means, the
  // rank-biserial correlation for ranks, a share of variation for k groups;
  // none for medians.
  const auto effect = [&](const char *name, double value) {
    if (std::isnan(value)) return;  // undefined (no variation): nothing to report
    r.hasEffectSize = true;
    r.effectSizeName = name;
    r.effectSize = value;
  };
  switch (p.def->effect) {
    case EffectKind::kHedgesG:
      effect("Hedges' g", detail::HedgesG(p.raw[0], p.raw[1], down));
      break;
    case EffectKind::kRankBiserial:
      effect("rank-biserial correlation", detail::RankBiserial(r.observed, p.raw[0].size(), p.raw[1].size()));
      break;
    case EffectKind::kEtaSquared:  // F is t squared for two groups: t's effect size
      if (p.raw.size() == 2) effect("Hedges' g", detail::HedgesG(p.raw[0], p.raw[1], down));
      else effect("eta squared", detail::EtaSquared(p.raw, down));
      break;
    case EffectKind::kEpsilonSquared:
      effect("epsilon squared", r.observed / static_cast<double>(p.plan.n - 1));
      break;
    case EffectKind::kCohenDz:
      effect("Cohen's d_z", detail::CohenDz(p.differences, p.mu));
      break;
    case EffectKind::kMatchedPairsRankBiserial:
      effect("matched-pairs rank-biserial", detail::MatchedPairsRankBiserial(p.sample.values));
      break;
    case EffectKind::kKendallW:  // complete blocks form it themselves (CompleteBlocks.cpp)
    case EffectKind::kNone:
      break;
  }
}

}  // namespace

// Doubled, the smaller tail's count stands for the extremes, and each p (and
// the ends of its interval) is twice that tail's, at most 1.
void detail::SetPValue(Result &r, const Tally &tally, const Options &options) {
  const bool doubled = detail::Doubled(options);
  r.extreme = doubled ? std::min(tally.extreme, tally.lowerExtreme) : tally.extreme;
  const double factor = doubled ? 2 : 1;
  const auto scaled = [&](double p) { return std::min(1.0, factor * p); };
  if (options.exact) {
    r.pvalue = scaled(static_cast<double>(r.extreme) / static_cast<double>(r.evaluated));
    r.exactExtreme = static_cast<double>(r.extreme);
    r.exactTotal = static_cast<double>(r.evaluated);
    r.exactTotalLog10 = std::log10(r.exactTotal);
  } else {
    r.pvalue = scaled(MonteCarloPValue(r.extreme, r.evaluated));
    r.hasInterval = true;
    ClopperPearson(r.extreme, r.evaluated, kPValueLevel, &r.ciLow, &r.ciHigh);
    r.ciLow = scaled(r.ciLow), r.ciHigh = scaled(r.ciHigh);
  }
}

namespace {

// An exact test beyond the cap, its sum's distribution counted: the p-value
// and both counts, and the estimates that need no split of their own.
void CountedRun(const Prepared &p, const Options &o, detail::Evaluation observed, const Progress &progress, Result &r) {
  const bool doubled = detail::Doubled(o);
  const detail::SumTails t = detail::CountExact(p, &progress,
                                                doubled ? detail::kGreaterTail | detail::kLessTail
                                                : o.alternative == Alternative::kGreater ? detail::kGreaterTail
                                                : o.alternative == Alternative::kLess    ? detail::kLessTail
                                                                                         : detail::kDistanceTail);
  const double tail = doubled                                  ? std::min(t.greater, t.less)
                      : o.alternative == Alternative::kGreater ? t.greater
                      : o.alternative == Alternative::kLess    ? t.less
                                                               : t.distance;
  r.counted = true;
  r.engine = "counting";
  r.generator = detail::kCountedGenerator;
  r.pvalue = std::min(1.0, (doubled ? 2 : 1) * (tail / t.total));
  r.exactExtreme = std::ldexp(tail, t.exponent);
  r.exactTotal = std::ldexp(t.total, t.exponent);
  r.exactTotalLog10 = std::log10(t.total) + t.exponent * std::log10(2.0);
  r.exactExtremeLog10 = std::log10(tail) + t.exponent * std::log10(2.0);
  // Below 2^53 every count the table held was whole and exact.
  if (r.exactTotal < 0x1p53) {
    r.extreme = static_cast<int64_t>(r.exactExtreme);
    r.evaluated = static_cast<int64_t>(r.exactTotal);
  }
  detail::Tally none(p.sample, o.alternative, observed, false, nullptr);
  AddEstimates(p, o, ShiftRuleOf(o, true, 0), none, r);
  if (!p.def->invertsShift) return;
  // The interval for a shift, counted from tables of its own: its tables'
  // progress is not the test's, so the caller hears only that it is done
  // (and may still stop it).
  const int64_t n = p.plan.n;
  const Progress done = [&](int64_t, int64_t) { return !progress || progress(n, n); };
  const detail::Interval i = detail::CountedShift(p, o, &done);
  r.estimateNote = i.skipped;
  if (!i.valid) return;
  SetInterval(r, i, p.sample.unit, o.mu);
  r.confLevelAsked = o.confLevel;
}

// The normal (or chi-squared) approximation in place of resampling, and
// the estimates that need no resample of their own.
void AsymptoticRun(const Prepared &p, const Options &o, detail::Evaluation observed, Result &r) {
  const detail::Approximation a = detail::Approximate(p, observed, o.alternative);
  r.asymptotic = true;
  r.degreesOfFreedom = a.df;
  r.approximate = a.statistic;
  r.pvalue = a.pvalue;
  r.evaluated = 0;
  r.engine = "asymptotic";
  r.generator = detail::kNoGenerator;
  detail::Tally none(p.sample, o.alternative, observed, false, nullptr);
  AddEstimates(p, o, ShiftRuleOf(o, false, 0), none, r);
  if (p.def->invertsShift)
    r.estimateNote = "interval skipped: the asymptotic test has no resamples of its own to invert";
}

}  // namespace

const char *DefaultStatistic(Design design, std::size_t groups) {
  return detail::FindStatistic(design, groups, "").name;
}

std::string StatisticChoices(Design design) {
  if (design != Design::kIndependent) return detail::ChoicesFor(design, 1);
  return detail::ChoicesFor(design, 2);  // two-group statistics, then F and kruskal
}

std::optional<std::vector<double>> LabelScores(std::span<const std::string_view> labels) {
  std::vector<double> scores;
  for (std::string_view label : labels) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!label.empty() && blank(label.front())) label.remove_prefix(1);
    while (!label.empty() && blank(label.back())) label.remove_suffix(1);
    if (label.starts_with('+') && !label.starts_with("+-")) label.remove_prefix(1);  // from_chars takes '-' only
    double value = 0;
    // Decimal notation only: "inf", "nan" and hexadecimal are no scores.
    const auto [end, ec] = std::from_chars(label.data(), label.data() + label.size(), value,
                                           std::chars_format::general);
    if (label.empty() || ec != std::errc() || end != label.data() + label.size() || !std::isfinite(value))
      return std::nullopt;
    scores.push_back(value);
  }
  return scores;
}

double MonteCarloPValue(int64_t extreme, int64_t resamples) {
  return (static_cast<double>(extreme) + 1.0) / (static_cast<double>(resamples) + 1.0);
}

void ClopperPearson(int64_t successes, int64_t trials, double level, double *low, double *high) {
  const double alpha = 1.0 - level;
  const auto x = static_cast<double>(successes), n = static_cast<double>(trials);
  *low = successes == 0 ? 0.0 : boost::math::ibeta_inv(x, n - x + 1, alpha / 2);
  *high = successes == trials ? 1.0 : boost::math::ibeta_inv(x + 1, n - x, 1 - alpha / 2);
}

int64_t CountStatistics(Groups groups, const Options &options) {
  // Front ends size a blocked run's buffer here too: the form of its ranks
  // changes no count (the run itself refuses the form without blocks).
  Options o = options;
  o.blockRanks.reset();
  if (o.design == Design::kCompleteBlocks) return CountCompleteBlocks(groups, o);
  return detail::MakePlan(groups, o).count;
}

namespace {

// The test on the values as given (RunTest hands it whole steps of a
// decimal grid where the data have one).
Result RunOnValues(Groups groups, const Options &options, const Progress &progress) {
  Prepared p = detail::Prepare(groups, options);
  detail::Sample &s = p.sample;
  const bool library = p.plan.engine == Engine::kLibrary;
  detail::Evaluation observed = detail::Observed(s);
  if (std::isnan(observed.value))
    throw TestError(fmt::format("the observed {} statistic is undefined (NaN) for these data", p.def->name));
  detail::SetObserved(s, observed);
  const bool upperTailOnly = p.def->family == Family::kGroups;
  // Keyed by a sum, the statistic's null centre is that of its key; welch
  // and median are centred on zero.
  const bool keyed = p.def->comparison == detail::Comparison::kGroup1Sum ||
                     p.def->comparison == detail::Comparison::kSignedSum || p.def->family == Family::kOrdered;
  const double nullCentre = keyed ? detail::FromKey(s, s.keyCentre).value : 0;

  Result r;
  r.design = options.design;
  r.statistic = p.def->name;
  r.statisticLabel = p.def->label;
  r.alternative = options.alternative;
  r.observed = observed.value;
  r.upperTailOnly = upperTailOnly;
  r.twoSided = options.twoSided;
  r.nullCentre = nullCentre;
  r.groups = p.plan.summaries;
  r.exact = options.exact;
  r.evaluated = p.plan.count;
  r.engine = Name(p.plan.engine);
  r.generator = options.exact ? detail::kEnumeratedGenerator : detail::GeneratorOf(p.plan.engine);

  if (p.plan.counting) {
    CountedRun(p, options, observed, progress, r);
    return r;
  }
  if (options.asymptotic) {
    AsymptoticRun(p, options, observed, r);
    return r;
  }
  const detail::ShiftRule shiftRule = ShiftRuleOf(options, options.exact, p.plan.count);
  const bool shifts = p.def->invertsShift && shiftRule.Needed(0) <= kMaxShiftOrderStatistics;
  if (p.def->invertsShift && !shifts)
    r.estimateNote = fmt::format(
        "interval skipped: at this level it reads the {}th smallest and largest of {} "
        "thresholds, more than max_shift_order_statistics ({})",
        shiftRule.Needed(0), p.plan.count, kMaxShiftOrderStatistics);
  detail::Tally tally(s, options.alternative, observed, options.keepNullDistribution, shifts ? &shiftRule : nullptr,
                      options.nullDistributionSink);
  if (options.keepNullDistribution && options.nullDistributionSink == nullptr)
    tally.statistics.reserve(static_cast<std::size_t>(p.plan.count));
  if (detail::Doubled(options)) tally.CountBothTails();
  detail::RunSettings settings;
  settings.resamples = p.plan.count;
  settings.stream = options.stream;
  settings.threads = options.threads;
  settings.progress = &progress;
  settings.partition = options.partition;
  if (options.exact) detail::RunExact(s, settings, tally);
  else if (library) detail::RunLibraryEngine(s, settings, tally);
  else detail::RunLargeEngine(s, settings, tally);
  if (options.partition != nullptr) tally.Combine(*options.partition);
  if (progress) progress(p.plan.count, p.plan.count);

  detail::SetPValue(r, tally, options);
  AddEstimates(p, options, shiftRule, tally, r);
  r.nullDistribution = std::move(tally.statistics);
  return r;
}

}  // namespace

Result RunTest(Groups groups, const Options &options, const Progress &progress) {
  if (options.design == Design::kCompleteBlocks) return RunCompleteBlocks(groups, options, progress);
  detail::CheckOptions(options);  // before mu moves onto a grid: a NaN mu must not become 0
  using detail::DecimalGrid;
  if (options.design == Design::kAssociation && groups.size() == 2) {
    // x and y each on a grid of its own: r does not move with either's units.
    const DecimalGrid gx = DecimalGrid::Find(groups.subspan(0, 1)), gy = DecimalGrid::Find(groups.subspan(1, 1));
    if (!gx.Found() && !gy.Found()) {
      Result r = RunOnValues(groups, options, progress);
      r.ties = detail::kTiesAsRead;
      return r;
    }
    std::vector<std::vector<double>> wholes(2);
    std::vector<std::span<const double>> spans(2);
    const DecimalGrid *grids[] = {&gx, &gy};
    for (std::size_t j = 0; j < 2; ++j)
      spans[j] = grids[j]->Found() ? std::span<const double>(wholes[j] = grids[j]->Wholes(groups.subspan(j, 1))[0])
                                   : groups[j];
    Result r = RunOnValues(spans, options, progress);
    for (std::size_t j = 0; j < 2; ++j)
      if (grids[j]->Found()) r.groups[j].mean = grids[j]->MatchedMean(spans, j);
    r.ties = gx.Found() && gy.Found()
                 ? fmt::format("exact on the data as written (x: {}; y: {})", gx.Describe(), gy.Describe())
                 : detail::kTiesAsRead;
    return r;
  }
  // One grid for every group and mu. One sample: the whole numbers count
  // from mu, so that x - mu is formed exactly and estimates of the location
  // come back from mu; else mu is a shift, in whole steps.
  const double mu[] = {options.mu};
  const bool oneSample = options.design == Design::kOneSample;
  const DecimalGrid grid = oneSample ? DecimalGrid::Find(groups, mu, options.mu) : DecimalGrid::Find(groups, mu);
  if (!grid.Found()) {
    Result r = RunOnValues(groups, options, progress);
    r.ties = detail::kTiesAsRead;
    return r;
  }
  const std::vector<std::vector<double>> wholes = grid.Wholes(groups);
  const std::vector<std::span<const double>> spans(wholes.begin(), wholes.end());
  Options o = options;
  o.mu = oneSample ? 0 : grid.Steps(options.mu);
  Result r = RunOnValues(spans, o, progress);
  // Back to the data's units: differences by the step, locations from the origin.
  const detail::StatisticDef &def = detail::FindStatistic(options.design, groups.size(), options.statistic);
  const std::vector<double> means = grid.Means(spans, options.design == Design::kPaired);
  for (std::size_t j = 0; j < r.groups.size(); ++j) r.groups[j].mean = means[j];
  if (def.inDataUnits) {
    r.observed = grid.Units(r.observed);
    r.nullCentre = grid.Units(r.nullCentre);
    for (double &v : r.nullDistribution) v = grid.Units(v);
    if (options.keepNullDistribution && options.nullDistributionSink != nullptr && !r.counted)
      for (int64_t i = 0; i < r.evaluated; ++i)
        options.nullDistributionSink[i] = grid.Units(options.nullDistributionSink[i]);
  }
  // One sample: estimates of the location itself (the mean, the
  // pseudomedian and their intervals); every other estimate is a difference.
  const auto back = [&](double v) { return oneSample ? grid.Location(v) : grid.Units(v); };
  const bool dimensionless = def.estimate == EstimateKind::kCorrelation || def.estimate == EstimateKind::kFisherZ;
  if (r.hasEstimate && !dimensionless) r.estimate = back(r.estimate);
  if (r.hasConfInt && !dimensionless) r.confLow = back(r.confLow), r.confHigh = back(r.confHigh);
  r.ties = detail::TiesOnGrid(grid);
  return r;
}

}  // namespace quibrel::engine
