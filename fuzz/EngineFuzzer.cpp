// The whole test through the C interface, on small random designs: every
// design, statistic (and a few names no design takes), alternative and
// option, in and out of range, over data with ties, large offsets,
// constants, decimals, NaN and infinities. What must always hold:
//  - an error is a nonzero code with a one-line reason, and leaves the
//    result as it was; quibrel_count_statistics refuses what quibrel_test
//    refuses (the test may refuse more only for an undefined statistic);
//  - p lies in (0, 1]: exact p = extreme / evaluated, Monte Carlo
//    p = (extreme + 1) / (R + 1) as doubles, with a Clopper-Pearson
//    interval that holds extreme / R; count_statistics = evaluated; a null
//    distribution buffer (allocated to that size, so that ASan sees any
//    write past it) is filled;
//  - one thread and two give the same answer, null distribution included,
//    bit for bit;
//  - progress comes from the calling thread, ends at the total, and a
//    cancel asked for at a report stops the run with nothing written;
//  - exact runs on data that are whole multiples of 1/8 (any common offset)
//    count the same splits or sign patterns as a plain enumeration here in
//    integer arithmetic, where "at least as extreme" is decided exactly.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "quibrel_engine.h"

namespace {

#define Require(ok) ((ok) ? void() : Fail(#ok, __LINE__))
[[noreturn]] void Fail(const char *check, int line) {
  std::fprintf(stderr, "check failed at line %d: %s\n", line, check);
  std::abort();
}

using Int = __int128;

// Exact runs beyond this many splits or sign patterns run as Monte Carlo
// instead, so that an input takes a few milliseconds under the sanitizers;
// runs that are cancelled go further, past the first progress report (4096
// steps), and stop there.
constexpr int64_t kMaxEnumerated = 1024, kMaxCancelled = 20000;
constexpr int64_t kMaxResamples = 200, kCancelledResamples = 4096;
constexpr int kMaxGroupSize = 12;
constexpr uint64_t kUnfilled = 0x7FF4DEADBEEF0001ull;  // a NaN payload no statistic has

uint64_t Bits(double x) { return std::bit_cast<uint64_t>(x); }

// The data: each value is offset + unit / 8 when `dyadic`, which the
// enumeration then reads in integer units; decimals, NaN, infinities and
// huge values make an input unfit for it (NaN only where omitted).
struct Data {
  std::vector<std::vector<double>> groups;
  std::vector<std::vector<int64_t>> units;  // per value; NaN as missing
  std::vector<std::vector<char>> missing;
  double offset = 0;
  bool dyadic = true;
};

const char *Pick(FuzzedDataProvider &in, std::initializer_list<const char *> names) {
  const auto i = in.ConsumeIntegralInRange<size_t>(0, names.size() - 1);
  return names.begin()[i];
}

Data MakeData(FuzzedDataProvider &in, int k, bool paired) {
  Data d;
  static constexpr double kOffsets[] = {0, 0, 0, 1e9, -1e9, 1e15, -1e15};
  d.offset = kOffsets[in.ConsumeIntegralInRange<size_t>(0, std::size(kOffsets) - 1)];
  // Units drawn from a narrow range give ties; a wide one, distinct sums.
  const int64_t range = in.ConsumeBool() ? 8 : (int64_t{1} << 20) - 1;
  const bool constant = in.ConsumeIntegralInRange(0, 15) == 0;
  const int64_t constantUnit = in.ConsumeIntegralInRange<int64_t>(-range, range);
  const int pairs = in.ConsumeIntegralInRange(0, kMaxGroupSize);
  d.groups.resize(k), d.units.resize(k), d.missing.resize(k);
  for (int j = 0; j < k; ++j) {
    int size = paired ? pairs : in.ConsumeIntegralInRange(0, kMaxGroupSize);
    if (paired && in.ConsumeIntegralInRange(0, 31) == 0) size = in.ConsumeIntegralInRange(0, kMaxGroupSize);
    for (int i = 0; i < size; ++i) {
      int64_t unit = constant ? constantUnit : in.ConsumeIntegralInRange<int64_t>(-range, range);
      double value = d.offset + static_cast<double>(unit) / 8;
      char missing = 0;
      switch (in.ConsumeIntegralInRange(0, 40)) {
        case 0:
          value = std::numeric_limits<double>::quiet_NaN(), missing = 1;
          break;
        case 1:
          value = std::numeric_limits<double>::infinity(), d.dyadic = false;
          break;
        case 2:
          value = -std::numeric_limits<double>::infinity(), d.dyadic = false;
          break;
        case 3:
          value = d.offset + static_cast<double>(in.ConsumeIntegralInRange(-50, 50)) / 10, d.dyadic = false;
          break;
        case 4:
          value = in.ConsumeBool() ? 1e300 : -1e300, d.dyadic = false;
          break;
        case 5:
          value = 4.9e-324 * in.ConsumeIntegralInRange(-3, 3), d.dyadic = false;
          break;
        default:
          break;
      }
      d.groups[j].push_back(value);
      d.units[j].push_back(unit);
      d.missing[j].push_back(missing);
    }
  }
  return d;
}

struct Run {
  int rc = 0;
  int64_t count = 0;
  std::string error;
  quibrel_result result{};
  std::vector<double> means;
  std::vector<int64_t> sizes;
  std::vector<double> null;
};

// The result struct as handed in: an error must leave it so.
quibrel_result Poisoned() {
  quibrel_result r;
  std::memset(&r, 0xA5, sizeof r);
  return r;
}

bool OneLine(const char *text) { return text[0] != '\0' && std::strchr(text, '\n') == nullptr; }

struct ProgressLog {
  std::thread::id caller;
  int64_t last = -1, total = -1, calls = 0;
  bool ok = true, cancel = false;
};

int OnProgress(int64_t done, int64_t total, void *data) {
  auto *log = static_cast<ProgressLog *>(data);
  log->ok = log->ok && std::this_thread::get_id() == log->caller && done >= log->last && done <= total &&
            (log->total < 0 || total == log->total);
  log->last = done, log->total = total, ++log->calls;
  return log->cancel ? 1 : 0;
}

// progress: 0 none, 1 watched, 2 cancelling at the first call.
Run Execute(const Data &d, quibrel_options o, int threads, bool keepNull, int progress) {
  o.threads = threads;
  const int k = static_cast<int>(d.groups.size());
  std::vector<const double *> pointers;
  std::vector<int64_t> sizes;
  for (const auto &g : d.groups) pointers.push_back(g.data()), sizes.push_back(static_cast<int64_t>(g.size()));
  Run run;
  char error[256];
  std::memset(error, 'x', sizeof error);
  run.count = quibrel_count_statistics(pointers.data(), sizes.data(), k, &o, error, sizeof error);
  if (run.count < 0) {
    Require(run.count == -1);
    Require(OneLine(error));
  }
  if (keepNull && run.count > 0) run.null.assign(static_cast<std::size_t>(run.count), std::bit_cast<double>(kUnfilled));
  run.means.assign(k, std::bit_cast<double>(kUnfilled));
  run.sizes.assign(k, -7);
  ProgressLog log;
  log.caller = std::this_thread::get_id();
  log.cancel = progress == 2;
  run.result = Poisoned();
  std::memset(error, 'x', sizeof error);
  run.rc = quibrel_test(pointers.data(), sizes.data(), k, &o, run.means.data(), run.sizes.data(),
                        run.null.empty() ? nullptr : run.null.data(), run.count, progress ? OnProgress : nullptr, &log,
                        &run.result, error, sizeof error);
  Require(log.ok);
  if (run.rc != QUIBREL_OK) {
    Require(OneLine(error));
    Require(std::strlen(error) < sizeof error - 1);  // a reason that fits a 256-byte buffer whole
    run.error = error;
    if (run.rc == QUIBREL_ECANCELLED)  // only when asked, at the first call
      Require(log.cancel && log.calls == 1 && run.error == "cancelled");
    else Require(run.rc == QUIBREL_EINVAL);
    const quibrel_result untouched = Poisoned();
    Require(std::memcmp(&run.result, &untouched, sizeof untouched) == 0);
    for (double m : run.means) Require(Bits(m) == kUnfilled);
    // Refused before counting, or for what only the values decide (the
    // count looks at sizes and options only): no variation, or an observed
    // statistic that is undefined.
    // An exact run beyond max_exact (count 0: counted, not enumerated) is
    // refused when its scores are not whole or their table too large.
    const bool valuesOnly = run.error.find("undefined (NaN)") != std::string::npos ||
                            run.error.find("all values are equal") != std::string::npos ||
                            run.error.find("equal within every block") != std::string::npos ||
                            run.error.find("every difference is zero") != std::string::npos ||
                            run.error.find(" is constant: ") != std::string::npos ||
                            run.error.find("permutation variance is zero") != std::string::npos ||
                            (run.count == 0 && run.error.find("use Monte Carlo resampling") != std::string::npos);
    if (!(run.count < 0 || run.rc == QUIBREL_ECANCELLED || valuesOnly)) std::fprintf(stderr, "%s\n", error);
    Require(run.count < 0 || run.rc == QUIBREL_ECANCELLED || valuesOnly);
    return run;
  }
  const quibrel_result &r = run.result;
  // Counted (beyond max_exact) or asymptotic: no statistic is evaluated one
  // by one; counts come as doubles, and as integers below 2^53.
  Require((run.count == 0) == (r.counted || r.asymptotic));
  if (r.counted) {
    Require(r.exact && r.exact_total > 1024 && r.exact_extreme >= 1 && r.exact_extreme <= r.exact_total);
    Require(r.exact_total >= 0x1p53 ? r.evaluated == 0 && r.extreme == 0
                                    : r.evaluated == r.exact_total && r.extreme == r.exact_extreme);
    Require(run.null.empty());
  } else if (r.asymptotic) {
    Require(run.null.empty());
  } else {
    Require(run.count >= 1 && r.evaluated == run.count);
  }
  // The end is always reported; a cancel asked for there comes too late to
  // count. An asymptotic run has nothing to report.
  if (r.asymptotic) Require(log.calls == 0);
  if (progress && !r.asymptotic) {
    const int64_t end = r.counted ? log.total : r.evaluated;  // counted: reported per value
    Require(log.total == end && log.last == end && (!log.cancel || log.calls == 1));
  }
  for (double v : run.null) Require(Bits(v) != kUnfilled);
  for (int j = 0; j < r.groups; ++j) Require(run.sizes[j] >= 1 && run.sizes[j] <= sizes[j]);
  Require(r.extreme >= 0 && r.extreme <= r.evaluated);
  Require(r.pvalue > 0 && r.pvalue <= 1);
  // Doubled, the count is the smaller tail's and every p twice its own, at most 1.
  const bool doubled = std::string(r.alternative) == "two-sided" && std::string(r.two_sided) == "doubled";
  const double factor = doubled ? 2 : 1;
  if (r.asymptotic) {
    Require(!r.exact && r.evaluated == 0 && r.extreme == 0 && !std::isnan(r.approximate));
  } else if (r.counted) {
    Require(r.pvalue == std::min(1.0, factor * (r.exact_extreme / r.exact_total)));
  } else if (r.exact) {
    Require(r.extreme >= 1);  // the observed split or pattern itself
    Require(r.pvalue == std::min(1.0, factor * (static_cast<double>(r.extreme) / static_cast<double>(r.evaluated))));
  } else {
    Require(r.evaluated == o.resamples);
    Require(r.pvalue == std::min(1.0, factor * ((static_cast<double>(r.extreme) + 1.0) /
                                                (static_cast<double>(r.evaluated) + 1.0))));
    const double share = std::min(1.0, factor * (static_cast<double>(r.extreme) / static_cast<double>(r.evaluated)));
    Require(r.has_pvalue_interval && 0 <= r.pvalue_low && r.pvalue_low <= share && share <= r.pvalue_high &&
            r.pvalue_high <= 1);
  }
  if (r.has_conf_int) {
    Require(!std::isnan(r.conf_low) && !std::isnan(r.conf_high) && r.conf_low <= r.conf_high);
    // The level asked beside the level the interval has: exact where it is
    // counted (never below the level asked), else the level asked.
    Require(r.conf_level_requested == o.conf_level);
    if (std::string(r.conf_method) == "exact") Require(r.conf_level >= o.conf_level - 1e-12 && r.conf_level <= 1);
    else Require(r.conf_level == o.conf_level);
  }
  Require(OneLine(r.statistic_name) && OneLine(r.method) && OneLine(r.engine));
  return run;
}

bool SameAnswer(const Run &a, const Run &b) {
  if (a.rc != b.rc || a.count != b.count) return false;
  if (a.rc != QUIBREL_OK) return a.error == b.error;
  const quibrel_result &x = a.result, &y = b.result;
  const std::pair<double, double> values[] = {{x.statistic, y.statistic},    {x.pvalue, y.pvalue},
                                              {x.pvalue_low, y.pvalue_low},  {x.pvalue_high, y.pvalue_high},
                                              {x.estimate, y.estimate},      {x.conf_low, y.conf_low},
                                              {x.conf_high, y.conf_high},    {x.effect_size, y.effect_size},
                                              {x.null_centre, y.null_centre}};
  for (const auto &[u, v] : values)
    if (Bits(u) != Bits(v)) return false;
  if (x.extreme != y.extreme || x.evaluated != y.evaluated || x.has_conf_int != y.has_conf_int ||
      x.has_estimate != y.has_estimate)
    return false;
  if (a.null.size() != b.null.size()) return false;
  for (std::size_t i = 0; i < a.null.size(); ++i)
    if (Bits(a.null[i]) != Bits(b.null[i])) return false;
  return true;
}

// ---- The plain enumeration, in integer units of 1/8 (ranks: of 1/2). ----

enum class Alt { kTwoSided, kGreater, kLess };

Alt ParseAlt(const char *name) {
  const std::string s = name;
  return s == "greater" ? Alt::kGreater : s == "less" ? Alt::kLess : Alt::kTwoSided;
}

bool Extreme(Alt alt, Int key, Int observed) {
  switch (alt) {
    case Alt::kGreater:
      return key >= observed;
    case Alt::kLess:
      return key <= observed;
    default:
      return (key < 0 ? -key : key) >= (observed < 0 ? -observed : observed);
  }
}

// Mid-ranks times 2.
std::vector<int64_t> DoubledRanks(const std::vector<int64_t> &v) {
  std::vector<int64_t> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    int64_t below = 0, equal = 0;
    for (int64_t w : v) below += w < v[i], equal += w == v[i];
    out[i] = 2 * below + equal + 1;  // (below + 1 + below + equal) / 2, doubled
  }
  return out;
}

