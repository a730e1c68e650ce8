// The bottom of the engine: the choices a test takes (designs, alternatives,
// engines, the two-sided and zero rules) with their names, the limits and
// defaults every layer asks, the options and result of a test, its errors,
// and the count of splits the exact cap is checked with. It includes
// nothing else of the engine.
#ifndef QUIBREL_ENGINE_OPTIONS_H
#define QUIBREL_ENGINE_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Quibrel1_types.h"

namespace quibrel::engine {

namespace detail {
// Counts of splits and rank sums beyond 64 bits (GCC and Clang's extension).
__extension__ using UInt128 = unsigned __int128;
}  // namespace detail

// Association: two variables matched by position, y relabelled against x.
// Complete blocks: k treatments of b values each, the m-th value of every
// treatment in block m; the treatments are relabelled within each block.
enum class Design { kIndependent, kPaired, kOneSample, kAssociation, kCompleteBlocks };
enum class Alternative { kTwoSided, kGreater, kLess };
enum class Engine { kAuto, kLibrary, kLarge };
enum class Missing { kRaise, kOmit };
// Two-sided p: the share of statistics at least as far from the null centre
// as the observed one (coin's rule), or twice the smaller one-sided p,
// capped at 1 (scipy's permutation_test).
enum class TwoSided { kDistance, kDoubled };
// Zero differences in the signed rank: dropped before ranking (Wilcoxon's
// rule, as R's wilcox.test) or ranked with the rest and given no sign
// (Pratt's, coin's default).
enum class ZeroMethod { kWilcoxon, kPratt };
// Rank statistics within blocks (ranksum, kruskal with block labels): the
// scores summed over blocks. Mid-ranks within each block, unweighted (the
// default); the same weighted by 1 / (n_b + 1), n_b the block's size (van
// Elteren's statistic: each block's rank sum on a common scale); or
// mid-ranks over the whole sample, still relabelled within blocks only
// (coin's wilcox_test and kruskal_test with a block factor).
enum class BlockRanks { kWithin, kVanElteren, kOverall };
// Adjusted p-values of a screen of many variables (Screen.h says how each
// is formed).
enum class Adjustment { kMaxTSingleStep, kMaxTStepDown, kMinPStepDown, kBH, kBY };
inline constexpr std::size_t kAdjustmentCount = 5;

// The driver's limits and defaults: every layer asks these, through
// Limits() below (the table front ends list) or, in C++, by name.
inline constexpr int64_t kDefaultResamples = 9999;
inline constexpr int64_t kMaxResamples = 2147483647;  // the library's 32-bit counts
inline constexpr int64_t kMaxStream = 2147483647;     // InitRan3's count
inline constexpr int64_t kMaxExact = 1000000;
// Beyond kMaxExact an exact test of a sum statistic with whole-number scores
// counts the distribution of its sum instead (Counting.h): at most this many
// additions (the counting loop's own, a few seconds: about 10^9 a second),
// over a table of at most kMaxCountingTable counts held at once (8 bytes
// each: 128 MiB). The interval for a shift of such a test counts from
// tables of its own, held to the same limits apart (beyond them it alone is
// skipped).
inline constexpr int64_t kMaxCountingCells = int64_t{1} << 32;
inline constexpr int64_t kMaxCountingTable = int64_t{1} << 24;
inline constexpr int64_t kLibraryMaxValues = int64_t{kMaxIndex} + 1;
inline constexpr int64_t kMaxValues = 2147483647;  // indexes are 32-bit
inline constexpr int64_t kMaxKeptStatistics = 100000000;
// Order statistics the interval for a shift (or a sign-flip mean) keeps from
// each end at most: about (1 - level) / 2 of the resamples, 8 bytes each
// and a quarter more while it fills (some 170 MB at the limit, reached at
// 95% by 3.4 * 10^8 resamples). Beyond it the interval is skipped and
// Result::estimateNote says so: memory stays bounded whatever the count.
inline constexpr int64_t kMaxShiftOrderStatistics = int64_t{1} << 23;
// Resampled statistics a screen's min-P step-down keeps (variables x
// resamples, 8 bytes each: 256 MB at the limit); beyond it min-P is refused.
inline constexpr int64_t kMaxMinPStatistics = int64_t{1} << 25;
inline constexpr double kPValueLevel = 0.99;
inline constexpr double kDefaultConfLevel = 0.95;
// Text larger than this the command's readers refuse before parsing. Sized for about ten
// million values of up to 25 characters, so that the reading itself (the
// whole text is held in memory) cannot exhaust a machine.
inline constexpr std::size_t kMaxInputBytes = std::size_t{256} << 20;

// One row of the limits table: what front ends print and look up by name.
struct Limit {
  const char *name;         // "max_exact"
  double value;             // every count here is exact in a double
  bool whole;               // a count, not a level
  const char *description;  // one line
};
// Every limit and default the driver (its readers included) applies, in the
// order `quibrel --limits` prints them.
std::span<const Limit> Limits();

// A run split over the processes of a job (the command's MPI build): part
// Part() of Parts() evaluates one contiguous range of the resamples (or of
// the exact enumeration) on its own threads, and the engine merges the
// parts' raw counts through these collectives into exactly the answer of one
// process, complete on part 0 (the other parts' results are partial). Every
// part calls them in the same order; an implementation that fails throws.
class Partition {
 public:
  virtual ~Partition() = default;
  virtual int Part() const = 0;
  virtual int Parts() const = 0;
  // Every part's `mine` (as long on each), in part order, on every part.
  virtual std::vector<int32_t> AllGather(std::span<const int32_t> mine) = 0;
  // Sums over the parts in place, complete on part 0.
  virtual void Sum(std::span<int64_t> values) = 0;
  // Every part's values in part order, on part 0 (elsewhere: empty).
  virtual std::vector<double> Gather(std::span<const double> mine) = 0;
};

struct Options {
  // Not null: this process runs one part of the run (see Partition).
  Partition *partition = nullptr;
  Design design = Design::kIndependent;
  std::string statistic;  // empty: the design's default
  Alternative alternative = Alternative::kTwoSided;
  Engine engine = Engine::kAuto;
  Missing missing = Missing::kRaise;
  TwoSided twoSided = TwoSided::kDistance;
  ZeroMethod zeroMethod = ZeroMethod::kWilcoxon;
  // Set only for a rank statistic within blocks (OptionError elsewhere);
  // unset: BlockRanks::kWithin.
  std::optional<BlockRanks> blockRanks;
  int64_t resamples = kDefaultResamples;
  int64_t stream = 0;
  double mu = 0;  // one-sample location, paired difference, or shift of group 1 (two groups)
  double confLevel = kDefaultConfLevel;
  // lbl: a score for each group, in the groups' order; empty: 1, 2, ..., k.
  // Refused for every other statistic.
  std::vector<double> scores;
  bool exact = false;
  // The normal (or chi-squared) law with the permutation distribution's
  // own moments in place of resampling (Asymptotic.h); excludes exact.
  bool asymptotic = false;
  int threads = 0;  // 0: all the process may use
  bool keepNullDistribution = false;
  // With keepNullDistribution: where the statistics go instead of
  // Result::nullDistribution, room for nullDistributionCapacity of them
  // (refused when fewer than CountStatistics).
  double *nullDistributionSink = nullptr;
  int64_t nullDistributionCapacity = 0;
};

struct GroupSummary {
  int64_t n = 0;        // after missing values were dropped
  int64_t dropped = 0;  // missing values dropped
  double mean = 0;      // raw mean
};

// What a run was, shared by a test's result and a screen's: the design and
// statistic, the engine that drew the relabellings, how many it evaluated.
struct RunSummary {
  Design design = Design::kIndependent;
  std::string statistic, statisticLabel;  // "t", "t statistic"
  Alternative alternative = Alternative::kTwoSided;
  TwoSided twoSided = TwoSided::kDistance;  // read with a two-sided alternative
  std::string engine, generator;
  // Resamples, or splits / sign patterns when exact; counted, while they
  // stay below 2^53 (else 0, and exactTotal alone holds them).
  int64_t evaluated = 0;
  bool exact = false;
  // Exact runs: the splits as a double (+inf past the double range, about
  // 1.8e308, where exactTotalLog10 still gives its size).
  double exactTotal = 0, exactTotalLog10 = 0;
  // Exact by counting the permutation distribution of the statistic's sum
  // (beyond max_exact), not by enumerating: no statistic is evaluated one by
  // one, so none is kept in a null distribution.
  bool counted = false;
  bool hasInterval = false;  // Monte Carlo: Clopper-Pearson at kPValueLevel
  // Asymptotic: nothing evaluated (evaluated 0); the p-value is the normal
  // law's (degreesOfFreedom 0) or the chi-squared law's.
  bool asymptotic = false;
  int64_t degreesOfFreedom = 0;
  // What "at least as extreme" means: only the upper tail counts (k-group
  // statistics), or, two-sided, the distance from the null centre.
  bool upperTailOnly = false;
  // How ties with the observed statistic were decided: exactly on the data
  // as written (their decimal step named), or within rounding of the values
  // as read (Decimal.h).
  std::string ties;
  // "exact, all 462 splits", "exact by counting, all 1.0e59 splits",
  // "9999 resamples (Monte Carlo)", "asymptotic (normal, permutation moments)"
  std::string Method() const;
  // "resamples", "splits", "sign patterns", "permutations" or "permutations within blocks"
  const char *Unit() const;
};

struct Result : RunSummary {
  double observed = 0;
  std::vector<GroupSummary> groups;  // paired: x and y
  // Statistics at least as extreme as the observed one (doubled two-sided:
  // of the smaller tail). Counted, it holds the count while the splits stay
  // below 2^53, where every count is a whole number exact in a double;
  // beyond, it is 0 and exactExtreme alone holds it.
  int64_t extreme = 0;
  double exactExtreme = 0;       // exact runs: extreme as a double
  double exactExtremeLog10 = 0;  // counted runs: its size past the double range
  double pvalue = 0;
  double ciLow = 0, ciHigh = 0;
  // Asymptotic: the standardised statistic the p-value is read from (z, or
  // chi-squared on degreesOfFreedom).
  double approximate = 0;
  bool hasEstimate = false, hasConfInt = false, hasEffectSize = false;
  std::string estimateName, effectSizeName;
  double estimate = 0, confLow = 0, confHigh = 0, effectSize = 0;
  // The interval's level: its coverage, exact where the counting is (at
  // least the level asked, or 1 where an end had to be infinite to reach
  // it); the level asked; and how it was formed ("exact", "Monte Carlo",
  // "normal approximation").
  double confLevel = 0, confLevelAsked = 0;
  std::string confMethod;
  // Set when the statistic's estimate was skipped: why, in one line.
  std::string estimateNote;
  std::vector<double> nullDistribution;  // when asked for
  // The null expectation two-sided extremeness is measured from (0, or
  // n1 n2 / 2 for W), in the statistic's own units.
  double nullCentre = 0;
};

// Bad arguments or data for which the test is undefined; the message says why.
class TestError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
// A TestError that the options alone cause, whatever the data: front ends
// report it as a usage error.
class OptionError : public TestError {
 public:
  using TestError::TestError;
};
// The progress callback asked to stop.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("cancelled") {}
};

