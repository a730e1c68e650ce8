/*
 * Turns the text of options into enumerators and back, words how a run was evaluated, and counts
 * the relabellings of exact tests. Each choice has one constant table of names and values, and the
 * parsers, the reverse lookups and the help texts read that same table, so they cannot disagree.
 * Bad names and resample counts are reported by throwing OptionError, while the two counting
 * functions return -1 instead. The functions share nothing but constants, so they can be called in
 * any order.
 */
#include "Options.h"

#include <cmath>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quibrel::engine {
namespace {

// The enumerator is held as an int so that one row type, and one set of templates below, serves
// every enum class. Parse casts it back to the enum its caller names.
struct Named {
  const char *name;
  int value;
};
constexpr Named kDesigns[] = {{"independent", static_cast<int>(Design::kIndependent)},
                              {"paired", static_cast<int>(Design::kPaired)},
                              {"one-sample", static_cast<int>(Design::kOneSample)},
                              {"association", static_cast<int>(Design::kAssociation)},
                              {"complete-blocks", static_cast<int>(Design::kCompleteBlocks)}};
// Two spellings share one value. Parse accepts both, but NameOf returns the first match, so
// "two-sided" has to stay ahead of "two.sided" to remain the name in reports.
constexpr Named kAlternatives[] = {{"two-sided", static_cast<int>(Alternative::kTwoSided)},
                                   {"two.sided", static_cast<int>(Alternative::kTwoSided)},
                                   {"greater", static_cast<int>(Alternative::kGreater)},
                                   {"less", static_cast<int>(Alternative::kLess)}};
constexpr Named kEngines[] = {{"auto", static_cast<int>(Engine::kAuto)},
                              {"library", static_cast<int>(Engine::kLibrary)},
                              {"large", static_cast<int>(Engine::kLarge)}};
constexpr Named kTwoSidedRules[] = {{"distance", static_cast<int>(TwoSided::kDistance)},
                                    {"doubled", static_cast<int>(TwoSided::kDoubled)}};
constexpr Named kZeroMethods[] = {{"wilcoxon", static_cast<int>(ZeroMethod::kWilcoxon)},
                                  {"pratt", static_cast<int>(ZeroMethod::kPratt)}};
constexpr Named kBlockRanks[] = {{"within", static_cast<int>(BlockRanks::kWithin)},
                                 {"van-elteren", static_cast<int>(BlockRanks::kVanElteren)},
                                 {"overall", static_cast<int>(BlockRanks::kOverall)}};
// The row order sets the order of the names in help texts and messages only; ParseAdjustments
// sorts its result by enumerator.
constexpr Named kAdjustments[] = {{"maxT-single-step", static_cast<int>(Adjustment::kMaxTSingleStep)},
                                  {"maxT-step-down", static_cast<int>(Adjustment::kMaxTStepDown)},
                                  {"minP-step-down", static_cast<int>(Adjustment::kMinPStepDown)},
                                  {"BH", static_cast<int>(Adjustment::kBH)},
                                  {"BY", static_cast<int>(Adjustment::kBY)}};
constexpr Named kMissing[] = {{"raise", static_cast<int>(Missing::kRaise)}, {"omit", static_cast<int>(Missing::kOmit)}};

// The separator goes before each name but the first, which is recognised by the string still being
// empty: kEngines gives "auto, library, large".
template <std::size_t N>
std::string Choices(const Named (&table)[N]) {
  std::string out;
  for (const auto &entry : table) out += (out.empty() ? "" : ", ") + std::string(entry.name);
  return out;
}

// Scans the table for an exact match, case included. E cannot be deduced from the arguments, so
// callers name it; what is the noun the error message uses.
template <typename E, std::size_t N>
E Parse(const Named (&table)[N], std::string_view name, const char *what) {
  for (const auto &entry : table)
    if (name == entry.name) return static_cast<E>(entry.value);
  throw OptionError(fmt::format("unknown {} '{}': use {}", what, name, Choices(table)));
}

template <std::size_t N>
const char *NameOf(const Named (&table)[N], int value) {
  for (const auto &entry : table)
    if (entry.value == value) return entry.name;
  // Reached only by a value that has no row. A new enumerator therefore needs its row here as
  // well, or it prints as "?" and cannot be parsed.
  return "?";
}

constexpr Limit kLimits[] = {
    {"library_max_values", static_cast<double>(kLibraryMaxValues), true,
     "values in all the library engine takes; engine auto goes to the large engine beyond"},
    {"max_values", static_cast<double>(kMaxValues), true, "values in all, any engine"},
    {"max_exact", static_cast<double>(kMaxExact), true, "splits or sign patterns an exact test enumerates at most"},
    {"max_counting_cells", static_cast<double>(kMaxCountingCells), true,
     "beyond max_exact: additions (items x table cells) counting a sum's exact distribution takes at most"},
    {"max_counting_table", static_cast<double>(kMaxCountingTable), true,
     "beyond max_exact: counts the table of a sum's exact distribution holds at once at most"},
    {"default_resamples", static_cast<double>(kDefaultResamples), true,
     "Monte Carlo resamples when none are asked for"},
    {"max_resamples", static_cast<double>(kMaxResamples), true, "Monte Carlo resamples at most (at least 1)"},
    {"max_minp_statistics", static_cast<double>(kMaxMinPStatistics), true,
     "variables times resamples a screen's min-P step-down keeps at most"},
    {"max_stream", static_cast<double>(kMaxStream), true, "random streams run from 0 to this"},
    {"max_kept_statistics", static_cast<double>(kMaxKeptStatistics), true,
     "resampled statistics a run keeps at most (null distribution, plots)"},
    {"max_shift_order_statistics", static_cast<double>(kMaxShiftOrderStatistics), true,
     "order statistics the interval for a shift or a sign-flip mean keeps from each end; beyond, skipped with a "
     "note"},
    {"pvalue_level", kPValueLevel, false, "level of the Monte Carlo p-value's Clopper-Pearson interval"},
    {"default_conf_level", kDefaultConfLevel, false, "level of the interval for the effect when none is asked for"},
    {"max_input_bytes", static_cast<double>(kMaxInputBytes), true,
     "bytes the command's readers take at most from one file or standard input"},
};

}  // namespace

