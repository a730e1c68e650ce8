#include "Engines.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <utility>

#include "Enumeration.h"
#include "KeySort.h"
#include "LibraryEngine.h"
#include "Parallel.h"

namespace quibrel::engine::detail {

// Keys below which "every core" runs the library engine on one thread: a
// new process's first threads cost about 3 ms to get going on these
// machines (measured 2026-12-16), the work of some 4 * 10^5 keys.
constexpr int64_t kParallelKeys = int64_t{1} << 20;

namespace {

// A part's resamples whose permutations StartOfPart kept: each is its
// piece's start reordered by the kept one, evaluated on any thread.
void EvaluateKept(const Sample &sample, const RunSettings &settings, const LibraryStart &start, Tally &tally,
                  int threads) {
  const auto n = static_cast<int32_t>(sample.n());
  const auto n1 = static_cast<int32_t>(sample.sizes[0]);
  const bool shifts = tally.KeepsShifts();
  const std::vector<int64_t> firsts = EvenChunks(start.count, threads, int64_t{1} << 12);
  WorkShare share(settings.progress, start.count);
  RunTallied(threads, firsts, share, tally, [&](int64_t chunk, int, Tally &part, Ticker &ticker) {
    SplitEvaluator evaluate(sample, settings.splitStatistic);
    std::vector<int32_t> order(static_cast<std::size_t>(n));
    for (int64_t r = firsts[chunk]; r < firsts[chunk + 1]; ++r) {
      const auto piece = std::upper_bound(start.pieceFirsts.begin(), start.pieceFirsts.end(), r) -
                         start.pieceFirsts.begin() - 1;
      const int32_t *from = start.pieceStarts[static_cast<std::size_t>(piece)].data();
      const uint16_t *kept = start.kept.data() + r * n;
      for (int32_t i = 0; i < n; ++i) order[i] = from[kept[i]];
      part.Add(evaluate(order.data()), shifts ? KeptInGroup1(order.data(), n1) : 0);
      if (!ticker.Step()) return;
    }
  });
}

}  // namespace

void RunLibraryEngine(const Sample &sample, const RunSettings &settings, Tally &tally) {
  const auto n = static_cast<int32_t>(sample.n());
  const bool signs = sample.def->family == Family::kSignFlip;
  int threads = ThreadCount(settings.threads);
  // A part of a split run first composes its own range's shuffles (see
  // StartOfPart): half of its progress, the evaluation the other half.
  const Progress *progress = settings.progress;
  Progress before, after;
  Partition *partition = settings.partition;
  if (progress != nullptr && *progress && partition != nullptr && !signs && partition->Parts() > 1) {
    before = [progress](int64_t done, int64_t total) { return (*progress)(done, 2 * total); };
    after = [progress](int64_t done, int64_t total) { return (*progress)(total + done, 2 * total); };
    progress = &after;
  }
  const LibraryStart start = StartOfPart(n, settings.stream, PartItems(settings.resamples, partition), !signs, true,
                                         threads, partition, before ? &before : progress);
  RunSettings own = settings;
  own.progress = progress;
  if (!start.kept.empty()) return EvaluateKept(sample, own, start, tally, threads);
  if (settings.threads == 0 && start.count * sample.n() < kParallelKeys) threads = 1;
  if (threads > 1 && start.count > 1 && sample.n() > 0) return RunLibraryShuffles(sample, own, start, tally, threads);
  // The plain loop of InitRan3 and one Melange (or n Ran3 deviates) a
  // resample, on a generator and sort scratch of this run's own: the
  // library's are process-wide, and another run on another thread would
  // draw from them between this run's draws.
  ProgressTicker ticker(progress, start.count);
  quibrel::Ran3State generator = start.generator;
  const bool shifts = tally.KeepsShifts();  // else who moved is never read
  if (signs) {
    std::vector<uint32_t> values(static_cast<std::size_t>(n));
    std::vector<uint64_t> negative(static_cast<std::size_t>((n + 63) / 64));
    for (int64_t r = 0; r < start.count; ++r) {
      quibrel::Draw(generator, values.data(), n);
      SignsFromValues(values.data(), n, negative.data());
      tally.Add(EvaluateSigns(sample, negative.data()), shifts ? Flipped(negative.data(), n) : 0);
      ticker.Step();
    }
    return;
  }
  SplitEvaluator evaluate(sample, settings.splitStatistic);
  const auto n1 = static_cast<int32_t>(sample.sizes[0]);
  std::vector<int32_t> order = start.permutation;
  if (order.empty()) {
    order.resize(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
  }
  std::vector<int32_t> moved(order.size());
  const auto scratch = std::make_unique_for_overwrite<quibrel::SortScratch>();
  for (int64_t r = 0; r < start.count; ++r) {
    quibrel::Draw(generator, scratch->drawn, n);
    ComposeNext(*scratch, n, order, moved);
    tally.Add(evaluate(order.data()), shifts ? KeptInGroup1(order.data(), n1) : 0);
    ticker.Step();
  }
}

namespace {

// C(n, k), or -1 beyond limit.
int64_t Choose(int64_t n, int64_t k, int64_t limit) {
  if (k < 0 || k > n) return 0;
  const int64_t sizes[] = {k, n - k};
  return CountSplits(sizes, limit);
}

}  // namespace

void RunExact(const Sample &sample, const RunSettings &settings, Tally &tally) {
  const int64_t n = sample.n();
  const int threads = ThreadCount(settings.threads);
  // A split run cuts the same enumeration for every part's threads.
  const int workers = Workers(threads, settings.partition);
  const bool shifts = tally.KeepsShifts();
  if (sample.def->family == Family::kSignFlip) {
    const int64_t patterns = int64_t{1} << n;  // the exact cap keeps n small
    const std::vector<int64_t> firsts = EvenChunks(patterns, workers, 1 << 14);
    const ChunkRange range = PartChunks(static_cast<int64_t>(firsts.size()) - 1, settings.partition);
    WorkShare share(settings.progress, firsts[range.end] - firsts[range.begin]);
    RunTallied(
        threads, firsts, share, tally,
        [&](int64_t chunk, int, Tally &part, Ticker &ticker) {
          for (int64_t pattern = firsts[chunk]; pattern < firsts[chunk + 1]; ++pattern) {
            const auto negative = static_cast<uint64_t>(pattern);
            part.Add(EvaluateSigns(sample, &negative), shifts ? Flipped(&negative, n) : 0);
            if (!ticker.Step()) return;
          }
        },
        range);
    return;
  }
  if (sample.def->family == Family::kAssociation) {
    // Every order of y against x, lexicographically; chunk b starts at the
    // order of rank firsts[b] (its digits in the factorial number system).
    const int64_t total = CountPermutations(n, kMaxExact);  // the exact cap keeps n small
    const std::vector<int64_t> firsts = EvenChunks(total, workers, 1 << 12);
    const ChunkRange range = PartChunks(static_cast<int64_t>(firsts.size()) - 1, settings.partition);
    WorkShare share(settings.progress, firsts[range.end] - firsts[range.begin]);
    RunTallied(
        threads, firsts, share, tally,
        [&](int64_t chunk, int, Tally &part, Ticker &ticker) {
          SplitEvaluator evaluate(sample, settings.splitStatistic);
          std::vector<int32_t> left(static_cast<std::size_t>(n)), order;
          std::iota(left.begin(), left.end(), 0);
          for (int64_t rank = firsts[chunk], place = n; place > 0; --place) {
            const int64_t each = CountPermutations(place - 1, kMaxExact);
            const auto at = left.begin() + rank / each;
            order.push_back(*at);
            left.erase(at);
            rank %= each;
          }
          for (int64_t i = firsts[chunk]; i < firsts[chunk + 1]; ++i) {
            part.Add(evaluate(order.data()), 0);
            if (!ticker.Step()) return;
            std::next_permutation(order.begin(), order.end());
          }
        },
        range);
    return;
  }
  // Group 1 takes every combination of positions in lexicographic order (the
  // later groups every assignment of the rest, as ForEachAssignment visits
  // them). The work is cut by the first `fixed` positions of group 1: enough
  // prefixes to share out, in the order the enumeration reaches them.
  const int64_t n1 = sample.sizes[0];
  const int64_t total = CountSplits(sample.sizes, kMaxExact);
  const int64_t later = total / Choose(n, n1, kMaxExact);  // splits of the rest for each choice of group 1
  int64_t fixed = 0;
  for (int64_t ways; fixed < n1 && (ways = Choose(n, fixed, kMaxExact)) >= 0 && ways < int64_t{64} * workers;) ++fixed;
  std::vector<int32_t> prefixes;   // `fixed` positions each
  std::vector<int64_t> splits{0};  // before each prefix
  {
    std::vector<int32_t> prefix(static_cast<std::size_t>(fixed));
    std::iota(prefix.begin(), prefix.end(), 0);
    do {
      prefixes.insert(prefixes.end(), prefix.begin(), prefix.end());
      const int64_t last = fixed == 0 ? -1 : prefix.back();
      splits.push_back(splits.back() + Choose(n - 1 - last, n1 - fixed, kMaxExact) * later);
    } while (NextCombination(std::span<int32_t>(prefix), n - n1));  // room is kept for the rest of group 1
  }
  // Chunks of whole prefixes, each about an even share of the splits.
  const int64_t prefixCount = static_cast<int64_t>(splits.size()) - 1;
  std::vector<int64_t> chunkPrefix{0}, firsts{0};
  const int64_t target = std::max<int64_t>(1, total / (int64_t{workers} * 8));
  for (int64_t p = 1; p <= prefixCount; ++p)
    if (p == prefixCount || splits[p] - firsts.back() >= target) {
      chunkPrefix.push_back(p);
      firsts.push_back(splits[p]);
    }
  const ChunkRange range = PartChunks(static_cast<int64_t>(firsts.size()) - 1, settings.partition);
  WorkShare share(settings.progress, firsts[range.end] - firsts[range.begin]);
  RunTallied(
      threads, firsts, share, tally,
      [&](int64_t chunk, int, Tally &part, Ticker &ticker) {
        SplitEvaluator evaluate(sample, settings.splitStatistic);
        std::vector<int32_t> order(static_cast<std::size_t>(n)), chosen(static_cast<std::size_t>(n1)), rest,
            all(static_cast<std::size_t>(n));
        std::iota(all.begin(), all.end(), 0);
        std::vector<char> inGroup;
        bool go = true;
        auto visit = [&] {
          if (!go) return;
          part.Add(evaluate(order.data()), shifts ? KeptInGroup1(order.data(), n1) : 0);
          go = ticker.Step();
        };
        for (int64_t p = chunkPrefix[chunk]; p < chunkPrefix[chunk + 1] && go; ++p) {
          std::copy_n(prefixes.begin() + p * fixed, fixed, chosen.begin());
          for (int64_t j = fixed; j < n1; ++j) chosen[j] = j == 0 ? 0 : chosen[j - 1] + 1;
          do {
            Take(all, chosen, order.data(), rest, inGroup);
            ForEachAssignment(sample.sizes, order, 1, rest, n1, visit);
          } while (go && NextCombination(std::span<int32_t>(chosen), n - n1, fixed));
        }
      },
      range);
}

}  // namespace quibrel::engine::detail
