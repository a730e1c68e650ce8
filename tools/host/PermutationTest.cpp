/*
 * Runs a two-sample permutation test: it measures the observed statistic, recomputes it over other
 * splits of the pooled values, and turns the count of splits at least as extreme into a p-value.
 * RunPermutationTest validates first, then computes the observed value, because each later
 * statistic is compared with it. The exact branch enumerates splits with ForEachSplit; the other
 * seeds the generator and shuffles the order array once per resample. Both branches feed the same
 * record step, so counting, ties, the kept null distribution and progress work alike. Only the
 * position array changes between splits, while the pooled values stay put.
 */
#include "PermutationTest.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>

#include <boost/math/special_functions/beta.hpp>
#include <fmt/format.h>

#include "Quibrel1.h"

namespace quibrel::host {

const char *Name(Statistic statistic) { return statistic == Statistic::kStudentT ? "t" : "diff"; }

const char *Name(Alternative alternative) {
  switch (alternative) {
    case Alternative::kGreater: return "greater";
    case Alternative::kLess: return "less";
    default: return "two-sided";
  }
}

bool AtLeastAsExtreme(double resampled, double observed, Alternative alternative) {
  // The tolerance scales with the observed value: for an observed 2 it is 100 * 2.2e-16 * 2, about
  // 4.4e-14. It always widens the extreme side, so a near tie counts. An observed value of 0 gives
  // no tolerance.
  const double tolerance = kTieEpsilons * std::numeric_limits<double>::epsilon() * std::fabs(observed);
  switch (alternative) {
    case Alternative::kGreater: return resampled >= observed - tolerance;
    case Alternative::kLess: return resampled <= observed + tolerance;
    default: return std::fabs(resampled) >= std::fabs(observed) - tolerance;
  }
}

double MonteCarloPValue(int64_t extreme, int64_t resamples) {
  // Adding one to both counts keeps the p-value above zero: 0 extreme out of 9999 gives 1 / 10000
  // = 0.0001.
  return (static_cast<double>(extreme) + 1.0) / (static_cast<double>(resamples) + 1.0);
}

// Each limit is a beta quantile with alpha / 2 in its tail. The ends are set directly, since 0
// successes or 0 failures would give the beta distribution a zero parameter. For 0 of 9999 at
// level 0.99, low is 0 and high is about 0.00053.
void ClopperPearson(int64_t successes, int64_t trials, double level, double *low, double *high) {
  const double alpha = 1.0 - level;
  const auto x = static_cast<double>(successes), n = static_cast<double>(trials);
  *low = successes == 0 ? 0.0 : boost::math::ibeta_inv(x, n - x + 1, alpha / 2);
  *high = successes == trials ? 1.0 : boost::math::ibeta_inv(x + 1, n - x, 1 - alpha / 2);
}

int64_t CountSplits(int32_t n1, int32_t n2, int64_t limit) {
  // Choosing the smaller group gives the same count in fewer steps. The steps never decrease, so
  // passing limit midway already settles the answer. For 2 and 3 values, k = 2 and n = 5, and
  // count goes 1, 4, 10.
  const int64_t k = std::min(n1, n2), n = int64_t{n1} + n2;
  int64_t count = 1;
  for (int64_t i = 1; i <= k; ++i) {
    // count * (n - k + i) / i stays whole at each step; refuse before it grows past limit.
    const int64_t next = count * (n - k + i) / i;
    if (next > limit || count > limit) return -1;
    count = next;
  }
  return count;
}

void CheckResamples(int64_t resamples) {
  if (resamples <= 0 || resamples > std::numeric_limits<int32_t>::max())
    throw TestError(fmt::format("resamples must be between 1 and {}", std::numeric_limits<int32_t>::max()));
}

namespace {

// Owns the pooled block and hands it back through DisposePtr on every way out, including a throw
// from a callback. Copying is deleted because two owners would release the same block twice.
struct PooledSeries {
  double *data;
  explicit PooledSeries(double *block) : data(block) {}
  ~PooledSeries() { DisposePtr(data); }
  PooledSeries(const PooledSeries &) = delete;
  PooledSeries &operator=(const PooledSeries &) = delete;
};

// Throws TestError at the first broken rule. The empty check comes first because the equal-values
// check reads group1.front().
void Validate(std::span<const double> group1, std::span<const double> group2, const Options &options) {
  if (group1.empty() || group2.empty()) throw TestError("each group needs at least one value");
  // Values are addressed by int32_t positions 0 to n - 1, so n may be at most kMaxIndex + 1. The
  // sum is taken in size_t, before RunPermutationTest narrows the sizes to int32_t.
  if (group1.size() + group2.size() > static_cast<std::size_t>(kMaxIndex) + 1)
    throw TestError(fmt::format("{} values in all; at most {} can be tested", group1.size() + group2.size(),
                                kMaxIndex + 1));
  for (auto group : {group1, group2})
    for (double v : group)
      if (!std::isfinite(v)) throw TestError("values must be finite numbers (NaN or infinity found)");
  // The pooled variance has n1 + n2 - 2 degrees of freedom, so two values would leave none.
  if (options.statistic == Statistic::kStudentT && group1.size() + group2.size() < 3)
    throw TestError("the t statistic needs at least 3 values in all");
  // An exact run ignores the resample count, so it is checked only for Monte Carlo.
  if (!options.exact) CheckResamples(options.resamples);
  if (options.stream < 0) throw TestError("the stream must not be negative");
  if (options.statistic == Statistic::kStudentT) {
    const double first = group1.front();
    // Both groups are compared with the first value of group 1, so only data constant across both
    // groups are refused here. Groups such as {1, 1} and {2, 2} pass, and are left to the NaN
    // check on the observed statistic.
    const auto same = [first](double v) { return v == first; };
    if (std::all_of(group1.begin(), group1.end(), same) && std::all_of(group2.begin(), group2.end(), same))
      throw TestError("all values are equal: the pooled variance is zero and the t statistic is undefined");
  }
}

// Visits every choice of n1 of the n positions, in lexicographic order,
// writing the chosen positions then the rest into order.
template <typename Visit>
void ForEachSplit(int32_t n1, int32_t n, int32_t *order, Visit visit) {
  // For n1 = 2 and n = 4 the visits are 01, 02, 03, 12, 13, 23. The chosen positions stay in
  // increasing order, so each subset comes up once.
  std::vector<int32_t> chosen(n1);
  std::iota(chosen.begin(), chosen.end(), 0);
  std::vector<char> inGroup1(n);
  while (true) {
    std::fill(inGroup1.begin(), inGroup1.end(), 0);
    for (int32_t i = 0; i < n1; ++i) {
      order[i] = chosen[i];
      inGroup1[chosen[i]] = 1;
    }
    for (int32_t i = 0, j = n1; i < n; ++i)
      if (!inGroup1[i]) order[j++] = i;
    visit();
    // Find the rightmost position that can still move: entry i can reach at most n - n1 + i. From
    // {0, 3} with n = 4, the 3 is at its end, so 0 becomes 1 and the tail restarts just after it,
    // giving {1, 2}. When no entry can move, the last split has been visited.
    int32_t i = n1 - 1;
    while (i >= 0 && chosen[i] == n - n1 + i) --i;
    if (i < 0) return;
    ++chosen[i];
    for (int32_t j = i + 1; j < n1; ++j) chosen[j] = chosen[j - 1] + 1;
  }
}

}  // namespace

Result RunPermutationTest(std::span<const double> group1, std::span<const double> group2, const Options &options,
                          const Progress &progress) {
  Validate(group1, group2, options);
  const auto n1 = static_cast<int32_t>(group1.size()), n2 = static_cast<int32_t>(group2.size());
  const int32_t n = n1 + n2;
  const QuibrelBoolean testT = options.statistic == Statistic::kStudentT ? 1 : 0;
  // The library reads its arrays through non-const pointers but never writes them.
  auto *x = const_cast<double *>(group1.data());
  auto *y = const_cast<double *>(group2.data());

  int64_t splits = 0;
  if (options.exact) {
    // Counting first refuses an oversized enumeration before any statistic is computed, and gives
    // the divisor for the exact p-value.
    splits = CountSplits(n1, n2, kMaxExactSplits);
    if (splits < 0)
      throw TestError(fmt::format("--exact: more than {} splits of {} + {} values; use Monte Carlo resampling",
                                  kMaxExactSplits, n1, n2));
  }

  Result result;
  result.exact = options.exact;
  result.mean1 = MoyenneSerie(x, nullptr, n1, 0);
  result.mean2 = MoyenneSerie(y, nullptr, n2, 0);
  result.observed = StatistiqueTest(x, y, nullptr, n1, n2, testT);
  // Comparisons with NaN are false, so without this check no split would count as extreme and the
  // p-value would mean nothing.
  if (std::isnan(result.observed))
    throw TestError("the observed statistic is undefined for these data (no variance within the groups)");

  PooledSeries pooled(CopieDonnees(x, y, n1, n2));
  if (pooled.data == nullptr) throw std::bad_alloc();
  std::vector<int32_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  const int64_t total = options.exact ? splits : options.resamples;
  if (options.keepNullDistribution) result.nullDistribution.reserve(static_cast<std::size_t>(total));

  int64_t done = 0;
  // Takes the statistic of one split. The done counter advances only when a progress callback is
  // set, and the mask reports every 4096th split; the call after the loops reports completion
  // whatever the total.
  const auto record = [&](double statistic) {
    result.extreme += AtLeastAsExtreme(statistic, result.observed, options.alternative);
    if (options.keepNullDistribution) result.nullDistribution.push_back(statistic);
    if (progress && (++done & 4095) == 0) progress(done, total);
  };

  if (options.exact) {
    // A null second series selects pooled mode, where order says which pooled values form group 1
    // (its first n1 entries) and which form group 2.
    ForEachSplit(n1, n, order.data(), [&] { record(StatistiqueTest(pooled.data, nullptr, order.data(), n1, n2, testT)); });
    result.evaluated = splits;
    result.pvalue = static_cast<double>(result.extreme) / static_cast<double>(splits);
  } else {
    // Seeding once, before the loop, makes a run repeatable from its stream number. Seeding inside
    // the loop would restart the sequence for each resample.
    InitRan3(options.stream);
    std::vector<double> keys(n);
    double *keyArray = keys.data();
    int32_t *orderArray = order.data();
    for (int64_t r = 0; r < options.resamples; ++r) {
      // Melange takes both pointers by address, so the statistic reads orderArray rather than
      // order.data().
      Melange(&keyArray, &orderArray, n1, n2);
      record(StatistiqueTest(pooled.data, nullptr, orderArray, n1, n2, testT));
    }
    result.evaluated = options.resamples;
    result.pvalue = MonteCarloPValue(result.extreme, options.resamples);
    result.hasInterval = true;
    // The interval is for the raw proportion extreme / resamples, without the added ones of the
    // p-value. Exact runs have no sampling error and leave hasInterval false.
    ClopperPearson(result.extreme, options.resamples, kConfidenceLevel, &result.ciLow, &result.ciHigh);
  }
  if (progress) progress(total, total);
  return result;
}

}  // namespace quibrel::host