// Twice the median of the chosen values.
int64_t DoubledMedian(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  const std::size_t h = v.size() / 2;
  return v.size() % 2 ? 2 * v[h] : v[h - 1] + v[h];
}

// Splits of the pooled values into groups of these sizes, as labels.
template <typename Visit>
void ForEachSplit(std::vector<int> &label, std::vector<int64_t> &left, std::size_t i, Visit &visit) {
  if (i == label.size()) return visit();
  for (std::size_t j = 0; j < left.size(); ++j)
    if (left[j] > 0) {
      --left[j], label[i] = static_cast<int>(j);
      ForEachSplit(label, left, i + 1, visit);
      ++left[j];
    }
}

// Independent groups: the extreme splits and all splits, or false when
// the statistic is compared by a value the integers cannot decide (welch)
// or the driver's tie tolerance could join distinct keys (F on a wide range).
bool EnumerateSplits(const std::vector<std::vector<int64_t>> &groups, const std::string &statistic, Alt alt,
                     int64_t *extreme, int64_t *total) {
  std::vector<int64_t> pooled, sizes;
  std::vector<int> label;
  for (std::size_t j = 0; j < groups.size(); ++j) {
    pooled.insert(pooled.end(), groups[j].begin(), groups[j].end());
    sizes.push_back(static_cast<int64_t>(groups[j].size()));
    label.insert(label.end(), groups[j].size(), static_cast<int>(j));
  }
  const auto n = static_cast<int64_t>(pooled.size());
  const bool ranks = statistic == "ranksum" || statistic == "kruskal";
  if (ranks) pooled = DoubledRanks(pooled);
  const bool between = statistic == "F" || statistic == "kruskal";
  if (!(between || statistic == "t" || statistic == "diff" || statistic == "ranksum" || statistic == "median"))
    return false;
  int64_t lcm = 1;
  for (int64_t s : sizes) lcm = std::lcm(lcm, s);
  if (statistic == "F") {
    // The driver's tolerance on sum S_j^2 / n_j is 64 rounding units of
    // (sum |x|)^2 / min n_j; distinct keys differ by 1 / (64 lcm n_j).
    const auto [lo, hi] = std::minmax_element(pooled.begin(), pooled.end());
    const double spread = static_cast<double>(n) * static_cast<double>(*hi - *lo) / 8;
    if (1024 * std::numeric_limits<double>::epsilon() * spread * spread * 64 * static_cast<double>(lcm) >= 1)
      return false;
  }
  Int all = 0;
  for (int64_t v : pooled) all += v;
  // The key of a split, exactly: n S_1 - n_1 T (its distance from the null
  // centre n_1 T / n, times n), sum S_j^2 lcm / n_j, or twice the median
  // difference.
  const auto key = [&](const std::vector<int> &l) -> Int {
    if (statistic == "median") {
      std::vector<int64_t> a, b;
      for (std::size_t i = 0; i < l.size(); ++i) (l[i] == 0 ? a : b).push_back(pooled[i]);
      return DoubledMedian(a) - DoubledMedian(b);
    }
    std::vector<Int> sums(sizes.size(), 0);
    for (std::size_t i = 0; i < l.size(); ++i) sums[l[i]] += pooled[i];
    if (between) {
      Int k = 0;
      for (std::size_t j = 0; j < sums.size(); ++j) k += sums[j] * sums[j] * (lcm / sizes[j]);
      return k;
    }
    return sums[0] * n - Int{sizes[0]} * all;
  };
  const Int observed = key(label);
  if (between) alt = Alt::kGreater;
  *extreme = *total = 0;
  auto visit = [&] {
    ++*total;
    *extreme += Extreme(alt, key(label), observed);
  };
  std::vector<int64_t> left = sizes;
  ForEachSplit(label, left, 0, visit);
  return true;
}

