// A screen's run: one producer of relabellings (the library's generator and
// shuffle, the large engine's counter-based draws, or every split or sign
// pattern, each in the order the driver's engines visit them), a batch of
// slices at a time, and workers that evaluate every variable on a slice.
//
// Sum statistics (t, diff, ranksum; the sign-flip mean, t and signed rank)
// are linear in the relabelling: a slice's keys for every variable are one
// matrix product, (variables x subjects) times (subjects x resamples) of
// group-1 indicators or signs. BLAS sums in its own order, within
// (n + 4) rounding units of the sum of magnitudes of the exact sum; a key
// that close to the variable's threshold is formed again exactly as the
// driver's engine forms it, so that every decision is the driver's own.
// Other statistics are evaluated on each split as the driver does. Counts
// are integers summed over slices, and the relabellings do not depend on the
// threads: the answers are the same for any number of them.
#include "Screen.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "Asymptotic.h"
#include "Blas.h"
#include "Decimal.h"
#include "Driver.h"
#include "Engines.h"
#include "Enumeration.h"
#include "Frame.h"
#include "LargeEngine.h"
#include "LibraryEngine.h"
#include "Parallel.h"
#include "Prepared.h"
#include "Statistics.h"

namespace quibrel::engine {

namespace {

using namespace detail;

constexpr int64_t kSlice = 128;        // resamples a worker takes at a time
constexpr int64_t kProductChunk = 32;  // resamples one matrix product covers
constexpr int64_t kPanel = 256;        // variables of a slice's product formed and passed over at once
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// How a variable is evaluated on a relabelling.
enum class Path {
  kProduct,  // its key from the slice's matrix product, formed again near the threshold
  kSplit,    // the driver's evaluation of the split (welch, median, k groups)
  kSigns,    // sign flips on a variable with missing pairs: its own pairs' signs
  kMasked,   // a sum statistic whose group sizes change with the relabelling (missing values
             // omitted): its group-1 sum and size from two products, compared by value
  kValue,    // other statistics whose group sizes change so: the driver's evaluation of the groups
  kNone,     // undefined statistic: left out
};

struct Variable {
  Path path = Path::kNone;
  std::optional<Prepared> prepared;
  Evaluation observed;
  double extremeness = kNaN;  // of the observed statistic
  double centre = 0;          // null centre of the value (two-sided)
  // Across variables (the maxima): the extremeness of the observed statistic
  // on the scale the maxima compare, standardised where the run standardises.
  double across = kNaN;
  // Standardised runs: the key's affine map to its standardised value,
  // (key - shift) * scale, and the spread its variance rests on: two groups,
  // the prepared values' sum of squared deviations; sign flips, their sum
  // of squares.
  double shift = 0, scale = 1, spread = 0;
  double error = 0;  // bound on a product key's distance from the exact one
  // kSigns, kValue: the subjects (pooled positions) that have a value, in order.
  std::vector<int32_t> present;
  std::vector<int32_t> compact;  // pooled position -> index among present, or -1
  // kValue: the raw values of present subjects, in pooled order.
  std::vector<double> raw;
  VariableResult result;
};

// One slice's relabellings.
struct Slice {
  int64_t first = 0, count = 0;     // resamples first .. first + count
  std::vector<int32_t> orders;      // independent: n a resample
  std::vector<uint64_t> signs;      // sign flips: words a resample
  std::vector<char> drawnIsGroup1;  // large engine, sums: which group order's first positions are
};

// What a worker adds up over its slices, by place (most extreme observed
// first). singleStepFrom[p]: resamples that count at every place from p on.
struct Counts {
  std::vector<int64_t> extreme, singleStep, stepDown, singleStepFrom;
  explicit Counts(std::size_t v) : extreme(v), singleStep(v), stepDown(v), singleStepFrom(v + 1) {}
  void Add(const Counts &o) {
    for (std::size_t i = 0; i < extreme.size(); ++i) {
      extreme[i] += o.extreme[i];
      singleStep[i] += o.singleStep[i];
      stepDown[i] += o.stepDown[i];
    }
    for (std::size_t i = 0; i < singleStepFrom.size(); ++i) singleStepFrom[i] += o.singleStepFrom[i];
  }
  // singleStepFrom folded into singleStep.
  void FoldSingleStepFrom() {
    int64_t running = 0;
    for (std::size_t i = 0; i < singleStep.size(); ++i) singleStep[i] += running += singleStepFrom[i];
  }
};

// The product variables' constants, a flat array each (column order), so
// that a resample's pass over thousands of them reads memory in sequence.
struct Columns {
  std::vector<int64_t> variable;        // its index among all variables
  std::vector<int64_t> position;        // its place among defined variables, most extreme first
  std::vector<double> threshold;        // the key (greater, less) or distance (two-sided) to reach
  std::vector<double> error;            // the product's bound on a key's error
  std::vector<double> centre;           // the key's null centre
  std::vector<double> total, squares;   // of the prepared values
  std::vector<double> unit, magnitude;  // the data's units; sum |u| (signed rank)
  std::vector<double> valueCentre;      // the value's null centre (two-sided extremeness)
  std::vector<double> shift, scale;     // standardised runs: the value is (key - shift) * scale
  void Add(int64_t v, const Sample &s, const Evaluation &observed, Alternative alternative, double err,
           double statisticCentre, double keyShift, double keyScale) {
    variable.push_back(v);
    switch (alternative) {
      case Alternative::kGreater:
        threshold.push_back(observed.key - s.tolerance);
        break;
      case Alternative::kLess:
        threshold.push_back(observed.key + s.tolerance);
        break;
      default:
        threshold.push_back(std::fabs(observed.key - s.keyCentre) - s.tolerance);
        break;
    }
    error.push_back(err);
    centre.push_back(s.keyCentre);
    total.push_back(s.total);
    squares.push_back(s.squares);
    unit.push_back(s.unit);
    magnitude.push_back(s.magnitude);
    valueCentre.push_back(statisticCentre);
    shift.push_back(keyShift);
    scale.push_back(keyScale);
  }
};

double ExtremenessOf(double value, double centre, Alternative alternative, bool upperOnly) {
  if (std::isnan(value)) return -std::numeric_limits<double>::infinity();
  if (upperOnly) return value;
  switch (alternative) {
    case Alternative::kGreater:
      return value;
    case Alternative::kLess:
      return -value;
    default:
      return std::fabs(value - centre);
  }
}

// The key's own extremeness, for a variable's resampled p-values (min-P).
double KeyExtremeness(const Sample &s, Alternative alternative, double key) {
  if (s.def->comparison == Comparison::kBetweenSquares) return key;
  if (s.def->comparison == Comparison::kWithinSquares) return -key;
  switch (alternative) {
    case Alternative::kGreater:
      return key;
    case Alternative::kLess:
      return -key;
    default:
      return std::fabs(key - s.keyCentre);
  }
}

bool AtLeastByValue(double extremeness, double observed) {
  const double slack = std::isfinite(observed) ? kValueTolerance * std::max(1.0, std::fabs(observed)) : 0;
  return extremeness >= observed - slack;
}

// The product variables' constants that turn a key into its statistic.
struct KeyConstants {
  std::size_t columns;
  const double *total, *squares, *unit, *magnitude;
  int64_t n, n1;
  const double *shift = nullptr, *scale = nullptr;  // standardised runs: (key - shift) * scale
};

// Two groups' constants as every pass over keys forms them: the inverse
// sizes, and the pooled t's scale of its within sum.
struct GroupConstants {
  double inverse1, inverse2, scale;
  GroupConstants(int64_t n, int64_t n1)
      : inverse1(1.0 / static_cast<double>(n1)),
        inverse2(1.0 / static_cast<double>(n - n1)),
        scale((inverse1 + inverse2) / (static_cast<double>(n) - 2)) {}
};

// The statistics from their keys as FromKey forms them, one statistic's
// loop without branches. This and the other passes over every variable are
// built for AVX2 as well.
QUIBREL_AVX2_CLONE
void ValuesFromKeys(Id id, const KeyConstants &c, const double *__restrict key, double *__restrict value) {
  const std::size_t C = c.columns;
  const double *__restrict total = c.total, *__restrict squares = c.squares, *__restrict unit = c.unit;
  const int64_t n1 = c.n1;
  const GroupConstants g(c.n, n1);
  const double inverse1 = g.inverse1, inverse2 = g.inverse2;
  const auto n = static_cast<double>(c.n);
  if (c.scale != nullptr) {
    const double *__restrict shift = c.shift, *__restrict scale = c.scale;
    for (std::size_t j = 0; j < C; ++j) value[j] = (key[j] - shift[j]) * scale[j];
    return;
  }
  switch (id) {
    case Id::kDiff:
      for (std::size_t j = 0; j < C; ++j) value[j] = (key[j] * inverse1 - (total[j] - key[j]) * inverse2) * unit[j];
      break;
    case Id::kRankSum: {
      const double shift = static_cast<double>(n1) * static_cast<double>(n1 + 1) / 2;
      for (std::size_t j = 0; j < C; ++j) value[j] = key[j] - shift;
      break;
    }
    case Id::kT: {
      const double scale = g.scale;
      for (std::size_t j = 0; j < C; ++j) {
        const double k = key[j], s2 = total[j] - k;
        const double within = std::max(0.0, squares[j] - k * k * inverse1 - s2 * s2 * inverse2);
        value[j] = (k * inverse1 - s2 * inverse2) / std::sqrt(within * scale);
      }
      break;
    }
    case Id::kMean:
      for (std::size_t j = 0; j < C; ++j) value[j] = key[j] / n * unit[j];
      break;
    case Id::kSignedRank:
      for (std::size_t j = 0; j < C; ++j) value[j] = (key[j] + c.magnitude[j]) / 2;
      break;
    default:  // one-sample t
      for (std::size_t j = 0; j < C; ++j) {
        const double k = key[j], within = std::max(0.0, squares[j] - k * k / n);
        value[j] = (k / n) / std::sqrt(within / (n - 1) / n);
      }
      break;
  }
}

// One resample's comparisons for the product variables, in column order:
// key against threshold (the variable's own count) and the value's
// extremeness written at the variable's place, for the maxima. Counts are by
// place; kDirect: every defined variable is a product one, so the place is
// the column. kept (min-P) is variable v's entry at kept[v * stride].
// Returns whether a key lay within the product's error bound of its
// threshold (to be formed again).
struct ComparePassArgs {
  std::size_t columns;
  const double *key, *value, *threshold, *error, *centre, *valueCentre;
  const int64_t *position, *variable;
  double *extremeness;
  int64_t *own;  // 0 / 1, as wide as the doubles beside it (one vector width)
  int64_t *extreme;
  double *kept;
  int64_t stride;
  // Columns j .. j + length; byColumn: their places are their columns (kDirect).
  ComparePassArgs Columns(std::size_t j, std::size_t length, bool byColumn) const {
    const std::size_t at = byColumn ? j : 0;
    return {length,       key + j,      value + j,        threshold + j, error + j,    centre + j, valueCentre + j,
            position + j, variable + j, extremeness + at, own + at,      extreme + at, kept,       stride};
  }
};

template <Alternative kSide, bool kMinP, bool kDirect>
QUIBREL_AVX2_CLONE bool ComparePass(const ComparePassArgs &a) {
  const double *__restrict key = a.key, *__restrict value = a.value, *__restrict threshold = a.threshold;
  const double *__restrict error = a.error, *__restrict centre = a.centre, *__restrict valueCentre = a.valueCentre;
  const int64_t *__restrict position = a.position;
  double *__restrict extremeness = a.extremeness;
  int64_t *__restrict own = a.own;
  int64_t *__restrict extreme = a.extreme;
  const int64_t *__restrict variable = a.variable;
  double *__restrict keptAt = a.kept;
  const std::size_t columns = a.columns;
  const int64_t stride = a.stride;
  const double lowest = -std::numeric_limits<double>::infinity();
  int64_t near = 0;
  for (std::size_t j = 0; j < columns; ++j) {
    const double k = key[j], v = value[j];
    double e, kept;
    if constexpr (kSide == Alternative::kGreater) {
      e = v, kept = k;
    } else if constexpr (kSide == Alternative::kLess) {
      e = -v, kept = -k;
    } else {
      kept = std::fabs(k - centre[j]);
      e = std::fabs(v - valueCentre[j]);
    }
    const double distance = kSide == Alternative::kTwoSided ? kept : k;
    near |= std::fabs(distance - threshold[j]) <= error[j] ? 1 : 0;
    const int64_t hit = (kSide == Alternative::kLess ? k <= threshold[j] : distance >= threshold[j]) ? 1 : 0;
    const auto place = kDirect ? j : static_cast<std::size_t>(position[j]);
    extremeness[place] = e == e ? e : lowest;  // NaN (0 / 0) is never extreme
    own[place] = hit;
    extreme[place] += hit;
    if constexpr (kMinP) keptAt[static_cast<std::size_t>(variable[j] * stride)] = kept;
  }
  return near != 0;
}

// Places whose largest extremeness after them is `later`: each counts when
// it is extreme itself or `later` reaches its floor.
QUIBREL_AVX2_CLONE
void CountByFloor(std::size_t places, const int64_t *__restrict mine, const double *__restrict floor,
                  int64_t *__restrict counts, double later) {
  for (std::size_t p = 0; p < places; ++p) counts[p] += mine[p] | (later >= floor[p] ? 1 : 0);
}

// A pooled-t run's step-down counts when its statistics, as ValuesFromKeys
// forms them, are certainly no more extreme than `later`, found without
// their square roots and divisions: the same numerator and scaled within
// sum d, and num^2 <= a^2 d with a short of `later` less the largest of the
// values' centres (`centre`, their magnitude) by far more than the few
// rounding units between this and the statistic's own rounding (2^-29
// against about 2^-50). NaN, infinities, a within sum of 0 and magnitudes
// near the ends of the range (where rounding is not relative) never pass.
// Then `later` stays the largest after every place, and each place counts
// by its own comparison (as ComparePass makes it) or its floor.
//
// One pass does both, the counts taken as it goes: nine runs in ten pass,
// and one that does not (or has a key within the product's error bound of
// its threshold) has them taken back and returns false, to be evaluated
// in full.
template <Alternative kSide>
QUIBREL_AVX512_CLONE bool CountCertainRun(const KeyConstants &c, const GroupConstants &g, const ComparePassArgs &b,
                                          const double *__restrict floor, int64_t *__restrict stepDown, double centre,
                                          double later) {
  const double a = (later * (1 - 0x1p-29) - centre) * (1 - 0x1p-30), a2 = a * a;
  const double least = 0x1p-996, most = std::numeric_limits<double>::max();
  if (!(a >= 0x1p-498 && a2 <= most)) return false;
  const std::size_t C = c.columns;
  const double *__restrict total = c.total, *__restrict squares = c.squares, *__restrict key = b.key;
  const double *__restrict threshold = b.threshold, *__restrict error = b.error, *__restrict keyCentre = b.centre;
  int64_t *__restrict own = b.own;
  int64_t *__restrict extreme = b.extreme;
  const double inverse1 = g.inverse1, inverse2 = g.inverse2, scale = g.scale;
  int64_t passed = 1, near = 0;
  for (std::size_t j = 0; j < C; ++j) {  // without branches, to run as vectors
    const double k = key[j], s2 = total[j] - k;
    const double within = std::max(0.0, squares[j] - k * k * inverse1 - s2 * s2 * inverse2);
    const double num = k * inverse1 - s2 * inverse2, bound = a2 * (within * scale);
    passed &= static_cast<int64_t>(bound >= least) & static_cast<int64_t>(bound <= most) &
              static_cast<int64_t>(num * num <= bound);
    const double distance = kSide == Alternative::kTwoSided ? std::fabs(k - keyCentre[j]) : k;
    near |= std::fabs(distance - threshold[j]) <= error[j] ? 1 : 0;
    const int64_t hit = (kSide == Alternative::kLess ? k <= threshold[j] : distance >= threshold[j]) ? 1 : 0;
    own[j] = hit;
    extreme[j] += hit;
    stepDown[j] += hit | (later >= floor[j] ? 1 : 0);
  }
  if (passed != 0 && near == 0) return true;
  for (std::size_t j = 0; j < C; ++j) {
    extreme[j] -= own[j];
    stepDown[j] -= own[j] | (later >= floor[j] ? 1 : 0);
  }
  return false;
}

// Four places at a time, as one vector of GCC's (and clang's) vector
// extensions: SSE2 halves on any x86-64, one register where the clone for
// AVX2 runs. A maximum is exact, so any order of taking them gives the same.
using Quad = double __attribute__((vector_size(32)));
using QuadFlags = int64_t __attribute__((vector_size(32)));

// Successive maxima (step-down max-T): place p counts when it is extreme
// itself or when the largest extremeness at the places after it reaches its
// floor. `later` is the largest at the places after these (-inf after the
// last); returns the largest from the first of these on.
//
// From the last place back, four at a time: the largest from each of the
// four on by two shifts, then the largest after each one.
QUIBREL_AVX2_CLONE
double StepDownEach(std::size_t places, const double *__restrict e, const int64_t *__restrict mine,
                    const double *__restrict floor, int64_t *__restrict counts, double later) {
  const double lowest = -std::numeric_limits<double>::infinity();
  std::size_t p = places;
  for (; p % 4 != 0; --p) {  // the places past the last whole four
    counts[p - 1] += mine[p - 1] || later >= floor[p - 1];
    later = std::max(later, e[p - 1]);
  }
  const Quad none = {lowest, lowest, lowest, lowest};
  Quad after = {later, later, later, later}, x, below;
  QuadFlags own, sum;
  while (p > 0) {
    p -= 4;
    std::memcpy(&x, e + p, sizeof x);
    std::memcpy(&below, floor + p, sizeof below);
    std::memcpy(&own, mine + p, sizeof own);
    std::memcpy(&sum, counts + p, sizeof sum);
    Quad shifted = __builtin_shufflevector(x, none, 1, 2, 3, 4);
    Quad from = x > shifted ? x : shifted;
    shifted = __builtin_shufflevector(from, none, 2, 3, 4, 4);
    from = from > shifted ? from : shifted;  // the largest from each of the four on
    shifted = __builtin_shufflevector(from, none, 1, 2, 3, 4);
    const Quad next = shifted > after ? shifted : after;  // the largest after each
    sum -= (next >= below) | -own;                        // -1 where counted
    std::memcpy(counts + p, &sum, sizeof sum);
    shifted = __builtin_shufflevector(from, from, 0, 0, 0, 0);
    after = after > shifted ? after : shifted;
  }
  return after[0];
}

// The largest after a place changes only where a place exceeds all those
// after it, a few times a resample: a run of places none of which exceeds
// `later` all have it as their largest after, and count by their floors
// alone; a run that holds such a place goes one place at a time.
QUIBREL_AVX2_CLONE
double StepDownCounts(std::size_t places, const double *__restrict e, const int64_t *__restrict mine,
                      const double *__restrict floor, int64_t *__restrict counts, double later) {
  constexpr std::size_t kRun = 64;
  const double lowest = -std::numeric_limits<double>::infinity();
  for (std::size_t p = places; p > 0;) {
    const std::size_t from = p > kRun ? p - kRun : 0;
    Quad top = {lowest, lowest, lowest, lowest}, top2 = top, x, y;
    std::size_t q = from;
    for (; q + 8 <= p; q += 8) {  // two chains of maxima side by side
      std::memcpy(&x, e + q, sizeof x);
      std::memcpy(&y, e + q + 4, sizeof y);
      top = top > x ? top : x;
      top2 = top2 > y ? top2 : y;
    }
    top = top > top2 ? top : top2;
    double largest = std::max(std::max(top[0], top[1]), std::max(top[2], top[3]));
    for (; q < p; ++q) largest = std::max(largest, e[q]);
    if (largest > later) {
      later = StepDownEach(p - from, e + from, mine + from, floor + from, counts + from, later);
    } else {
      CountByFloor(p - from, mine + from, floor + from, counts + from, later);
    }
    p = from;
  }
  return later;
}

// Single-step max-T: place p counts when it is extreme itself or when the
// largest extremeness of the others reaches its floor. Floors fall with the
// place, so the largest overall reaches every floor from the first place it
// reaches on: those places take one more in `from` (summed over places at the
// end), the earlier ones their own; the place that holds the largest is
// compared with the second largest instead.
void SingleStepCounts(std::size_t places, const double *e, const int64_t *mine, const double *floor, int64_t *counts,
                      int64_t *from) {
  double top = -std::numeric_limits<double>::infinity(), second = top;
  std::size_t at = places;
  for (std::size_t p = 0; p < places; ++p) {
    if (e[p] > top) {
      second = top;
      top = e[p];
      at = p;
    } else if (e[p] > second) {
      second = e[p];
    }
  }
  const std::size_t first = static_cast<std::size_t>(
      std::partition_point(floor, floor + places, [&](double f) { return top < f; }) - floor);
  for (std::size_t p = 0; p < first; ++p)
    if (p != at) counts[p] += mine[p];
  ++from[first];
  if (at < places) {
    const bool byOwn = mine[at] || second >= floor[at];
    counts[at] += byOwn - (at >= first);  // undoes the place's share of `from`
  }
}

class Screen {
 public:
  Screen(const ScreenData &data, const ScreenOptions &options) : data_(data), o_(options), test_(options.test) {}
  ScreenResult Run(const Progress &progress);
  // A run on whole steps (RunScreen) back in the data's units: each found
  // grid's variable's group means, and its statistic where it has units.
  void ToDataUnits(ScreenResult &out, std::span<const detail::DecimalGrid> grids, bool inDataUnits) const;