// The span views an array of static storage, so callers may keep it for the life of the program.
std::span<const Limit> Limits() { return kLimits; }

const char *RunSummary::Unit() const {
  if (!exact) return "resamples";
  if (design == Design::kAssociation) return "permutations";
  if (design == Design::kCompleteBlocks) return "permutations within blocks";
  return design == Design::kIndependent ? "splits" : "sign patterns";
}

// The cases are tested from the most special on. Asymptotic comes first because such a run
// evaluates nothing, and Unit() would otherwise call it resamples.
std::string RunSummary::Method() const {
  if (asymptotic)
    return degreesOfFreedom == 0
               ? "asymptotic (normal, permutation moments)"
               : fmt::format("asymptotic (chi-squared, {} df, permutation moments)", degreesOfFreedom);
  if (!exact) return fmt::format("{} {} (Monte Carlo)", evaluated, Unit());
  if (!counted) return fmt::format("exact, all {} {}", evaluated, Unit());
  // A counted run leaves evaluated at 0 once its total no longer fits exactly, so 0 here means
  // that only the logarithm can be printed.
  if (evaluated > 0) return fmt::format("exact by counting, all {} {}", evaluated, Unit());
  // Beyond 2^53: two significant digits and the power of ten.
  int exponent = static_cast<int>(std::floor(exactTotalLog10));
  double mantissa = std::pow(10.0, exactTotalLog10 - exponent);
  // Rounding to one decimal could print a mantissa of 10.0. With a logarithm of 59.999 the
  // mantissa is about 9.98, which rounds to 100 tenths; it becomes 0.998 with exponent 60 and
  // prints as 1.0e60 instead of 10.0e59.
  if (std::round(mantissa * 10) >= 100) mantissa /= 10, ++exponent;
  return fmt::format("exact by counting, all {:.1f}e{} {}", mantissa, exponent, Unit());
}

Design ParseDesign(std::string_view name) { return Parse<Design>(kDesigns, name, "design"); }
Alternative ParseAlternative(std::string_view name) { return Parse<Alternative>(kAlternatives, name, "alternative"); }
Engine ParseEngine(std::string_view name) { return Parse<Engine>(kEngines, name, "engine"); }
Missing ParseMissing(std::string_view name) { return Parse<Missing>(kMissing, name, "missing-value policy"); }
TwoSided ParseTwoSided(std::string_view name) { return Parse<TwoSided>(kTwoSidedRules, name, "two-sided rule"); }
ZeroMethod ParseZeroMethod(std::string_view name) { return Parse<ZeroMethod>(kZeroMethods, name, "zero method"); }
BlockRanks ParseBlockRanks(std::string_view name) { return Parse<BlockRanks>(kBlockRanks, name, "block-ranks form"); }
const char *Name(BlockRanks form) { return NameOf(kBlockRanks, static_cast<int>(form)); }
std::string BlockRanksChoices() { return Choices(kBlockRanks); }
const char *Name(TwoSided rule) { return NameOf(kTwoSidedRules, static_cast<int>(rule)); }
const char *Name(ZeroMethod method) { return NameOf(kZeroMethods, static_cast<int>(method)); }
std::string TwoSidedChoices() { return Choices(kTwoSidedRules); }
std::string ZeroMethodChoices() { return Choices(kZeroMethods); }
const char *Name(Adjustment adjustment) { return NameOf(kAdjustments, static_cast<int>(adjustment)); }
// The last three words are not rows of the table: ParseAdjustments handles them itself, so a
// change there has to be made here too.
std::string AdjustmentChoices() { return Choices(kAdjustments) + ", all, default, none"; }