// Sign flips of u (units): the extreme patterns and all patterns.
void EnumerateSigns(std::vector<int64_t> u, const std::string &statistic, Alt alt, int64_t *extreme, int64_t *total) {
  if (statistic == "signedrank") {
    std::vector<int64_t> magnitudes;
    for (int64_t v : u)
      if (v != 0) magnitudes.push_back(v < 0 ? -v : v);
    const std::vector<int64_t> r = DoubledRanks(magnitudes);
    for (std::size_t i = 0, m = 0; i < u.size(); ++i)
      if (u[i] != 0) u[i] = u[i] > 0 ? r[m++] : -r[m++];
  }
  Int observed = 0;
  for (int64_t v : u) observed += v;
  *extreme = 0;
  *total = int64_t{1} << u.size();
  for (int64_t pattern = 0; pattern < *total; ++pattern) {
    Int key = 0;
    for (std::size_t i = 0; i < u.size(); ++i) key += (pattern >> i & 1) ? -u[i] : u[i];
    *extreme += Extreme(alt, key, observed);
  }
}

// A limit of the driver's, by name.
double Limit(const char *wanted) {
  for (int32_t i = 0; i < quibrel_limit_count(); ++i) {
    const char *name = nullptr, *description = nullptr;
    double value = 0;
    int32_t whole = 0;
    if (quibrel_limit_at(i, &name, &value, &whole, &description) && std::strcmp(name, wanted) == 0) return value;
  }
  Fail(wanted, __LINE__);
}

}  // namespace

