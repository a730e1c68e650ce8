// The large-sample engine: any number of values, every resample drawn from
// its own counter-based stream, so that resamples can be made in any order
// on any number of threads with the same result.
//
// The draws, to reproduce a resample by hand (stream K, resamples numbered
// r = 0, 1, ... in the order they are tallied):
//   words   Philox4x32-10 (Random123) with key (K mod 2^32, K div 2^32) and
//           counter (r mod 2^32, r div 2^32, b mod 2^32, b div 2^32) for
//           b = 0, 1, ...; the resample's 32-bit words are the four outputs
//           of block 0 in order, then those of block 1, and so on.
//   Below(s), uniform in 0 .. s - 1: m = w * s for the next word w (64-bit
//           product); while (m mod 2^32) < (2^32 mod s), m = w * s for the
//           next word; the draw is m div 2^32 (Lemire's method).
//   sum of one group (t, diff, ranksum; groups of n1 and n2, n = n1 + n2):
//           k = min(n1, n2); order = 0 .. n - 1; for i = 0 .. k - 1
//           exchange order[i] and order[i + Below(n - i)]. The positions
//           order[0 .. k) form group 1 if n1 <= n2, else group 2 (group 1
//           is then the rest).
//   whole split (welch, median, k groups): order[0] = 0; for i = 1 .. n - 1,
//           j = Below(i + 1), order[i] = order[j], order[j] = i; group j
//           takes the next sizes[j] positions of order.
//   signs (paired, one-sample): difference i is flipped when bit i mod 32
//           of word i div 32 is set.
// Positions index the pooled values, group 1 first.
#include "LargeEngine.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <vector>

#include "Engines.h"
#include "Parallel.h"

namespace quibrel::engine::detail {

const char *LargeEngineGenerator() { return "Philox4x32-10"; }

void ShuffleAll(PhiloxWords &words, int32_t *order, int32_t n) {
  if (n > 0) order[0] = 0;
  for (int32_t i = 1; i < n; ++i) {
    const auto j = static_cast<int32_t>(words.Below(static_cast<uint32_t>(i) + 1));
    order[i] = order[j];
    order[j] = i;
  }
}

void DrawSigns(PhiloxWords &words, uint64_t *negative, int64_t n) {
  for (int64_t w = 0; w < (n + 63) / 64; ++w) {
    const uint64_t low = words.Next();
    negative[w] = low | (n > w * 64 + 32 ? uint64_t{words.Next()} << 32 : 0);
  }
}

namespace {

// One thread's working arrays, made once per thread and reused. Sums of
// one group shuffle a copy of the values themselves (one scattered access a
// draw instead of two), and the positions too only when shifts need to know
// where each value came from.
struct LargeScratch {
  LargeScratch(const Sample &s, bool positions) {
    const auto n = static_cast<std::size_t>(s.n());
    if (s.def->family == Family::kSignFlip) {
      negative.resize((n + 63) / 64);
      return;
    }
    if (s.def->comparison == Comparison::kGroup1Sum) {
      values = s.values;
      swapped.resize(n);
    } else {
      values.resize(n + s.sizes.size());  // EvaluateSplit's scratch
    }
    if (positions || s.def->comparison != Comparison::kGroup1Sum) {
      order.resize(n);
      std::iota(order.begin(), order.end(), 0);
    }
  }
  std::vector<int32_t> order, swapped;
  std::vector<double> values;
  std::vector<uint64_t> negative;
};

}  // namespace

void RunLargeEngine(const Sample &sample, const RunSettings &settings, Tally &tally) {
  const int64_t n = sample.n();
  if (n > kMaxValues) throw TestError("too many values for the large-sample engine");
  const int threads = ThreadCount(settings.threads);
  // Chunks of about 2^22 element steps; one resample a look at the shared
  // state once a resample takes long.
  const int64_t perChunk = std::max<int64_t>(1, (int64_t{1} << 22) / std::max<int64_t>(n, 1));
  // Each resample is keyed by its number: a part of a split run starts at its first chunk's.
  const std::vector<int64_t> firsts = EvenChunks(settings.resamples, Workers(threads, settings.partition), perChunk);
  const ChunkRange range = PartChunks(static_cast<int64_t>(firsts.size()) - 1, settings.partition);
  WorkShare share(settings.progress, firsts[range.end] - firsts[range.begin],
                  std::clamp<int64_t>((int64_t{1} << 16) / (n + 1), 1, 256));
  std::vector<std::optional<LargeScratch>> scratch(static_cast<std::size_t>(threads));
  const auto n1 = static_cast<int32_t>(sample.sizes[0]);
  const auto count = static_cast<int32_t>(n);
  const bool shifts = tally.KeepsShifts();  // else who stayed in group 1 is never read

  RunTallied(
      threads, firsts, share, tally,
      [&](int64_t chunk, int worker, Tally &part, Ticker &ticker) {
        auto &own = scratch[static_cast<std::size_t>(worker)];
        if (!own) own.emplace(sample, shifts);
        int32_t *order = own->order.empty() ? nullptr : own->order.data();
        for (int64_t r = firsts[chunk]; r < firsts[chunk + 1]; ++r) {
          PhiloxWords words(settings.stream, r);
          if (sample.def->family == Family::kSignFlip) {
            DrawSigns(words, own->negative.data(), n);
            part.Add(EvaluateSigns(sample, own->negative.data()),
                     shifts ? Flipped(own->negative.data(), sample.n()) : 0);
          } else if (sample.def->comparison == Comparison::kGroup1Sum) {
            const bool first = n1 <= count - n1;
            const int32_t chosen = first ? n1 : count - n1;
            double *values = own->values.data();
            int32_t *swapped = own->swapped.data();
            CompensatedSum sum;
            int64_t fromGroup1 = 0;
            if (order != nullptr) {  // shifts: the positions move with the values
              ChooseSubset(words, order, count, chosen, swapped);
              for (int32_t i = 0; i < chosen; ++i) {
                if (i + kAhead < chosen) __builtin_prefetch(values + order[i + kAhead]);
                sum.Add(values[order[i]]);
                fromGroup1 += order[i] < n1;
              }
              RestoreSubset(order, chosen, swapped);
            } else {  // the same steps on the values themselves
              ChooseSubset(words, values, count, chosen, swapped);
              for (int32_t i = 0; i < chosen; ++i) sum.Add(values[i]);
              RestoreSubset(values, chosen, swapped);
            }
            part.Add(FromKey(sample, first ? sum.Value() : sample.total - sum.Value()),
                     first ? fromGroup1 : n1 - fromGroup1);
          } else {
            ShuffleAll(words, order, count);
            part.Add(EvaluateSplit(sample, order, own->values.data()), shifts ? KeptInGroup1(order, n1) : 0);
          }
          if (!ticker.Step()) return;
        }
      },
      range);
}

}  // namespace quibrel::engine::detail