// Defined by exclusion: a new adjustment counts as resampled, and drops out of the asymptotic
// default, unless it is named here.
bool Resampled(Adjustment a) { return a != Adjustment::kBH && a != Adjustment::kBY; }

// Walks the list comma by comma, without trimming spaces. The asymptotic flag narrows only the
// default set; "all" and names given outright pass unfiltered.
std::vector<Adjustment> ParseAdjustments(std::string_view list, bool asymptotic) {
  std::vector<Adjustment> out;
  const auto add = [&](Adjustment a) {
    // Keeps the result free of duplicates, as in "BH,default", where BH comes up twice.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  std::size_t start = 0;
  // The bound is <= so that an empty list still makes one pass, with an empty name that selects
  // the default. On the last name comma equals the size, and start then steps past it.
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string_view name = list.substr(start, comma - start);
    if (name.empty() || name == "default") {
      for (const auto &entry : kAdjustments) {
        const auto a = static_cast<Adjustment>(entry.value);
        if (a != Adjustment::kMinPStepDown && !(asymptotic && Resampled(a))) add(a);
      }
    } else if (name == "none" && list == "none") {
      // no adjustment: raw p-values alone
    } else if (name == "all") {
      for (const auto &entry : kAdjustments) add(static_cast<Adjustment>(entry.value));
    } else {
      add(Parse<Adjustment>(kAdjustments, name, "adjustment"));
    }
    start = comma + 1;
  }
  // Enumerator order, whatever order the user wrote: "BY,BH" gives BH, then BY.
  std::sort(out.begin(), out.end());
  return out;
}
const char *Name(Design design) { return NameOf(kDesigns, static_cast<int>(design)); }
const char *Name(Alternative alternative) { return NameOf(kAlternatives, static_cast<int>(alternative)); }
const char *Name(Engine engine) { return NameOf(kEngines, static_cast<int>(engine)); }
std::string AlternativeChoices() { return Choices(kAlternatives); }
std::string EngineChoices() { return Choices(kEngines); }

void CheckResamples(int64_t resamples) {
  if (resamples < 1 || resamples > kMaxResamples)
    throw OptionError(fmt::format("resamples must be a whole number from 1 to {}", kMaxResamples));
}

int64_t CountSplits(std::span<const int64_t> sizes, int64_t limit) {
  // The product of binomials C(n_1 + ... + n_j, n_j); each step
  // count * (m + i) / i stays whole, and is formed in 128 bits so that no
  // caller's limit can overflow it.
  detail::UInt128 count = 1;
  int64_t seen = 0;
  for (int64_t size : sizes) {
    if (size < 0) return -1;
    for (int64_t i = 1; i <= size; ++i) {
      // Multiplying before dividing matters: for sizes 5 and 6 the first group leaves 1, and the
      // second goes 6, 21, 56, 126, 252, 462. Dividing 7 by 2 first would already lose the half.
      count = count * static_cast<detail::UInt128>(seen + i) / static_cast<detail::UInt128>(i);
      // Stopping early is sound because no factor (seen + i) / i is below 1, so the count never
      // falls back under the limit.
      if (count > static_cast<detail::UInt128>(limit)) return -1;
    }
    seen += size;
  }
  return static_cast<int64_t>(count);
}

int64_t CountPermutations(int64_t n, int64_t limit) {
  if (n < 0) return -1;
  int64_t count = 1;
  for (int64_t i = 2; i <= n; ++i) {
    // Compares by division before multiplying, so the product cannot overflow. For n = 5 and limit
    // 100 the count reaches 24, which exceeds 100 / 5 = 20, and the answer is -1.
    if (count > limit / i) return -1;
    count *= i;
  }
  // For n of 0 or 1 the loop never runs, so this is the only check against the limit.
  return count <= limit ? count : -1;
}

}  // namespace quibrel::engine
