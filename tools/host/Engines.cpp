#include "Engines.h"

#include <algorithm>
#include <numeric>

#include "Quibrel1.h"

namespace quibrel::host::detail {

Tally::Tally(const Sample &sample, Alternative alternative, Evaluation observed, bool keepStatistics,
             bool keepShifts, double *sink, int64_t first)
    : sample_(&sample),
      alternative_(alternative),
      observed_(observed),
      keepStatistics_(keepStatistics),
      keepShifts_(keepShifts),
      sink_(sink),
      next_(first) {}

void Tally::AddShift(Evaluation e, int64_t group1Kept) {
  const int64_t n1 = sample_->sizes[0], n2 = sample_->sizes[1];
  if (group1Kept == n1) {  // the observed grouping again: it ties at every shift
    ++always;
    return;
  }
  const auto difference = [&](double key) { return key / n1 - (sample_->total - key) / n2; };
  // Shifting group 1 by d moves this split's difference by d * c and the
  // observed one by d, c = kept / n1 - (n1 - kept) / n2 < 1: they cross at
  // the threshold below.
  const double scale = static_cast<double>(n1 - group1Kept) * (1.0 / n1 + 1.0 / n2);
  shifts.push_back((difference(observed_.key) - difference(e.key)) / scale);
}

void Tally::Merge(Tally &&later) {
  extreme += later.extreme;
  always += later.always;
  statistics.insert(statistics.end(), later.statistics.begin(), later.statistics.end());
  shifts.insert(shifts.end(), later.shifts.begin(), later.shifts.end());
}

void ProgressTicker::Report() {
  next_ = done_ + 4096;
  if (!(*progress_)(std::min(done_, total_), total_)) throw Cancelled();
}

namespace {

int64_t KeptInGroup1(const int32_t *order, int64_t n1) {
  int64_t kept = 0;
  for (int64_t i = 0; i < n1; ++i) kept += order[i] < n1;
  return kept;
}

// The statistic of the split order picks, with t and diff from the library
// when asked (the library's own summation, on the centred data).
class SplitEvaluator {
 public:
  SplitEvaluator(const Sample &sample, bool useLibrary)
      : sample_(sample),
        scratch_(static_cast<std::size_t>(sample.n())),
        library_(useLibrary && (sample.def->id == Id::kT || sample.def->id == Id::kDiff)),
        testT_(sample.def->id == Id::kT ? 1 : 0) {}
  Evaluation operator()(const int32_t *order) {
    if (!library_) return EvaluateSplit(sample_, order, scratch_.data());
    Evaluation e = EvaluateSplit(sample_, order, scratch_.data());
    // The library reads its arrays through non-const pointers but never writes them.
    e.value = StatistiqueTest(const_cast<double *>(sample_.values.data()), nullptr, const_cast<int32_t *>(order),
                              static_cast<int32_t>(sample_.sizes[0]), static_cast<int32_t>(sample_.sizes[1]), testT_);
    return e;
  }

 private:
  const Sample &sample_;
  std::vector<double> scratch_;
  bool library_;
  QuibrelBoolean testT_;
};

// Visits every assignment of the positions to groups of the given sizes:
// group j takes a combination of the positions the earlier groups left, in
// lexicographic order; the last group takes the rest.
template <typename Visit>
void ForEachAssignment(std::span<const int64_t> sizes, std::vector<int32_t> &order, std::size_t group,
                       const std::vector<int32_t> &left, int64_t offset, Visit &visit) {
  const auto taken = static_cast<int32_t>(sizes[group]);
  if (group + 1 == sizes.size()) {
    std::copy(left.begin(), left.end(), order.begin() + offset);
    visit();
    return;
  }
  const auto pool = static_cast<int32_t>(left.size());
  std::vector<int32_t> chosen(taken), rest;
  std::iota(chosen.begin(), chosen.end(), 0);
  std::vector<char> inGroup(pool);
  while (true) {
    std::fill(inGroup.begin(), inGroup.end(), 0);
    for (int32_t i = 0; i < taken; ++i) {
      order[offset + i] = left[chosen[i]];
      inGroup[chosen[i]] = 1;
    }
    rest.clear();
    for (int32_t i = 0; i < pool; ++i)
      if (!inGroup[i]) rest.push_back(left[i]);
    ForEachAssignment(sizes, order, group + 1, rest, offset + taken, visit);
    int32_t i = taken - 1;
    while (i >= 0 && chosen[i] == pool - taken + i) --i;
    if (i < 0) return;
    ++chosen[i];
    for (int32_t j = i + 1; j < taken; ++j) chosen[j] = chosen[j - 1] + 1;
  }
}

}  // namespace

void RunLibraryEngine(const Sample &sample, const RunSettings &settings, Tally &tally) {
  ProgressTicker ticker(settings.progress, settings.resamples);
  const int64_t n = sample.n();
  if (sample.def->family == Family::kSignFlip) {
    // One deviate a difference, drawn as the shuffle draws its keys (the
    // stream InitRan3 selects; a seed variable that rebuilds the table
    // first when no draw has been made yet).
    InitRan3(static_cast<int32_t>(settings.stream));
    int32_t seed = settings.stream == 0 ? -1 : 1;
    std::vector<uint64_t> negative(static_cast<std::size_t>((n + 63) / 64));
    for (int64_t r = 0; r < settings.resamples; ++r) {
      std::fill(negative.begin(), negative.end(), 0);
      for (int64_t i = 0; i < n; ++i)
        if (Ran3(&seed) < 0.5f) negative[i >> 6] |= uint64_t{1} << (i & 63);
      tally.Add(EvaluateSigns(sample, negative.data()), 0);
      ticker.Step();
    }
    return;
  }
  SplitEvaluator evaluate(sample, settings.useLibraryStatistic);
  const auto n1 = static_cast<int32_t>(sample.sizes[0]), rest = static_cast<int32_t>(n - n1);
  std::vector<int32_t> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::vector<double> keys(static_cast<std::size_t>(n));
  double *keyArray = keys.data();
  int32_t *orderArray = order.data();
  InitRan3(static_cast<int32_t>(settings.stream));
  for (int64_t r = 0; r < settings.resamples; ++r) {
    Melange(&keyArray, &orderArray, n1, rest);
    tally.Add(evaluate(orderArray), KeptInGroup1(orderArray, n1));
    ticker.Step();
  }
}

void RunExact(const Sample &sample, const RunSettings &settings, Tally &tally) {
  const int64_t n = sample.n();
  if (sample.def->family == Family::kSignFlip) {
    const int64_t patterns = int64_t{1} << n;  // the exact cap keeps n small
    ProgressTicker ticker(settings.progress, patterns);
    for (int64_t pattern = 0; pattern < patterns; ++pattern) {
      const auto negative = static_cast<uint64_t>(pattern);
      tally.Add(EvaluateSigns(sample, &negative), 0);
      ticker.Step();
    }
    return;
  }
  SplitEvaluator evaluate(sample, settings.useLibraryStatistic);
  const int64_t n1 = sample.sizes[0];
  std::vector<int32_t> order(static_cast<std::size_t>(n)), all(static_cast<std::size_t>(n));
  std::iota(all.begin(), all.end(), 0);
  ProgressTicker ticker(settings.progress, settings.resamples);
  auto visit = [&] {
    tally.Add(evaluate(order.data()), KeptInGroup1(order.data(), n1));
    ticker.Step();
  };
  ForEachAssignment(sample.sizes, order, 0, all, 0, visit);
}

}  // namespace quibrel::host::detail