 private:
  void CheckData();
  void Arrange();
  void GroupsOf(int64_t v, std::vector<std::vector<double>> &storage) const;
  void PrepareVariables();
  template <typename Visit>
  void Produce(Visit &&visit);
  void Evaluate(Slice &slice, int worker, Counts &counts, Ticker &ticker);
  double ExtremenessOn(const Variable &var, const Slice &slice, int64_t r,
                       std::vector<std::vector<double>> &groups) const;
  void Approximate(ScreenResult &out);
  void Adjust(ScreenResult &out, const std::vector<int64_t> &singleStep, const std::vector<int64_t> &stepDown);
  void MinP(ScreenResult &out);
  std::string NameOf(int64_t v) const;

  const ScreenData &data_;
  const ScreenOptions &o_;
  Options test_;
  bool signFlips_ = false, upperOnly_ = false, keyed_ = false;
  int64_t n_ = 0, k_ = 0, variables_ = 0, count_ = 0;
  Engine engine_ = Engine::kLibrary;
  std::vector<int64_t> sizes_;
  std::vector<int32_t> subjectAt_;  // pooled position -> subject (independent, one-sample)
  std::vector<int32_t> xAt_, yAt_;  // paired: the m-th pair's subjects
  const StatisticDef *def_ = nullptr;
  std::vector<Variable> vars_;
  std::vector<int64_t> descending_;  // defined variables, most extreme observed first
  std::vector<double> product_;      // subjects x columns: the product variables' prepared values
  int64_t columns_ = 0;
  Columns cols_;
  // kMasked variables: prepared values at their subjects' pooled positions
  // (0 where missing) and the 0 / 1 presence of each subject, a column each.
  std::vector<double> maskedValues_, presence_;
  std::vector<int64_t> masked_;  // their variables, most extreme first