// Called now and then with (done, total) from the calling thread; returning
// false cancels the run (Cancelled is thrown, nothing is kept).
using Progress = std::function<bool(int64_t done, int64_t total)>;

using Groups = std::span<const std::span<const double>>;

// Names, for parsing front-end arguments and for reports. Parse* throw
// OptionError naming the valid choices.
Design ParseDesign(std::string_view name);
Alternative ParseAlternative(std::string_view name);
Engine ParseEngine(std::string_view name);
Missing ParseMissing(std::string_view name);
TwoSided ParseTwoSided(std::string_view name);
ZeroMethod ParseZeroMethod(std::string_view name);
BlockRanks ParseBlockRanks(std::string_view name);
// A comma-separated list of adjustments: names as Name gives them, "all",
// "default" / empty (all but minP-step-down, which keeps every resampled
// statistic; for an asymptotic screen, which has no resamples, BH and BY),
// or "none" alone. Throws OptionError naming the choices.
std::vector<Adjustment> ParseAdjustments(std::string_view list, bool asymptotic = false);
// Formed from the resampled maxima or minima (max-T, min-P), not from the
// raw p-values alone.
bool Resampled(Adjustment adjustment);
const char *Name(Design design);
const char *Name(Alternative alternative);
const char *Name(Engine engine);
const char *Name(TwoSided rule);
const char *Name(ZeroMethod method);
const char *Name(BlockRanks form);
const char *Name(Adjustment adjustment);
// Every spelling Parse* accepts, for help texts: "two-sided, greater, less".
std::string AlternativeChoices();
std::string EngineChoices();
std::string TwoSidedChoices();
std::string ZeroMethodChoices();
std::string BlockRanksChoices();
std::string AdjustmentChoices();

// Throws OptionError unless 1 <= resamples <= kMaxResamples: front ends may
// check it before reading any data.
void CheckResamples(int64_t resamples);

// The number of ways to split sum(sizes) values into groups of these sizes
// (the multinomial coefficient), or -1 if it exceeds limit.
int64_t CountSplits(std::span<const int64_t> sizes, int64_t limit);
// n!, the orders of n values, or -1 if it exceeds limit.
int64_t CountPermutations(int64_t n, int64_t limit);

}  // namespace quibrel::engine

#endif
