// Relabellings written out, one row of integers each (see quibrel_engine.h
// for the rows' meaning and order). Draws are the large engine's own words of
// (stream, resample), so a row does not depend on the batch it is asked in;
// exact rows follow the enumerations the engine tallies.
#include "Relabellings.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include <fmt/format.h>

#include "Enumeration.h"
#include "LargeEngine.h"
#include "Options.h"

namespace quibrel::engine {

namespace {

// Counts held as integers up to here (exact as doubles below 2^53).
constexpr int64_t kWholeCount = int64_t{1} << 62;

double Power(double base, int64_t exponent) {
  double out = 1;
  for (int64_t i = 0; i < exponent && std::isfinite(out); ++i) out *= base;  // exact while whole below 2^53
  return out;
}

double Factorial(int64_t n) {
  const int64_t whole = CountPermutations(n, kWholeCount);
  return whole >= 0 ? static_cast<double>(whole) : std::exp(std::lgamma(static_cast<double>(n) + 1));
}

// C(m, s), only for counts already known to be within kMaxExact.
int64_t Choose(int64_t m, int64_t s) {
  if (s < 0 || s > m) return 0;
  const int64_t sizes[] = {s, m - s};
  return CountSplits(sizes, kWholeCount);
}

// Chosen entries (ascending, of 0 .. pool - 1) of the combination of this
// lexicographic rank.
void Unrank(int64_t rank, int64_t pool, std::vector<int32_t> &chosen) {
  const auto s = static_cast<int64_t>(chosen.size());
  int64_t next = 0;
  for (int64_t t = 0; t < s; ++t) {
    for (int64_t ways; (ways = Choose(pool - 1 - next, s - 1 - t)) <= rank; ++next) rank -= ways;
    chosen[static_cast<std::size_t>(t)] = static_cast<int32_t>(next++);
  }
}

// The order of 0 .. n - 1 of this lexicographic rank (its digits in the
// factorial number system), as the exact association run starts its chunks.
void UnrankOrder(int64_t rank, int64_t n, int32_t *out) {
  std::vector<int32_t> left(static_cast<std::size_t>(n));
  std::iota(left.begin(), left.end(), 0);
  for (int64_t place = n, i = 0; place > 0; --place, ++i) {
    const int64_t each = CountPermutations(place - 1, kWholeCount);
    const auto at = left.begin() + rank / each;
    out[i] = *at;
    left.erase(at);
    rank %= each;
  }
}

void ExactIndependent(std::span<const int64_t> sizes, int64_t first, int64_t count, int32_t *out) {
  const auto k = sizes.size();
  const int64_t n = std::accumulate(sizes.begin(), sizes.end(), int64_t{0});
  // Group j < k - 1 takes a combination of the pool the earlier groups left;
  // group 1 varies slowest, as ForEachAssignment visits them.
  std::vector<int64_t> pools(k - 1), ways(k - 1);
  std::vector<std::vector<int32_t>> chosen(k - 1);
  for (std::size_t j = 0, pool = static_cast<std::size_t>(n); j + 1 < k;
       pool -= static_cast<std::size_t>(sizes[j]), ++j) {
    pools[j] = static_cast<int64_t>(pool);
    ways[j] = Choose(pools[j], sizes[j]);
    chosen[j].resize(static_cast<std::size_t>(sizes[j]));
  }
  for (std::size_t j = k - 1; j-- > 0;) {  // the rank's digits, the last chosen group's lowest
    Unrank(first % ways[j], pools[j], chosen[j]);
    first /= ways[j];
  }
  std::vector<int32_t> all(static_cast<std::size_t>(n)), left, rest;
  std::iota(all.begin(), all.end(), 0);
  std::vector<char> inGroup;
  for (int64_t r = 0; r < count; ++r) {
    int32_t *row = out + r * n;
    left = all;
    int64_t offset = 0;
    for (std::size_t j = 0; j + 1 < k; offset += sizes[j], ++j) {
      detail::Take(left, chosen[j], row + offset, rest, inGroup);
      left.swap(rest);
    }
    std::copy(left.begin(), left.end(), row + offset);
    for (std::size_t j = k - 1; j-- > 0;) {  // the next assignment: the last chosen group fastest
      if (detail::NextCombination(std::span<int32_t>(chosen[j]), pools[j] - sizes[j])) break;
      std::iota(chosen[j].begin(), chosen[j].end(), 0);
    }
  }
}

}  // namespace

RelabellingKind ParseRelabellingKind(std::string_view name) {
  if (name == "independent") return RelabellingKind::kIndependent;
  if (name == "samples") return RelabellingKind::kSamples;
  if (name == "pairings") return RelabellingKind::kPairings;
  throw OptionError(fmt::format("relabellings: unknown permutation type '{}' (independent, samples, pairings)", name));
}

double CountRelabellings(RelabellingKind kind, std::span<const int64_t> sizes) {
  const auto k = static_cast<int64_t>(sizes.size());
  if (k < (kind == RelabellingKind::kPairings ? 1 : 2))
    throw OptionError(
        kind == RelabellingKind::kPairings
            ? "pairings: at least one sample"
            : fmt::format("{}: at least two samples", kind == RelabellingKind::kSamples ? "samples" : "independent"));
  for (int64_t j = 0; j < k; ++j)
    if (sizes[j] < 1) throw OptionError(fmt::format("sample {} has no observations", j + 1));
  if (kind != RelabellingKind::kIndependent)
    for (int64_t j = 1; j < k; ++j)
      if (sizes[j] != sizes[0])
        throw OptionError(fmt::format("{}: every sample needs as many observations as the first ({}), sample {} has {}",
                                      kind == RelabellingKind::kSamples ? "samples" : "pairings", sizes[0], j + 1,
                                      sizes[j]));
  const double n = std::accumulate(sizes.begin(), sizes.end(), 0.0);
  if (n > static_cast<double>(kMaxValues)) throw OptionError("relabellings: too many values");
  switch (kind) {
    case RelabellingKind::kIndependent: {
      const int64_t whole = CountSplits(sizes, kWholeCount);
      if (whole >= 0) return static_cast<double>(whole);
      double log = std::lgamma(n + 1);
      for (const int64_t s : sizes) log -= std::lgamma(static_cast<double>(s) + 1);
      return std::exp(log);
    }
    case RelabellingKind::kSamples:
      return Power(Factorial(k), sizes[0]);
    case RelabellingKind::kPairings:
      return Power(Factorial(sizes[0]), k);
  }
  return 0;
}

int64_t RelabellingWidth(RelabellingKind, std::span<const int64_t> sizes) {
  return std::accumulate(sizes.begin(), sizes.end(), int64_t{0});
}

void WriteRelabellings(RelabellingKind kind, std::span<const int64_t> sizes, int64_t stream, bool exact, int64_t first,
                       int64_t count, int32_t *out) {
  const double total = CountRelabellings(kind, sizes);
  if (first < 0) throw OptionError("relabellings: first must not be negative");
  const auto k = static_cast<int64_t>(sizes.size());
  const int64_t width = RelabellingWidth(kind, sizes);
  if (exact) {
    if (count < 0) throw OptionError("relabellings: count must not be negative");
    if (total > static_cast<double>(kMaxExact))
      throw OptionError(
          fmt::format("exact enumeration of {:.6g} relabellings exceeds max_exact ({})", total, kMaxExact));
    if (static_cast<double>(first + count) > total)
      throw OptionError(fmt::format("relabellings {} to {} asked of {:.0f}", first, first + count - 1, total));
  } else {
    if (stream < 0 || stream > kMaxStream)
      throw OptionError(fmt::format("stream must be a whole number from 0 to {}", kMaxStream));
    if (count < 1) CheckResamples(count);  // no Monte Carlo run draws none
    if (first + count > kMaxResamples) CheckResamples(first + count);
  }
  if (count == 0) return;
  if (out == nullptr) throw TestError("relabellings: no buffer");
  switch (kind) {
    case RelabellingKind::kIndependent:
      if (exact) return ExactIndependent(sizes, first, count, out);
      for (int64_t r = 0; r < count; ++r) {  // the whole split of the large engine
        detail::PhiloxWords words(stream, first + r);
        detail::ShuffleAll(words, out + r * width, static_cast<int32_t>(width));
      }
      return;
    case RelabellingKind::kSamples: {
      // Row entry m k + s: the sample whose m-th value sample s receives.
      const int64_t n = sizes[0];
      std::vector<int32_t> orders, one(static_cast<std::size_t>(k));
      std::iota(one.begin(), one.end(), 0);
      do orders.insert(orders.end(), one.begin(), one.end());
      while (std::next_permutation(one.begin(), one.end()));
      const auto per = static_cast<int64_t>(orders.size()) / k;
      std::vector<uint64_t> negative(static_cast<std::size_t>((n + 63) / 64));
      for (int64_t r = 0; r < count; ++r) {
        int32_t *row = out + r * width;
        if (exact) {  // as complete blocks: observation 1's order fastest
          int64_t c = first + r;
          for (int64_t m = 0; m < n; ++m, c /= per) std::copy_n(orders.data() + (c % per) * k, k, row + m * k);
          continue;
        }
        detail::PhiloxWords words(stream, first + r);
        if (k == 2) {  // the paired engine's signs: a negative sign exchanges the pair
          detail::DrawSigns(words, negative.data(), n);
          for (int64_t m = 0; m < n; ++m) {
            const auto flip = static_cast<int32_t>((negative[static_cast<std::size_t>(m / 64)] >> (m % 64)) & 1);
            row[2 * m] = flip;
            row[2 * m + 1] = 1 - flip;
          }
        } else {  // complete blocks' draws: a whole shuffle of k for each observation in turn
          for (int64_t m = 0; m < n; ++m) detail::ShuffleAll(words, row + m * k, static_cast<int32_t>(k));
        }
      }
      return;
    }
    case RelabellingKind::kPairings: {
      // Row entry s n + i: the position of sample s's value its i-th receives.
      const int64_t n = sizes[0];
      const int64_t per = exact ? CountPermutations(n, kMaxExact) : 0;
      for (int64_t r = 0; r < count; ++r) {
        int32_t *row = out + r * width;
        if (exact) {  // sample 1's order fastest
          int64_t c = first + r;
          for (int64_t s = 0; s < k; ++s, c /= per) UnrankOrder(c % per, n, row + s * n);
          continue;
        }
        detail::PhiloxWords words(stream, first + r);
        for (int64_t s = 0; s < k; ++s) detail::ShuffleAll(words, row + s * n, static_cast<int32_t>(n));
      }
      return;
    }
  }
}

}  // namespace quibrel::engine