  struct Scratch;
  void MaskedPass(int64_t r, int64_t resample, Scratch &sc, Counts &counts);
  void ProductPass(Slice &slice, int64_t r, double *keys, Counts &counts, Scratch &sc);
  void ChunkPass(Slice &slice, Counts &counts, Scratch &sc);
  bool Compare(const ComparePassArgs &b, bool byColumn) const;
  void RecheckUndecided(const ComparePassArgs &b, Slice &slice, int64_t r, double *key, std::size_t j, bool byColumn,
                        Scratch &sc);
  // The constants of columns j .. j + length.
  KeyConstants ConstantsOf(std::size_t j, std::size_t length) const {
    const Columns &c = cols_;
    return {length,
            c.total.data() + j,
            c.squares.data() + j,
            c.unit.data() + j,
            c.magnitude.data() + j,
            n_,
            sizes_[0],
            standardise_ ? c.shift.data() + j : nullptr,
            standardise_ ? c.scale.data() + j : nullptr};
  }
  // The maxima compare standardised statistics (Standardise).
  bool standardise_ = false;
  void Standardise();
  // A masked variable's standardised statistic from its group-1 sum and size.
  static double MaskedStandard(const Variable &var, double key, double n1);
  bool stepDown_ = false, singleStep_ = false;  // the max-T counts asked for
  // Every defined variable a product one and only the step-down maxima
  // asked (no min-P): the products' resamples go through ChunkPass.
  bool chunked_ = false;
  double ExactKey(const Sample &s, const Slice &slice, int64_t r, std::vector<double> &split) const;
  std::vector<int64_t> others_;  // defined variables off the product, most extreme first
  std::vector<int64_t> place_;   // variable -> its place in descending_, or -1
  std::vector<double> floor_;    // by place: the extremeness another variable must reach
  bool needsMinP_ = false;
  std::vector<double> kept_;  // min-P: variable v's resample r at v * count_ + r
  struct Scratch {
    std::vector<double> indicators, keys, values, extremeness, split, maskedKeys, maskedSizes, runExtremeness, later;
    std::vector<int64_t> own, runOwn;
    std::vector<uint64_t> signs;
    std::vector<std::vector<double>> groups;
  };
  std::vector<std::optional<Scratch>> scratch_;
  // The resamples (or splits) this process evaluates: all of them, or its
  // part's, whole slices of kSlice (as one process cuts them).
  ItemRange range_;
  int threads_ = 1;
  const Progress *progress_ = nullptr;
  // The range of the part the partition runs (all without one), or of part `part`.
  ItemRange RangeOf(const Partition *partition, int part = -1) const;
  // min-P of a split run: every part's kept statistics, whole on part 0.
  void GatherKept(Partition &partition);
};

ItemRange Screen::RangeOf(const Partition *partition, int part) const {
  const int64_t slices = (count_ + kSlice - 1) / kSlice;
  ChunkRange b{0, slices};
  if (partition != nullptr) {
    const int64_t p = part < 0 ? partition->Part() : part, parts = partition->Parts();
    b = {slices * p / parts, slices * (p + 1) / parts};
  }
  const int64_t first = std::min(count_, b.begin * kSlice);
  return {first, std::min(count_, b.end * kSlice) - first};
}

void Screen::GatherKept(Partition &partition) {
  const auto R = static_cast<std::size_t>(count_);
  std::vector<double> mine;
  mine.reserve(static_cast<std::size_t>(variables_ * range_.count));
  for (int64_t v = 0; v < variables_; ++v) {
    const auto from = kept_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(v) * R +
                                                                  static_cast<std::size_t>(range_.first));
    mine.insert(mine.end(), from, from + range_.count);
  }
  const std::vector<double> all = partition.Gather(mine);
  if (partition.Part() != 0) return;
  // Part after part, each variable-major over its own range.
  auto at = all.begin();
  for (int q = 0; q < partition.Parts(); ++q) {
    const ItemRange r = RangeOf(&partition, q);
    for (int64_t v = 0; v < variables_; ++v) {
      std::copy_n(at, r.count,
                  kept_.begin() +
                      static_cast<std::ptrdiff_t>(static_cast<std::size_t>(v) * R + static_cast<std::size_t>(r.first)));
      at += static_cast<std::ptrdiff_t>(r.count);
    }
  }
}

std::string Screen::NameOf(int64_t v) const {
  if (v < static_cast<int64_t>(data_.names.size()) && !data_.names[static_cast<std::size_t>(v)].empty())
    return fmt::format("variable '{}'", data_.names[static_cast<std::size_t>(v)]);
  return fmt::format("variable {}", v + 1);
}

void Screen::CheckData() {
  if (data_.subjects <= 0) throw TestError("a screen needs at least one subject");
  if (data_.values.size() % static_cast<std::size_t>(data_.subjects) != 0)
    throw TestError(
        fmt::format("{} values do not make whole variables of {} subjects", data_.values.size(), data_.subjects));
  variables_ = data_.Variables();
  if (variables_ == 0) throw TestError("a screen needs at least one variable");
  if (data_.subjects > kMaxValues || variables_ > kMaxValues)
    throw TestError(fmt::format("at most {} subjects and {} variables", kMaxValues, kMaxValues));
  if (!data_.names.empty() && static_cast<int64_t>(data_.names.size()) != variables_)
    throw TestError(fmt::format("{} names for {} variables", data_.names.size(), variables_));
  if (test_.design == Design::kOneSample) {
    if (!data_.groups.empty() &&
        std::any_of(data_.groups.begin(), data_.groups.end(), [](int32_t g) { return g != 0; }))
      throw TestError("one-sample: every subject's group must be 0");
    k_ = 1;
    return;
  }
  if (static_cast<int64_t>(data_.groups.size()) != data_.subjects)
    throw TestError(fmt::format("{} group labels for {} subjects", data_.groups.size(), data_.subjects));
  int32_t most = 0;
  for (std::size_t i = 0; i < data_.groups.size(); ++i) {
    if (data_.groups[i] < 0) throw TestError(fmt::format("subject {} has a negative group", i + 1));
    most = std::max(most, data_.groups[i]);
  }
  k_ = int64_t{most} + 1;
  if (test_.design == Design::kPaired && k_ != 2)
    throw TestError("paired: every subject is 0 (the x measurement) or 1 (the y measurement)");
}

void Screen::Arrange() {
  // Pooled order: group 0's subjects first, each group in the data's order
  // (the order the driver pools groups in); paired: the m-th x with the m-th y.
  if (test_.design == Design::kPaired) {
    for (int32_t i = 0; i < static_cast<int32_t>(data_.subjects); ++i)
      (data_.groups[static_cast<std::size_t>(i)] == 0 ? xAt_ : yAt_).push_back(i);
    if (xAt_.size() != yAt_.size())
      throw TestError(fmt::format("paired: {} x and {} y measurements", xAt_.size(), yAt_.size()));
    sizes_ = {static_cast<int64_t>(xAt_.size()), static_cast<int64_t>(yAt_.size())};
    n_ = sizes_[0];
    return;
  }
  sizes_.assign(static_cast<std::size_t>(k_), 0);
  for (int32_t i = 0; i < static_cast<int32_t>(data_.subjects); ++i) {
    const int32_t g = data_.groups.empty() ? 0 : data_.groups[static_cast<std::size_t>(i)];
    ++sizes_[static_cast<std::size_t>(g)];
  }
  for (int64_t g = 0; g < k_; ++g)
    if (sizes_[static_cast<std::size_t>(g)] == 0) throw TestError(fmt::format("group {} has no subjects", g + 1));
  subjectAt_.resize(static_cast<std::size_t>(data_.subjects));
  std::vector<int64_t> next(static_cast<std::size_t>(k_), 0);
  for (int64_t g = 1; g < k_; ++g)
    next[static_cast<std::size_t>(g)] = next[static_cast<std::size_t>(g - 1)] + sizes_[static_cast<std::size_t>(g - 1)];
  for (int32_t i = 0; i < static_cast<int32_t>(data_.subjects); ++i) {
    const int32_t g = data_.groups.empty() ? 0 : data_.groups[static_cast<std::size_t>(i)];
    subjectAt_[static_cast<std::size_t>(next[static_cast<std::size_t>(g)]++)] = i;
  }
  n_ = data_.subjects;
}

// Variable v's groups as the driver takes them (paired: x and y), NaN kept.
void Screen::GroupsOf(int64_t v, std::vector<std::vector<double>> &storage) const {
  const double *column = data_.values.data() + v * data_.subjects;
  storage.assign(static_cast<std::size_t>(test_.design == Design::kPaired ? 2 : k_), {});
  if (test_.design == Design::kPaired) {
    for (std::size_t m = 0; m < xAt_.size(); ++m) {
      storage[0].push_back(column[xAt_[m]]);
      storage[1].push_back(column[yAt_[m]]);
    }
  } else {
    int64_t position = 0;
    for (std::size_t g = 0; g < storage.size(); ++g)
      for (int64_t i = 0; i < sizes_[g]; ++i)
        storage[g].push_back(column[subjectAt_[static_cast<std::size_t>(position++)]]);
  }
}

void Screen::PrepareVariables() {
  vars_.resize(static_cast<std::size_t>(variables_));
  std::vector<std::vector<double>> storage;
  std::vector<std::span<const double>> spans;
  for (int64_t v = 0; v < variables_; ++v) {
    Variable &var = vars_[static_cast<std::size_t>(v)];
    GroupsOf(v, storage);
    spans.assign(storage.begin(), storage.end());
    // Missing values: named with their subject, or this variable's own.
    bool missing = false;
    const double *column = data_.values.data() + v * data_.subjects;
    for (int64_t i = 0; i < data_.subjects; ++i) {
      if (std::isnan(column[i])) {
        if (test_.missing == Missing::kRaise)
          throw TestError(
              fmt::format("{} has a missing value (NaN) for subject {}; omit missing values to test each "
                          "variable on its own subjects",
                          NameOf(v), i + 1));
        missing = true;
      } else if (!std::isfinite(column[i])) {
        throw TestError(fmt::format("{} has an infinite value for subject {}", NameOf(v), i + 1));
      }
    }
    var.result.groups.assign(spans.size(), {});
    try {
      var.prepared.emplace(Prepare(spans, test_));
    } catch (const OptionError &) {
      throw;
    } catch (const TestError &e) {
      var.result.note = e.what();
      var.result.observed = var.result.pvalue = var.result.ciLow = var.result.ciHigh = kNaN;
      var.result.adjusted.fill(kNaN);
      for (std::size_t j = 0; j < spans.size(); ++j) {
        var.result.groups[j].n = std::count_if(spans[j].begin(), spans[j].end(),
                                               [](double x) { return !std::isnan(x); });
        var.result.groups[j].dropped = static_cast<int64_t>(spans[j].size()) - var.result.groups[j].n;
        var.result.groups[j].mean = kNaN;
      }
      continue;
    }
    Prepared &p = *var.prepared;
    Sample &s = p.sample;
    var.observed = Observed(s);
    if (std::isnan(var.observed.value)) {
      var.result.note = fmt::format("the observed {} statistic is undefined (NaN) for these data", def_->name);
      var.result.observed = var.result.pvalue = var.result.ciLow = var.result.ciHigh = kNaN;
      var.result.adjusted.fill(kNaN);
      var.result.groups = p.plan.summaries;
      var.prepared.reset();
      continue;
    }
    SetObserved(s, var.observed);
    var.result.groups = p.plan.summaries;
    var.result.observed = var.observed.value;
    var.centre = keyed_ ? FromKey(s, s.keyCentre).value : 0;
    var.extremeness = ExtremenessOf(var.observed.value, var.centre, test_.alternative, upperOnly_);
    if (missing && !signFlips_) {
      var.path = def_->comparison == Comparison::kGroup1Sum ? Path::kMasked : Path::kValue;
    } else if (missing) {
      var.path = Path::kSigns;
    } else if (keyed_) {
      var.path = Path::kProduct;
      var.error = 2 * static_cast<double>(n_ + 4) * kEpsilon * s.magnitude;
    } else {
      var.path = Path::kSplit;
    }
    if (var.path == Path::kSigns || var.path == Path::kValue || var.path == Path::kMasked) {
      var.compact.assign(static_cast<std::size_t>(n_), -1);
      for (int32_t pos = 0; pos < static_cast<int32_t>(n_); ++pos) {
        bool present;
        if (test_.design == Design::kPaired)
          present = !std::isnan(column[xAt_[static_cast<std::size_t>(pos)]]) &&
                    !std::isnan(column[yAt_[static_cast<std::size_t>(pos)]]);
        else present = !std::isnan(column[subjectAt_[static_cast<std::size_t>(pos)]]);
        if (!present) continue;
        var.compact[static_cast<std::size_t>(pos)] = static_cast<int32_t>(var.present.size());
        var.present.push_back(pos);
        // The null hypothesis of a shift mu: group 1's own subjects less mu,
        // wherever a relabelling puts them.
        if (var.path == Path::kValue)
          var.raw.push_back(column[subjectAt_[static_cast<std::size_t>(pos)]] - (pos < sizes_[0] ? test_.mu : 0.0));
      }
    }
  }
  Standardise();
  for (int64_t v = 0; v < variables_; ++v)
    if (vars_[static_cast<std::size_t>(v)].path != Path::kNone) descending_.push_back(v);
  std::stable_sort(descending_.begin(), descending_.end(), [&](int64_t a, int64_t b) {
    return vars_[static_cast<std::size_t>(a)].across > vars_[static_cast<std::size_t>(b)].across;
  });
  std::vector<int64_t> place(static_cast<std::size_t>(variables_), -1);
  for (std::size_t p = 0; p < descending_.size(); ++p) {
    const int64_t v = descending_[p];
    place[static_cast<std::size_t>(v)] = static_cast<int64_t>(p);
    if (vars_[static_cast<std::size_t>(v)].path != Path::kProduct &&
        vars_[static_cast<std::size_t>(v)].path != Path::kMasked)
      others_.push_back(v);
    // What another variable's extremeness must reach to count against this one.
    const double e = vars_[static_cast<std::size_t>(v)].across;
    floor_.push_back(std::isfinite(e) ? e - kValueTolerance * std::max(1.0, std::fabs(e)) : e);
  }
  place_ = std::move(place);
  // The product's left factor: each product variable's prepared values, a
  // column each, most extreme first (as the maxima read them).
  for (int64_t v : descending_) {
    Variable &var = vars_[static_cast<std::size_t>(v)];
    if (var.path != Path::kProduct) continue;
    const Sample &s = var.prepared->sample;
    ++columns_;
    cols_.Add(v, s, var.observed, test_.alternative, var.error, standardise_ ? 0.0 : var.centre, var.shift, var.scale);
    cols_.position.push_back(place_[static_cast<std::size_t>(v)]);
    product_.insert(product_.end(), s.values.begin(), s.values.end());
  }
  for (int64_t v : descending_) {
    Variable &var = vars_[static_cast<std::size_t>(v)];
    if (var.path != Path::kMasked) continue;
    masked_.push_back(v);
    const std::size_t at = maskedValues_.size();
    maskedValues_.resize(at + static_cast<std::size_t>(n_), 0.0);
    presence_.resize(at + static_cast<std::size_t>(n_), 0.0);
    const auto &values = var.prepared->sample.values;  // present subjects in pooled order
    for (std::size_t c = 0; c < var.present.size(); ++c) {
      maskedValues_[at + static_cast<std::size_t>(var.present[c])] = values[c];
      presence_[at + static_cast<std::size_t>(var.present[c])] = 1;
    }
  }
}

// The maxima compare variables' statistics with one another, so they must
// share a null distribution's scale. t, welch, F, kruskal and the one-sample
// t are ratios free of the data's units and near pivotal (multtest takes t
// as it is): compared as they are. diff, ranksum, mean and signedrank are
// linear in the relabelling (key = sum over group 1, or sum_i s_i u_i), with
// a mean and variance under it that depend on the variable's own values and
// sizes: each is compared as (key - E) / sd, its permutation moments exact,
//   two groups  E = n1 S / n, Var = n1 n2 / (n (n - 1)) sum (u - mean u)^2,
//   sign flips  E = 0,        Var = sum u^2,
// over the variable's own values (masked ones: its present subjects, n1
// those the relabelling puts in group 1, so each resample has its own).
// Where every variable is a product one and all share one map from key to
// standardised value, the maxima are those of the statistics as they are,
// kept so to the bit.
void Screen::Standardise() {
  const Id id = def_->id;
  const bool linear = id == Id::kDiff || id == Id::kRankSum || id == Id::kMean || id == Id::kSignedRank;
  bool shared = true;
  const Variable *first = nullptr;
  for (Variable &var : vars_) {
    if (var.path == Path::kNone) continue;
    var.across = var.extremeness;
    if (!linear) continue;
    const Sample &s = var.prepared->sample;
    const auto n = static_cast<double>(s.n());
    double mean = 0, spread = 0;
    if (!signFlips_) {
      for (double u : s.values) mean += u;
      mean /= n;
    }
    for (double u : s.values) spread += (u - mean) * (u - mean);
    var.spread = spread;
    var.shift = s.keyCentre;
    if (signFlips_) {
      var.scale = 1 / std::sqrt(spread);
    } else {
      const auto n1 = static_cast<double>(s.sizes[0]);
      var.scale = 1 / std::sqrt(n1 * (n - n1) / (n * (n - 1)) * spread);
    }
    if (var.path != Path::kProduct) shared = false;
    if (first == nullptr) first = &var;
    else if (var.shift != first->shift || var.scale != first->scale || s.unit != first->prepared->sample.unit ||
             s.magnitude != first->prepared->sample.magnitude)
      shared = false;
  }
  standardise_ = linear && !shared;
  if (!standardise_) return;
  for (Variable &var : vars_) {
    if (var.path == Path::kNone) continue;
    const double key = var.observed.key;
    const double z = var.path == Path::kMasked
                         ? MaskedStandard(var, key, static_cast<double>(var.prepared->sample.sizes[0]))
                         : (key - var.shift) * var.scale;
    var.across = ExtremenessOf(z, 0, test_.alternative, false);
  }
}

double Screen::MaskedStandard(const Variable &var, double key, double n1) {
  const Sample &s = var.prepared->sample;
  const auto n = static_cast<double>(s.n());
  const double n2 = n - n1;
  if (!(n1 >= 1 && n2 >= 1)) return kNaN;
  return (key - n1 * s.total / n) / std::sqrt(n1 * n2 / (n * (n - 1)) * var.spread);
}

// Calls visit(slice) for slices of up to kSlice relabellings, in the order
// the driver's engine for one variable visits them.
template <typename Visit>
void Screen::Produce(Visit &&visit) {
  const int64_t words = (n_ + 63) / 64;
  Slice slice;
  const auto start = [&](int64_t first) {
    slice.first = first;
    slice.count = 0;
    slice.orders.clear();
    slice.signs.clear();
    slice.drawnIsGroup1.clear();
  };
  const auto push = [&] {
    ++slice.count;
    if (slice.count == kSlice) {
      visit(slice);
      start(slice.first + kSlice);
    }
  };
  const int64_t begin = range_.first, end = range_.first + range_.count;
  start(begin);
  std::vector<uint64_t> negative(static_cast<std::size_t>(words));
  if (test_.exact) {
    if (signFlips_) {
      for (int64_t pattern = begin; pattern < end; ++pattern) {
        slice.signs.push_back(static_cast<uint64_t>(pattern));
        push();
      }
    } else {
      std::vector<int32_t> order(static_cast<std::size_t>(n_)), all(static_cast<std::size_t>(n_));
      std::iota(all.begin(), all.end(), 0);
      // Every split is visited, and those of this part's range kept.
      int64_t index = 0;
      auto each = [&] {
        if (index >= begin && index < end) {
          slice.orders.insert(slice.orders.end(), order.begin(), order.end());
          push();
        }
        ++index;
      };
      ForEachAssignment(std::span<const int64_t>(sizes_), order, 0, all, 0, each);
    }
  } else if (engine_ == Engine::kLibrary) {
    const auto n = static_cast<int32_t>(n_);
    const LibraryStart from = StartOfPart(n, test_.stream, range_, !signFlips_, false, threads_, test_.partition,
                                          progress_);
    quibrel::Ran3State generator = from.generator;
    if (signFlips_) {
      std::vector<uint32_t> values(static_cast<std::size_t>(n));
      for (int64_t r = begin; r < end; ++r) {
        quibrel::Draw(generator, values.data(), n);
        SignsFromValues(values.data(), n, negative.data());
        slice.signs.insert(slice.signs.end(), negative.begin(), negative.end());
        push();
      }
    } else {
      std::vector<int32_t> order = from.permutation;
      if (order.empty()) {
        order.resize(static_cast<std::size_t>(n));
        std::iota(order.begin(), order.end(), 0);
      }
      std::vector<double> keys(static_cast<std::size_t>(n));
      const auto sort = std::make_unique_for_overwrite<quibrel::SortScratch>();
      for (int64_t r = begin; r < end; ++r) {
        quibrel::Draw(generator, sort->drawn, n);
        quibrel::ShellSortByValues(*sort, n, sort->drawn, keys.data(), order.data());
        slice.orders.insert(slice.orders.end(), order.begin(), order.end());
        push();
      }
    }
  } else {
    const auto n = static_cast<int32_t>(n_);
    std::vector<int32_t> order(static_cast<std::size_t>(n)), swapped(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    const bool sums = def_->comparison == Comparison::kGroup1Sum;
    const auto n1 = static_cast<int32_t>(sizes_[0]);
    for (int64_t r = begin; r < end; ++r) {
      PhiloxWords words(test_.stream, r);
      if (signFlips_) {
        DrawSigns(words, negative.data(), n_);
        slice.signs.insert(slice.signs.end(), negative.begin(), negative.end());
      } else if (sums) {
        // The large engine's partial shuffle draws the smaller group's
        // positions; kept with group 1 first, the drawn ones in draw order.
        const bool first = n1 <= n - n1;
        const int32_t chosen = first ? n1 : n - n1;
        ChooseSubset(words, order.data(), n, chosen, swapped.data());
        const auto at = static_cast<std::ptrdiff_t>(slice.orders.size());
        slice.orders.insert(slice.orders.end(), order.begin(), order.end());
        if (!first) std::rotate(slice.orders.begin() + at, slice.orders.begin() + at + chosen, slice.orders.end());
        slice.drawnIsGroup1.push_back(first);
        RestoreSubset(order.data(), chosen, swapped.data());
      } else {
        ShuffleAll(words, order.data(), n);
        slice.orders.insert(slice.orders.end(), order.begin(), order.end());
      }
      push();
    }
  }
  if (slice.count > 0) visit(slice);
}

// The extremeness of a variable whose groups change size with the
// relabelling: its present subjects' values grouped by their new labels,
// tested as the driver tests groups, about the null centre of those sizes
// (-inf where a group is left empty or the statistic is undefined).
double Screen::ExtremenessOn(const Variable &var, const Slice &slice, int64_t r,
                             std::vector<std::vector<double>> &groups) const {
  const int32_t *order = slice.orders.data() + r * n_;
  groups.assign(static_cast<std::size_t>(k_), {});
  int64_t position = 0;
  for (std::size_t g = 0; g < groups.size(); ++g)
    for (int64_t i = 0; i < sizes_[g]; ++i, ++position) {
      const int32_t c = var.compact[static_cast<std::size_t>(order[position])];
      if (c >= 0) groups[g].push_back(var.raw[static_cast<std::size_t>(c)]);
    }
  std::vector<std::span<const double>> spans(groups.begin(), groups.end());
  Options plain = test_;
  plain.missing = Missing::kRaise;
  plain.exact = false;
  plain.resamples = 1;
  plain.mu = 0;  // taken off group 1's subjects already
  try {
    const Prepared p = Prepare(spans, plain);
    const double centre = keyed_ ? FromKey(p.sample, p.sample.keyCentre).value : 0;
    return ExtremenessOf(Observed(p.sample).value, centre, test_.alternative, upperOnly_);
  } catch (const TestError &) {
    return -std::numeric_limits<double>::infinity();
  }
}

// A product variable's key on resample r formed as the driver's engine
// forms it, for the few the product's rounding leaves undecided.
double Screen::ExactKey(const Sample &s, const Slice &slice, int64_t r, std::vector<double> &split) const {
  if (signFlips_) return EvaluateSigns(s, slice.signs.data() + r * ((n_ + 63) / 64)).key;
  const int32_t *order = slice.orders.data() + r * n_;
  if (!test_.exact && engine_ == Engine::kLarge) {
    // As the large engine sums: the drawn positions in draw order (group
    // 1's, or group 2's after them).
    const bool group1 = slice.drawnIsGroup1[static_cast<std::size_t>(r)] != 0;
    CompensatedSum sum;
    for (int64_t i = group1 ? 0 : sizes_[0]; i < (group1 ? sizes_[0] : n_); ++i)
      sum.Add(s.values[static_cast<std::size_t>(order[i])]);
    return group1 ? sum.Value() : s.total - sum.Value();
  }
  return EvaluateSplit(s, order, split.data()).key;
}

// b's comparisons (the product variables' columns of b, by the run's
// alternative): whether a key lay within the product's error bound of its
// threshold.
bool Screen::Compare(const ComparePassArgs &b, bool byColumn) const {
  const auto compare = [&](auto side) {
    constexpr Alternative kSide = decltype(side)::value;
    if (needsMinP_) return ComparePass<kSide, true, false>(b);
    return byColumn ? ComparePass<kSide, false, true>(b) : ComparePass<kSide, false, false>(b);
  };
  switch (test_.alternative) {
    case Alternative::kGreater:
      return compare(std::integral_constant<Alternative, Alternative::kGreater>{});
    case Alternative::kLess:
      return compare(std::integral_constant<Alternative, Alternative::kLess>{});
    default:
      return compare(std::integral_constant<Alternative, Alternative::kTwoSided>{});
  }
}

// Keys the product's rounding leaves undecided among b's columns (columns
// j on; `key` holds theirs, of resample r): formed again as the driver
// forms them, and their variables compared again.
void Screen::RecheckUndecided(const ComparePassArgs &b, Slice &slice, int64_t r, double *key, std::size_t j,
                              bool byColumn, Scratch &sc) {
  const bool twoSided = test_.alternative == Alternative::kTwoSided;
  for (std::size_t i = 0; i < b.columns; ++i) {
    const double distance = twoSided ? std::fabs(b.key[i] - b.centre[i]) : b.key[i];
    if (!(std::fabs(distance - b.threshold[i]) <= b.error[i])) continue;
    const auto place = byColumn ? i : static_cast<std::size_t>(b.position[i]);
    b.extreme[place] -= b.own[place];
    key[i] = ExactKey(vars_[static_cast<std::size_t>(b.variable[i])].prepared->sample, slice, r, sc.split);
    const std::size_t at = j + i;
    ValuesFromKeys(def_->id, ConstantsOf(at, 1), key + i, sc.values.data() + at);
    Compare(b.Columns(i, 1, byColumn), byColumn);
  }
}

// Every product variable on resample r: its key against its threshold
// (formed again where the product's error bound reaches the threshold),
// then its statistic's extremeness, in flat passes over the columns, a
// stretch of them at a time (both passes, so that the second reads the
// keys and values the first left in cache).
void Screen::ProductPass(Slice &slice, int64_t r, double *keys, Counts &counts, Scratch &sc) {
  const auto C = static_cast<std::size_t>(columns_);
  double *key = keys;  // this resample's row of the slice's product, mended in place
  const Columns &c = cols_;
  // Each key against its threshold, each value's extremeness (an undefined
  // one, 0 / 0, is never extreme), written at the variable's place.
  const ComparePassArgs a{C,
                          key,
                          sc.values.data(),
                          c.threshold.data(),
                          c.error.data(),
                          c.centre.data(),
                          c.valueCentre.data(),
                          c.position.data(),
                          c.variable.data(),
                          sc.extremeness.data(),
                          sc.own.data(),
                          counts.extreme.data(),
                          needsMinP_ ? kept_.data() + (slice.first + r) : nullptr,
                          count_};
  const bool direct = columns_ == static_cast<int64_t>(descending_.size()) && !needsMinP_;
  constexpr std::size_t kStretch = 512;
  for (std::size_t j = 0; j < C; j += kStretch) {
    const std::size_t length = std::min(kStretch, C - j);
    ValuesFromKeys(def_->id, ConstantsOf(j, length), key + j, sc.values.data() + j);
    const ComparePassArgs b = a.Columns(j, length, direct);
    if (Compare(b, direct)) [[unlikely]]
      RecheckUndecided(b, slice, r, key + j, j, direct, sc);
  }
}

// Every defined variable a product one and only the step-down maxima asked:
// the slice's product a panel of kPanel variables at a time, from the last
// back, each passed over while its keys are still in cache: a run of
// columns (places) at a time, each run on every resample before the next,
// so that its constants and counts stay in cache too; each resample's
// successive maxima go along, from the largest after the run (`later`).
// Pooled t: a run whose statistics are certainly no more extreme than the
// largest after it needs none of them (that largest stays, its places
// count by their floors), only its keys' comparisons; the rest, and any
// run with a key to form again, are evaluated in full.
void Screen::ChunkPass(Slice &slice, Counts &counts, Scratch &sc) {
  const auto C = static_cast<std::size_t>(columns_);
  const int64_t count = slice.count;
  const Columns &c = cols_;
  constexpr std::size_t kRun = 64;
  static_assert(kPanel % kRun == 0, "a panel holds whole runs");
  // A panel's keys, a row of kPanel for each resample: the same few hundred
  // kilobytes for every panel, kept in cache.
  sc.keys.resize(static_cast<std::size_t>(kPanel * count));
  double *keys = sc.keys.data();
  std::size_t from = C;  // the panel in `keys`
  sc.runExtremeness.resize(kRun);
  sc.runOwn.resize(kRun);
  sc.later.assign(static_cast<std::size_t>(count), -std::numeric_limits<double>::infinity());
  const bool bounded = def_->id == Id::kT;
  const GroupConstants groups(n_, sizes_[0]);
  double centre = 0;  // the largest magnitude of the values' centres
  for (double v : c.valueCentre) centre = std::isnan(v) ? v : std::max(centre, std::fabs(v));
  for (std::size_t end = C; end > 0;) {
    // Runs and panels start at multiples of their sizes (the last of each
    // may be short), so that no run reaches into a panel not yet formed.
    if (end % kPanel == 0 || end == C) {
      from = (end - 1) / kPanel * kPanel;
      TransposedProduct(static_cast<int64_t>(end - from), count, n_,
                        product_.data() + from * static_cast<std::size_t>(n_), sc.indicators.data(), keys, kPanel);
    }
    const std::size_t j = (end - 1) / kRun * kRun, length = end - j;
    end = j;
    const KeyConstants run = ConstantsOf(j, length);
    const double *floor = floor_.data() + j;
    int64_t *stepDown = counts.stepDown.data() + j;
    for (int64_t i = 0; i < count; ++i) {
      double *key = keys + static_cast<std::size_t>(i * kPanel) + (j - from);  // the run's keys
      double &later = sc.later[static_cast<std::size_t>(i)];
      const ComparePassArgs b{length,
                              key,
                              sc.values.data() + j,
                              c.threshold.data() + j,
                              c.error.data() + j,
                              c.centre.data() + j,
                              c.valueCentre.data() + j,
                              c.position.data() + j,
                              c.variable.data() + j,
                              sc.runExtremeness.data(),
                              sc.runOwn.data(),
                              counts.extreme.data() + j,
                              nullptr,
                              count_};
      if (bounded) {
        bool certain;
        switch (test_.alternative) {
          case Alternative::kGreater:
            certain = CountCertainRun<Alternative::kGreater>(run, groups, b, floor, stepDown, centre, later);
            break;
          case Alternative::kLess:
            certain = CountCertainRun<Alternative::kLess>(run, groups, b, floor, stepDown, centre, later);
            break;
          default:
            certain = CountCertainRun<Alternative::kTwoSided>(run, groups, b, floor, stepDown, centre, later);
            break;
        }
        if (certain) [[likely]]
          continue;
      }
      ValuesFromKeys(def_->id, run, key, sc.values.data() + j);
      if (Compare(b, true)) [[unlikely]]
        RecheckUndecided(b, slice, i, key, j, true, sc);
      later = StepDownCounts(length, b.extremeness, b.own, floor, stepDown, later);
    }
  }
}

// The masked variables on resample r: each one's group 1 holds the present
// subjects the relabelling puts there (a whole number, exact in any sum
// order), its statistic follows from their sum with the present values'
// total and squares fixed, and it is compared by value as sizes change.
void Screen::MaskedPass(int64_t r, int64_t resample, Scratch &sc, Counts &counts) {
  const auto M = masked_.size();
  const double *keys = sc.maskedKeys.data() + static_cast<std::size_t>(r) * M;
  const double *sizes = sc.maskedSizes.data() + static_cast<std::size_t>(r) * M;
  const double lowest = -std::numeric_limits<double>::infinity();
  for (std::size_t j = 0; j < M; ++j) {
    const auto v = static_cast<std::size_t>(masked_[j]);
    const Variable &var = vars_[v];
    const Sample &s = var.prepared->sample;
    const double n1 = sizes[j], n = static_cast<double>(s.n()), n2 = n - n1, k = keys[j];
    double value = std::numeric_limits<double>::quiet_NaN(), centre = 0;
    if (n1 >= 1 && n2 >= 1) {
      const double s2 = s.total - k;
      switch (def_->id) {
        case Id::kDiff:
          value = (k / n1 - s2 / n2) * s.unit;
          break;
        case Id::kRankSum:
          value = k - n1 * (n1 + 1) / 2;
          centre = n1 * n2 / 2;
          break;
        default: {  // t
          const double within = std::max(0.0, s.squares - k * k / n1 - s2 * s2 / n2);
          if (n > 2) value = (k / n1 - s2 / n2) / std::sqrt(within / (n - 2) * (1 / n1 + 1 / n2));
          break;
        }
      }
    }
    const double e = ExtremenessOf(value, centre, test_.alternative, false);
    const bool extreme = AtLeastByValue(e, var.extremeness);
    const double across = standardise_ ? ExtremenessOf(MaskedStandard(var, k, n1), 0, test_.alternative, false) : e;
    const auto place = static_cast<std::size_t>(place_[v]);
    sc.extremeness[place] = std::isnan(across) ? lowest : across;
    sc.own[place] = extreme;
    counts.extreme[place] += extreme;
    if (needsMinP_) kept_[v * static_cast<std::size_t>(count_) + static_cast<std::size_t>(resample)] = e;
  }
}

void Screen::Evaluate(Slice &slice, int worker, Counts &counts, Ticker &ticker) {
  auto &own = scratch_[static_cast<std::size_t>(worker)];
  if (!own) own.emplace();
  Scratch &sc = *own;
  const int64_t count = slice.count, words = (n_ + 63) / 64;
  const auto V = static_cast<std::size_t>(variables_);
  // The products: keys of every product variable for every resample of the
  // slice, and for masked ones their group-1 sums and sizes.
  const auto masked = static_cast<int64_t>(masked_.size());
  if (columns_ > 0 || masked > 0) {
    sc.indicators.assign(static_cast<std::size_t>(n_ * count), 0.0);
    for (int64_t r = 0; r < count; ++r) {
      double *column = sc.indicators.data() + r * n_;
      if (signFlips_) {
        const uint64_t *negative = slice.signs.data() + r * words;
        for (int64_t i = 0; i < n_; ++i) column[i] = (negative[i >> 6] >> (i & 63) & 1) ? -1.0 : 1.0;
      } else {
        const int32_t *order = slice.orders.data() + r * n_;
        for (int64_t i = 0; i < sizes_[0]; ++i) column[order[i]] = 1.0;
      }
    }
    sc.maskedKeys.resize(static_cast<std::size_t>(masked * count));
    sc.maskedSizes.resize(static_cast<std::size_t>(masked * count));
    TransposedProduct(masked, count, n_, maskedValues_.data(), sc.indicators.data(), sc.maskedKeys.data());
    TransposedProduct(masked, count, n_, presence_.data(), sc.indicators.data(), sc.maskedSizes.data());
  }
  sc.extremeness.resize(V);
  sc.own.resize(V);
  sc.split.resize(static_cast<std::size_t>(n_));
  sc.signs.resize(static_cast<std::size_t>(words));
  const bool singleStep = singleStep_, stepDown = stepDown_;
  sc.values.resize(static_cast<std::size_t>(columns_));
  if (columns_ > 0 && chunked_) ChunkPass(slice, counts, sc);
  for (int64_t r = 0; r < count; ++r) {
    const int32_t *order = signFlips_ ? nullptr : slice.orders.data() + r * n_;
    const uint64_t *negative = signFlips_ ? slice.signs.data() + r * words : nullptr;
    const int64_t resample = slice.first + r;
    if (columns_ > 0 && !chunked_) {
      // The product a few resamples at a time, so that their keys are
      // still in cache when the passes read them.
      const int64_t chunk = r % kProductChunk;
      if (chunk == 0) {
        sc.keys.resize(static_cast<std::size_t>(columns_ * kProductChunk));
        TransposedProduct(columns_, std::min(kProductChunk, count - r), n_, product_.data(),
                          sc.indicators.data() + r * n_, sc.keys.data());
      }
      ProductPass(slice, r, sc.keys.data() + chunk * columns_, counts, sc);
    }
    if (masked > 0) MaskedPass(r, slice.first + r, sc, counts);
    for (int64_t v : others_) {
      Variable &var = vars_[static_cast<std::size_t>(v)];
      const auto index = static_cast<std::size_t>(v);
      double extremeness, keyed = kNaN;
      bool extreme;
      if (var.path == Path::kValue) {
        extremeness = ExtremenessOn(var, slice, r, sc.groups);
        extreme = AtLeastByValue(extremeness, var.extremeness);
        keyed = extremeness;
      } else {
        const Sample &s = var.prepared->sample;
        Evaluation e;
        if (var.path == Path::kSigns) {
          std::fill(sc.signs.begin(), sc.signs.end(), 0);
          for (std::size_t c = 0; c < var.present.size(); ++c) {
            const int32_t pos = var.present[c];
            if (negative[pos >> 6] >> (pos & 63) & 1) sc.signs[c >> 6] |= uint64_t{1} << (c & 63);
          }
          e = EvaluateSigns(s, sc.signs.data());
        } else {
          e = EvaluateSplit(s, order, sc.split.data());
        }
        extreme = AtLeastAsExtreme(s, test_.alternative, e.key, var.observed.key);
        extremeness = standardise_ ? ExtremenessOf((e.key - var.shift) * var.scale, 0, test_.alternative, false)
                                   : ExtremenessOf(e.value, var.centre, test_.alternative, upperOnly_);
        keyed = KeyExtremeness(s, test_.alternative, e.key);
      }
      const auto place = static_cast<std::size_t>(place_[index]);
      sc.extremeness[place] = extremeness;
      sc.own[place] = extreme;
      counts.extreme[place] += extreme;
      if (needsMinP_) kept_[static_cast<std::size_t>(v * count_ + resample)] = keyed;
    }
    // Each variable against the largest extremeness among those after it
    // (step-down) or among all the others (single-step), and its own
    // comparison by the exact rule. Counts by place.
    const std::size_t places = descending_.size();
    if (stepDown && !chunked_)
      StepDownCounts(places, sc.extremeness.data(), sc.own.data(), floor_.data(), counts.stepDown.data(),
                     -std::numeric_limits<double>::infinity());
    if (singleStep)
      SingleStepCounts(places, sc.extremeness.data(), sc.own.data(), floor_.data(), counts.singleStep.data(),
                       counts.singleStepFrom.data());
    if (!ticker.Step()) return;
  }
}

// Shares of resamples as p-values: the observed labelling counts once more
// under Monte Carlo, as the raw p does.
double PValueOfCount(int64_t count, int64_t evaluated, bool exact) {
  if (exact) return static_cast<double>(count) / static_cast<double>(evaluated);
  return MonteCarloPValue(count, evaluated);
}

void Screen::MinP(ScreenResult &out) {
  // Each resample's raw p for each variable, as a count: resamples of that
  // variable at least as extreme (itself included), within the tolerance
  // of its comparison (the product's error added, as its keys may carry it).
  const auto R = static_cast<std::size_t>(count_);
  std::vector<int32_t> counts(static_cast<std::size_t>(variables_) * R);
  std::vector<double> sorted(R);
  for (int64_t v : descending_) {
    const Variable &var = vars_[static_cast<std::size_t>(v)];
    const double *x = kept_.data() + static_cast<std::size_t>(v) * R;
    std::copy(x, x + R, sorted.begin());
    std::sort(sorted.begin(), sorted.end());
    const bool byValue = var.path == Path::kValue || var.path == Path::kMasked;
    const double tolerance = byValue ? 0 : var.prepared->sample.tolerance + 2 * var.error;
    for (std::size_t r = 0; r < R; ++r) {
      const double floor = byValue ? x[r] - kValueTolerance * std::max(1.0, std::fabs(x[r])) : x[r] - tolerance;
      counts[static_cast<std::size_t>(v) * R + r] = static_cast<int32_t>(
          sorted.end() - std::lower_bound(sorted.begin(), sorted.end(), floor));
    }
  }
  // Successive minima in order of raw p, smallest last to first.
  std::vector<int64_t> ascending = descending_;
  std::stable_sort(ascending.begin(), ascending.end(), [&](int64_t a, int64_t b) {
    return vars_[static_cast<std::size_t>(a)].result.extreme < vars_[static_cast<std::size_t>(b)].result.extreme;
  });
  std::vector<int64_t> hits(static_cast<std::size_t>(variables_));
  const int64_t own = test_.exact ? 0 : 1;  // the observed labelling, counted by the raw p too
  for (std::size_t r = 0; r < R; ++r) {
    int64_t smallest = std::numeric_limits<int64_t>::max();
    for (auto it = ascending.rbegin(); it != ascending.rend(); ++it) {
      const auto v = static_cast<std::size_t>(*it);
      smallest = std::min<int64_t>(smallest, counts[v * R + r]);
      hits[v] += smallest <= vars_[v].result.extreme + own;
    }
  }
  const auto slot = static_cast<std::size_t>(Adjustment::kMinPStepDown);
  double running = 0;
  for (int64_t v : ascending) {
    auto &res = out.variables[static_cast<std::size_t>(v)];
    running = std::max(running, PValueOfCount(hits[static_cast<std::size_t>(v)], count_, test_.exact));
    res.adjusted[slot] = running;
  }
}

void Screen::Adjust(ScreenResult &out, const std::vector<int64_t> &singleStep, const std::vector<int64_t> &stepDown) {
  const auto asked = [&](Adjustment a) {
    return std::find(o_.adjustments.begin(), o_.adjustments.end(), a) != o_.adjustments.end();
  };
  // The max-T counts are by place in descending_.
  if (asked(Adjustment::kMaxTSingleStep))
    for (std::size_t p = 0; p < descending_.size(); ++p)
      out.variables[static_cast<std::size_t>(descending_[p])]
          .adjusted[static_cast<std::size_t>(Adjustment::kMaxTSingleStep)] = PValueOfCount(singleStep[p], count_,
                                                                                           test_.exact);
  if (asked(Adjustment::kMaxTStepDown)) {
    double running = 0;
    for (std::size_t p = 0; p < descending_.size(); ++p) {
      running = std::max(running, PValueOfCount(stepDown[p], count_, test_.exact));
      out.variables[static_cast<std::size_t>(descending_[p])]
          .adjusted[static_cast<std::size_t>(Adjustment::kMaxTStepDown)] = running;
    }
  }
  if (needsMinP_) MinP(out);
  // Step-up false-discovery rates over the m defined raw p-values.
  const bool bh = asked(Adjustment::kBH), by = asked(Adjustment::kBY);
  if (bh || by) {
    std::vector<int64_t> byP = descending_;
    std::stable_sort(byP.begin(), byP.end(), [&](int64_t a, int64_t b) {
      return out.variables[static_cast<std::size_t>(a)].pvalue < out.variables[static_cast<std::size_t>(b)].pvalue;
    });
    const auto m = static_cast<double>(byP.size());
    double harmonic = 0;
    for (std::size_t i = 1; i <= byP.size(); ++i) harmonic += 1.0 / static_cast<double>(i);
    double lowest = 1, lowestBy = 1;
    for (std::size_t i = byP.size(); i-- > 0;) {
      auto &res = out.variables[static_cast<std::size_t>(byP[i])];
      const double scaled = res.pvalue * m / static_cast<double>(i + 1);
      lowest = std::min(lowest, scaled);
      lowestBy = std::min(lowestBy, scaled * harmonic);
      if (bh) res.adjusted[static_cast<std::size_t>(Adjustment::kBH)] = lowest;
      if (by) res.adjusted[static_cast<std::size_t>(Adjustment::kBY)] = lowestBy;
    }
  }
}

// Each variable's p from the normal (or chi-squared) law of its own
// statistic; a variable whose moments leave it undefined gets a note and
// leaves the adjustments.
void Screen::Approximate(ScreenResult &out) {
  out.asymptotic = true;
  out.hasInterval = false;
  out.evaluated = 0;
  out.engine = "asymptotic";
  out.generator = detail::kNoGenerator;
  out.variables.resize(static_cast<std::size_t>(variables_));
  for (int64_t v = 0; v < variables_; ++v) {
    Variable &var = vars_[static_cast<std::size_t>(v)];
    VariableResult &res = var.result;
    if (var.path != Path::kNone) {
      res.adjusted.fill(kNaN);
      try {
        const detail::Approximation a = detail::Approximate(*var.prepared, var.observed, test_.alternative);
        res.pvalue = res.ciLow = res.ciHigh = a.pvalue;
        out.degreesOfFreedom = a.df;
      } catch (const OptionError &) {
        throw;
      } catch (const TestError &e) {
        res.note = e.what();
        res.observed = res.pvalue = res.ciLow = res.ciHigh = kNaN;
        var.path = Path::kNone;
      }
    }
    out.variables[static_cast<std::size_t>(v)] = std::move(res);
  }
  std::erase_if(descending_, [&](int64_t v) { return vars_[static_cast<std::size_t>(v)].path == Path::kNone; });
  Adjust(out, {}, {});
}

ScreenResult Screen::Run(const Progress &progress) {
  if (test_.design == Design::kAssociation)
    throw OptionError("a screen relabels groups or signs: association is tested a pair of variables at a time");
  CheckData();
  if (detail::Doubled(test_))
    throw OptionError(
        "a screen's maxima compare distances from the null centre: the doubled two-sided rule does "
        "not apply (use distance)");
  if (test_.keepNullDistribution) throw OptionError("a screen keeps no null distribution");
  if (test_.asymptotic)
    for (Adjustment a : o_.adjustments)
      if (Resampled(a))
        throw OptionError(
            fmt::format("an asymptotic screen resamples nothing, so it has no maxima for {}: BH and BY "
                        "apply",
                        Name(a)));
  Arrange();
  // The plan every variable shares, from the sizes alone (values checked per variable).
  {
    std::vector<std::vector<double>> zeros;
    for (int64_t size : sizes_) zeros.emplace_back(static_cast<std::size_t>(size), 0.0);
    if (test_.design == Design::kOneSample) zeros.resize(1);
    std::vector<std::span<const double>> spans(zeros.begin(), zeros.end());
    const Plan plan = MakePlan(spans, test_, false);  // a screen enumerates its splits
    def_ = plan.def;
    if (def_->family == Family::kOrdered)
      throw OptionError(
          fmt::format("a screen does not take the {} statistic: test a trend one variable at a time", def_->name));
    if (def_->scores == detail::Scores::kScored)
      throw OptionError(
          fmt::format("a screen does not take the {} statistic: test its scores one variable at a time", def_->name));
    engine_ = plan.engine;
    count_ = plan.count;
    signFlips_ = plan.family == Family::kSignFlip;
  }
  test_.threads = 1;  // the variables' preparation; the run's threads are the screen's own
  upperOnly_ = def_->family == Family::kGroups;
  keyed_ = def_->comparison == Comparison::kGroup1Sum || def_->comparison == Comparison::kSignedSum;
  needsMinP_ = std::find(o_.adjustments.begin(), o_.adjustments.end(), Adjustment::kMinPStepDown) !=
               o_.adjustments.end();
  if (needsMinP_ && (count_ > kMaxMinPStatistics / variables_ || count_ > std::numeric_limits<int32_t>::max()))
    throw TestError(
        fmt::format("minP-step-down keeps every resampled statistic: {} variables x {} {} is more than "
                    "max_minp_statistics ({}); use maxT-step-down or fewer resamples",
                    variables_, count_, test_.exact ? "splits" : "resamples", kMaxMinPStatistics));
  stepDown_ = std::find(o_.adjustments.begin(), o_.adjustments.end(), Adjustment::kMaxTStepDown) !=
              o_.adjustments.end();
  singleStep_ = std::find(o_.adjustments.begin(), o_.adjustments.end(), Adjustment::kMaxTSingleStep) !=
                o_.adjustments.end();
  if (def_->id == Id::kMedian && (stepDown_ || singleStep_))
    throw OptionError(
        "max-T compares statistics across variables on one scale: a difference of medians is in each "
        "variable's own units and has no exact permutation moments to standardise it by; adjust by "
        "minP-step-down, BH or BY, or test ranksum");
  PrepareVariables();
  chunked_ = columns_ == static_cast<int64_t>(descending_.size()) && stepDown_ && !singleStep_ && !needsMinP_;
  if (needsMinP_) kept_.assign(static_cast<std::size_t>(variables_ * count_), 0.0);

  ScreenResult out;
  out.design = test_.design;
  out.statistic = def_->name;
  out.statisticLabel = def_->label;
  out.alternative = test_.alternative;
  out.twoSided = test_.twoSided;
  out.exact = test_.exact;
  out.hasInterval = !test_.exact;
  out.upperTailOnly = upperOnly_;
  out.evaluated = count_;
  if (test_.exact) out.exactTotal = static_cast<double>(count_), out.exactTotalLog10 = std::log10(out.exactTotal);
  out.engine = Name(engine_);
  out.generator = test_.exact ? detail::kEnumeratedGenerator : detail::GeneratorOf(engine_);
  out.adjustments = o_.adjustments;
  if (test_.asymptotic) {
    Approximate(out);
    return out;
  }

  const int threads = ThreadCount(o_.test.threads);
  threads_ = threads;
  progress_ = &progress;
  range_ = RangeOf(test_.partition);
  scratch_.assign(static_cast<std::size_t>(threads), std::nullopt);
  WorkShare share(&progress, range_.count, 1);
  Counts total(static_cast<std::size_t>(variables_));
  // Batches of slices: produced in order on this thread, evaluated on all.
  std::vector<Slice> batch;
  const auto flush = [&] {
    std::vector<std::optional<Counts>> parts(batch.size());
    ParallelFor(threads, static_cast<int64_t>(batch.size()), share, [&](int64_t b, int worker, Ticker &ticker) {
      Counts part(static_cast<std::size_t>(variables_));
      Evaluate(batch[static_cast<std::size_t>(b)], worker, part, ticker);
      parts[static_cast<std::size_t>(b)].emplace(std::move(part));
    });
    for (auto &part : parts) total.Add(*part);
    batch.clear();
  };
  const auto batchSlices = static_cast<std::size_t>(2 * threads);
  Produce([&](const Slice &slice) {
    batch.push_back(slice);
    if (batch.size() == batchSlices) flush();
  });
  if (!batch.empty()) flush();
  if (test_.partition != nullptr) {
    // Every part's counts summed on part 0, as one vector.
    std::vector<int64_t> all;
    for (const auto *v : {&total.extreme, &total.singleStep, &total.stepDown, &total.singleStepFrom})
      all.insert(all.end(), v->begin(), v->end());
    test_.partition->Sum(all);
    auto at = all.begin();
    for (auto *v : {&total.extreme, &total.singleStep, &total.stepDown, &total.singleStepFrom}) {
      std::copy_n(at, v->size(), v->begin());
      at += static_cast<std::ptrdiff_t>(v->size());
    }
    if (needsMinP_) GatherKept(*test_.partition);
  }
  if (progress) progress(count_, count_);

  out.variables.resize(static_cast<std::size_t>(variables_));
  for (int64_t v = 0; v < variables_; ++v) {
    Variable &var = vars_[static_cast<std::size_t>(v)];
    VariableResult &res = var.result;
    if (var.path != Path::kNone) {
      res.extreme = total.extreme[static_cast<std::size_t>(place_[static_cast<std::size_t>(v)])];
      res.adjusted.fill(kNaN);
      if (test_.exact) {
        res.pvalue = static_cast<double>(res.extreme) / static_cast<double>(count_);
        res.ciLow = res.ciHigh = res.pvalue;
      } else {
        res.pvalue = MonteCarloPValue(res.extreme, count_);
        ClopperPearson(res.extreme, count_, kPValueLevel, &res.ciLow, &res.ciHigh);
      }
    }
    out.variables[static_cast<std::size_t>(v)] = std::move(res);
  }
  total.FoldSingleStepFrom();
  Adjust(out, total.singleStep, total.stepDown);
  return out;
}

}  // namespace

namespace {

// Each variable on a decimal grid of its own (Decimal.h). Where the
// variables' statistics meet in the data's units (diff, median, mean: the
// maxima compare values across variables) or share a shift mu, every
// variable's grid must have one step: the variables' own where they agree
// (each then gives the driver's answer alone to the bit), else the finest
// that fits them all, else none.
struct Grids {
  std::vector<detail::DecimalGrid> each;  // one a variable (empty: none found)
  std::vector<double> values;             // the data as whole steps where a grid was found
  double mu = 0;                          // mu in whole steps (of the one step, where it matters)
  bool inDataUnits = false;
};

Grids FindGrids(const ScreenData &data, const Options &test) {
  Grids g;
  const int64_t variables = data.Variables();
  if (variables == 0 || data.values.size() != static_cast<std::size_t>(variables * data.subjects)) return g;
  if (!std::isfinite(test.mu)) return g;  // the screen refuses it
  std::size_t k = test.design == Design::kPaired ? 2 : 1;
  if (test.design == Design::kIndependent)
    for (int32_t label : data.groups) k = std::max(k, static_cast<std::size_t>(std::max(label, 0)) + 1);
  try {
    g.inDataUnits = detail::FindStatistic(test.design, k, test.statistic).inDataUnits;
  } catch (const TestError &) {
    return g;  // the screen refuses it, naming the choices
  }
  const bool oneSample = test.design == Design::kOneSample;
  const double mu[] = {test.mu};
  const auto find = [&](std::span<const std::span<const double>> runs) {
    return oneSample ? detail::DecimalGrid::Find(runs, mu, test.mu) : detail::DecimalGrid::Find(runs, mu);
  };
  std::vector<std::span<const double>> all;
  for (int64_t v = 0; v < variables; ++v)
    all.push_back(
        data.values.subspan(static_cast<std::size_t>(v * data.subjects), static_cast<std::size_t>(data.subjects)));
  for (const auto &column : all) g.each.push_back(find(std::span(&column, 1)));
  if (g.inDataUnits || test.mu != 0) {
    const bool agree = std::all_of(g.each.begin(), g.each.end(), [&](const detail::DecimalGrid &one) {
      return one.Found() && one.Decimals() == g.each.front().Decimals();
    });
    if (!agree) {
      const detail::DecimalGrid shared = find(all);
      if (!shared.Found()) return {};
      g.each.assign(g.each.size(), shared);
    }
    g.mu = oneSample ? 0 : g.each.front().Steps(test.mu);
  }
  g.values.assign(data.values.begin(), data.values.end());
  for (int64_t v = 0; v < variables; ++v) {
    const detail::DecimalGrid &grid = g.each[static_cast<std::size_t>(v)];
    if (!grid.Found()) continue;
    double *x = g.values.data() + v * data.subjects;
    for (int64_t i = 0; i < data.subjects; ++i) x[i] = grid.Whole(x[i]);
  }
  return g;
}

}  // namespace

void Screen::ToDataUnits(ScreenResult &out, std::span<const detail::DecimalGrid> grids, bool inDataUnits) const {
  std::vector<std::vector<double>> storage;
  for (std::size_t v = 0; v < out.variables.size(); ++v) {
    const detail::DecimalGrid &grid = grids[v];
    if (!grid.Found()) continue;
    VariableResult &res = out.variables[v];
    if (inDataUnits) res.observed = grid.Units(res.observed);
    GroupsOf(static_cast<int64_t>(v), storage);
    const std::vector<std::span<const double>> spans(storage.begin(), storage.end());
    const std::vector<double> means = grid.Means(spans, test_.design == Design::kPaired);
    for (std::size_t j = 0; j < res.groups.size() && j < means.size(); ++j)
      if (!std::isnan(res.groups[j].mean)) res.groups[j].mean = means[j];
  }
}

ScreenResult RunScreen(const ScreenData &data, const ScreenOptions &options, const Progress &progress) {
  const Grids grids = FindGrids(data, options.test);
  if (std::none_of(grids.each.begin(), grids.each.end(), [](const auto &grid) { return grid.Found(); })) {
    Screen screen(data, options);
    ScreenResult out = screen.Run(progress);
    out.ties = detail::kTiesAsRead;
    return out;
  }
  ScreenData onGrid = data;
  onGrid.values = grids.values;
  ScreenOptions o = options;
  o.test.mu = grids.mu;
  Screen screen(onGrid, o);
  ScreenResult out = screen.Run(progress);
  screen.ToDataUnits(out, grids.each, grids.inDataUnits);
  const auto found = std::count_if(grids.each.begin(), grids.each.end(), [](const auto &grid) { return grid.Found(); });
  const auto variables = static_cast<int64_t>(out.variables.size());
  out.ties = found == variables ? "exact on the data as written (each variable's decimals as whole steps)"
             : found == 0       ? detail::kTiesAsRead
                          : fmt::format("exact on the data as written for {} variables; {} for the other {}", found,
                                        detail::kTiesAsRead, variables - found);
  return out;
}

}  // namespace quibrel::engine