// The same groups within blocks (labels 0 .. 3 drawn per value): a clean
// refusal, or a p in (0, 1] formed from its counts as stated, the same on
// one thread and two.
void CheckBlocked(const Data &d, quibrel_options o, FuzzedDataProvider &in) {
  std::vector<std::vector<int32_t>> labels;
  std::vector<const double *> pointers;
  std::vector<const int32_t *> blocks;
  std::vector<int64_t> sizes;
  for (const auto &g : d.groups) {
    labels.emplace_back();
    for (std::size_t i = 0; i < g.size(); ++i) labels.back().push_back(in.ConsumeIntegralInRange<int32_t>(0, 3));
  }
  for (std::size_t j = 0; j < d.groups.size(); ++j) {
    pointers.push_back(d.groups[j].data());
    blocks.push_back(labels[j].data());
    sizes.push_back(static_cast<int64_t>(d.groups[j].size()));
  }
  // Exact within blocks enumerates up to max_exact relabellings and counts
  // beyond it over tables as wide as the data's spread, either of which the
  // limits let run for seconds under the sanitizers: only narrow dyadic data
  // with few relabellings (or too many to enumerate) stay exact here, the
  // rest runs as Monte Carlo.
  int64_t widest = 0;
  for (const auto &g : d.units)
    for (int64_t u : g) widest = std::max(widest, u < 0 ? -u : u);
  double relabellings = 1;  // over blocks, the multinomial of the group sizes
  for (int32_t block = 0; block <= 3; ++block) {
    int64_t before = 0;
    for (std::size_t j = 0; j < d.groups.size(); ++j) {
      int64_t c = 0;
      for (std::size_t i = 0; i < d.groups[j].size(); ++i) c += labels[j][i] == block && !d.missing[j][i];
      for (int64_t i = 1; i <= c; ++i) relabellings *= static_cast<double>(before + i) / static_cast<double>(i);
      before += c;
    }
  }
  const bool enumerates = relabellings > kMaxEnumerated && relabellings <= Limit("max_exact");
  if (o.exact && (!d.dyadic || widest > 64 || enumerates)) o.exact = 0;
  quibrel_result results[2];
  int codes[2];
  for (int t = 0; t < 2; ++t) {
    o.threads = t + 1;
    char error[256];
    results[t] = Poisoned();
    codes[t] = quibrel_test_blocked(pointers.data(), blocks.data(), sizes.data(), static_cast<int32_t>(sizes.size()),
                                    &o, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &results[t], error,
                                    sizeof error);
    if (codes[t] != QUIBREL_OK) {
      Require(codes[t] == QUIBREL_EINVAL && OneLine(error) && std::strlen(error) < sizeof error - 1);
      const quibrel_result untouched = Poisoned();
      Require(std::memcmp(&results[t], &untouched, sizeof untouched) == 0);
      continue;
    }
    const quibrel_result &r = results[t];
    Require(r.pvalue > 0 && r.pvalue <= 1);
    const bool doubled = std::string(r.alternative) == "two-sided" && std::string(r.two_sided) == "doubled";
    const double factor = doubled ? 2 : 1;
    if (r.counted)
      Require(r.exact && r.exact_extreme >= 1 && r.exact_extreme <= r.exact_total &&
              r.pvalue == std::min(1.0, factor * r.exact_extreme / r.exact_total));
    else if (r.asymptotic) Require(!r.exact && r.evaluated == 0 && r.extreme == 0 && !std::isnan(r.approximate));
    else if (!r.exact)
      Require(r.evaluated == o.resamples &&
              r.pvalue == std::min(1.0, factor * ((static_cast<double>(r.extreme) + 1.0) /
                                                  (static_cast<double>(r.evaluated) + 1.0))));
  }
  Require(codes[0] == codes[1]);
  if (codes[0] == QUIBREL_OK)
    Require(Bits(results[0].pvalue) == Bits(results[1].pvalue) && results[0].extreme == results[1].extreme &&
            Bits(results[0].statistic) == Bits(results[1].statistic));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  FuzzedDataProvider in(bytes, size);
  quibrel_options o;
  quibrel_options_init(&o);
  // Complete blocks (design 3): k groups of equal length, drawn as pairs
  // are; so are association's x and y (design 4).
  const int design = in.ConsumeIntegralInRange(0, 4);
  const bool paired = design == 1, blocks = design == 3, association = design == 4;
  static constexpr const char *kDesigns[] = {"independent", "paired", "one-sample", "complete-blocks", "association"};
  o.design = kDesigns[design];
  int k = design == 0 || blocks ? in.ConsumeIntegralInRange(2, 4) : paired || association ? 2 : 1;
  if (in.ConsumeIntegralInRange(0, 31) == 0) k = in.ConsumeIntegralInRange(0, 3);  // the wrong count
  switch (in.ConsumeIntegralInRange(0, 15)) {
    case 0:
      o.statistic = nullptr;
      break;  // the design's default
    case 1:
      o.statistic = Pick(in, {"", "bogus", "T", "F ", "mean", "signedrank", "F", "kruskal"});
      break;
    default:
      o.statistic = blocks        ? Pick(in, {"friedman", "quade", "page", "rcbd"})
                    : association ? Pick(in, {"pearson", "spearman", "kendall"})
                    : design == 0
                        ? (k > 2 && in.ConsumeBool()
                               ? Pick(in, {"F", "kruskal", "jt", "lbl"})
                               : Pick(in, {"t", "diff", "welch", "median", "ranksum", "F", "kruskal", "jt", "lbl"}))
                        : Pick(in, {"t", "mean", "signedrank"});
  }
  o.alternative = in.ConsumeIntegralInRange(0, 31) == 0
                      ? Pick(in, {"sideways", "Two-sided", ""})
                      : Pick(in, {"two-sided", "two.sided", "greater", "less", nullptr});
  o.engine = in.ConsumeIntegralInRange(0, 31) == 0 ? "fast" : Pick(in, {"auto", "library", "large", nullptr});
  o.missing = in.ConsumeIntegralInRange(0, 31) == 0 ? "drop" : Pick(in, {"raise", "omit", nullptr});
  o.exact = in.ConsumeBool();
  o.asymptotic = in.ConsumeIntegralInRange(0, 7) == 0;
  // Group scores for lbl: one a group (now and then one too few, or odd
  // values), or none (1 .. k); any other statistic refuses them.
  std::vector<double> scores;
  if (in.ConsumeIntegralInRange(0, 3) == 0) {
    const int count = in.ConsumeIntegralInRange(0, 15) == 0 ? k - 1 : k;
    static constexpr double kScores[] = {1, 2, 3, -1, 0.5, 10, 1e300, NAN, INFINITY};
    for (int j = 0; j < count; ++j)
      scores.push_back(kScores[in.ConsumeIntegralInRange<size_t>(0, in.ConsumeBool() ? 5 : std::size(kScores) - 1)]);
    o.scores = scores.data(), o.score_count = static_cast<int64_t>(scores.size());
  }
  o.two_sided = in.ConsumeIntegralInRange(0, 31) == 0 ? "halved" : Pick(in, {nullptr, "distance", "doubled"});
  o.zero_method = in.ConsumeIntegralInRange(0, 31) == 0 ? "" : Pick(in, {nullptr, "wilcoxon", "pratt"});
  o.resamples = in.ConsumeIntegralInRange(0, 31) == 0 ? in.ConsumeIntegralInRange<int64_t>(-2, 0)
                                                      : in.ConsumeIntegralInRange<int64_t>(1, kMaxResamples);
  // A stream is a count of draws to skip: large valid ones take seconds.
  switch (in.ConsumeIntegralInRange(0, 15)) {
    case 0:
      o.stream = -1;
      break;
    case 1:
      o.stream = 2147483648;
      break;
    default:
      o.stream = in.ConsumeIntegralInRange<int64_t>(0, 1000);
  }
  static constexpr double kLevels[] = {0.95, 0.95, 0.9, 0.5, 0.99, 1e-9, 0.999999, 0, 1, -0.5, 1.5, NAN};
  o.conf_level = kLevels[in.ConsumeIntegralInRange<size_t>(0, std::size(kLevels) - 1)];
  const bool keepNull = in.ConsumeBool();
  const int progress = in.ConsumeIntegralInRange(0, 5) == 0 ? 2 : in.ConsumeIntegralInRange(0, 1);
  if (progress == 2 && o.resamples > 0) o.resamples += kCancelledResamples;
  // mu = muOffset + muUnits / 8, or a value the enumeration cannot follow.
  const int muKind = in.ConsumeIntegralInRange(0, 7);
  const int64_t muUnits = in.ConsumeIntegralInRange<int64_t>(-64, 64);
  Data d = MakeData(in, k, paired || blocks || association);
  double muOffset = 0;
  bool muDyadic = true;
  switch (muKind) {
    case 0:
    case 1:
    case 2:
      o.mu = 0;
      break;
    case 3:
    case 4:
      o.mu = static_cast<double>(muUnits) / 8;
      break;
    case 5:
      muOffset = d.offset, o.mu = d.offset + static_cast<double>(muUnits) / 8;
      break;
    case 6:
      o.mu = 0.1 * static_cast<double>(muUnits), muDyadic = false;
      break;
    default: {
      static constexpr double kOdd[] = {NAN, INFINITY, -INFINITY, 1e300, 5e-324};
      o.mu = kOdd[in.ConsumeIntegralInRange<size_t>(0, std::size(kOdd) - 1)], muDyadic = false;
    }
  }

  // Exact runs large enough to slow the fuzzer down run as Monte Carlo;
  // those beyond the driver's limit stay, to be refused.
  if (o.exact) {
    std::vector<const double *> pointers;
    std::vector<int64_t> sizes;
    for (const auto &g : d.groups) pointers.push_back(g.data()), sizes.push_back(static_cast<int64_t>(g.size()));
    const int64_t statistics = quibrel_count_statistics(pointers.data(), sizes.data(), k, &o, nullptr, 0);
    if (statistics > (progress == 2 ? kMaxCancelled : kMaxEnumerated)) o.exact = 0;
    // A counted run (0) inverts its shift too, reading its tables some 130
    // times: within the driver's limits that is seconds for data spread over
    // 10^6 units, minutes under the sanitizers. Counted runs stay exact on
    // narrow data (ties), as within blocks.
    int64_t widest = 0;
    for (const auto &g : d.units)
      for (int64_t u : g) widest = std::max(widest, u < 0 ? -u : u);
    if (statistics == 0 && widest > 64) o.exact = 0;
  }

  // Where a cancel lands depends on timing once threads share the work:
  // a cancelled run only has to be a clean one.
  const Run one = Execute(d, o, 1, keepNull, progress);
  const Run two = Execute(d, o, 2, keepNull, progress == 2 ? 2 : 0);
  Require(one.rc == QUIBREL_ECANCELLED || two.rc == QUIBREL_ECANCELLED || SameAnswer(one, two));
  if (design == 0 && in.remaining_bytes() > 0) CheckBlocked(d, o, in);
  // Counted runs (beyond max_exact) are too many splits to enumerate here;
  // complete blocks are enumerated by the driver's own tests.
  if (blocks || association || one.rc != QUIBREL_OK || !one.result.exact || one.result.counted || !d.dyadic ||
      !muDyadic)
    return 0;

  // Exact on whole multiples of 1/8: the enumeration in integers. Missing
  // values are dropped as the driver drops them (paired: the whole pair).
  const quibrel_result &r = one.result;
  const std::string statistic = r.statistic_name;
  // The enumeration below follows the default conventions only.
  if (std::string(r.two_sided) == "doubled" || (o.zero_method != nullptr && std::string(o.zero_method) == "pratt"))
    return 0;
  const Alt alt = ParseAlt(r.alternative);
  int64_t extreme = 0, total = 0;
  if (design == 0) {
    if (muOffset != 0) return 0;  // group 1 moved far from the rest: sums beyond 53 bits
    std::vector<std::vector<int64_t>> units(d.groups.size());
    for (std::size_t j = 0; j < d.groups.size(); ++j)
      for (std::size_t i = 0; i < d.groups[j].size(); ++i)
        if (!d.missing[j][i]) units[j].push_back(d.units[j][i] - (j == 0 ? muUnits * (o.mu != 0) : 0));
    if (!EnumerateSplits(units, statistic, alt, &extreme, &total)) return 0;
  } else {
    // u = x - mu or x - y - mu, in units when the offsets cancel.
    if (paired ? muOffset != 0 : muOffset != d.offset) return 0;
    std::vector<int64_t> u;
    for (std::size_t i = 0; i < d.groups[0].size(); ++i) {
      if (d.missing[0][i] || (paired && d.missing[1][i])) continue;
      u.push_back(d.units[0][i] - (paired ? d.units[1][i] : 0) - muUnits * (o.mu != 0));
    }
    EnumerateSigns(u, statistic, alt, &extreme, &total);
  }
  if (r.evaluated != total || r.extreme != extreme) {
    std::fprintf(stderr, "%s %s %s, mu %.17g: driver %lld of %lld, enumeration %lld of %lld\n", o.design,
                 statistic.c_str(), r.alternative, o.mu, static_cast<long long>(r.extreme),
                 static_cast<long long>(r.evaluated), static_cast<long long>(extreme), static_cast<long long>(total));
    for (const auto &g : d.groups) {
      for (double v : g) std::fprintf(stderr, " %.17g", v);
      std::fprintf(stderr, "\n");
    }
    Fail("exact count against the enumeration", __LINE__);
  }
  return 0;
}
