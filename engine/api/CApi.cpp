// quibrel_engine.h over the C++ driver: names parsed, errors turned into codes
// and one-line messages, results copied into the caller's structs and buffers.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "Driver.h"
#include "Relabellings.h"
#include "Screen.h"
#include "Strata.h"
#include "quibrel_engine.h"

#ifndef QUIBREL_VERSION
// Used when the build does not define the version.
#define QUIBREL_VERSION "unknown"
#endif

namespace {

using namespace quibrel::engine;

// Cuts text to size - 1 bytes and ends it with a zero byte: six characters into a buffer of 4
// leave the first three. The cut is by bytes, so it can split a multibyte character. With no
// buffer or no room nothing is written.
void Copy(char *out, std::size_t size, std::string_view text) {
  if (out == nullptr || size == 0) return;
  const std::size_t n = std::min(size - 1, text.size());
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// Takes the size from the array itself, so a struct's text field can change length without its
// callers being edited.
template <std::size_t N>
void Copy(char (&out)[N], std::string_view text) {
  Copy(out, N, text);
}

// A null text field keeps the default of Options, but numbers are copied whatever they are, zero
// included. A caller should therefore start from quibrel_options_init and not from a zeroed
// struct. The settings for keeping the null distribution are not in here; TestThrough adds them.
Options Translate(const quibrel_options *in) {
  if (in == nullptr) throw TestError("missing options");
  Options o;
  if (in->design != nullptr) o.design = ParseDesign(in->design);
  if (in->statistic != nullptr) o.statistic = in->statistic;
  if (in->alternative != nullptr) o.alternative = ParseAlternative(in->alternative);
  if (in->engine != nullptr) o.engine = ParseEngine(in->engine);
  if (in->missing != nullptr) o.missing = ParseMissing(in->missing);
  if (in->two_sided != nullptr) o.twoSided = ParseTwoSided(in->two_sided);
  if (in->zero_method != nullptr) o.zeroMethod = ParseZeroMethod(in->zero_method);
  if (in->block_ranks != nullptr) o.blockRanks = ParseBlockRanks(in->block_ranks);
  o.resamples = in->resamples;
  o.stream = in->stream;
  o.mu = in->mu;
  o.confLevel = in->conf_level;
  o.exact = in->exact != 0;
  o.asymptotic = in->asymptotic != 0;
  o.threads = in->threads;
  if (in->score_count < 0 || (in->score_count > 0 && in->scores == nullptr))
    throw OptionError("group scores: a negative count, or no scores");
  // Copied, so the options do not depend on the caller's score array afterwards.
  if (in->score_count > 0) o.scores.assign(in->scores, in->scores + in->score_count);
  return o;
}

// Builds views without copying, so the caller's arrays must stay in place and unchanged until the
// run ends. An empty group may have a null pointer, and k = 0 gives an empty list, left for the
// engine to judge.
std::vector<std::span<const double>> Spans(const double *const *groups, const int64_t *sizes, int32_t k) {
  if (k < 0 || (k > 0 && (groups == nullptr || sizes == nullptr))) throw TestError("missing groups");
  std::vector<std::span<const double>> out;
  for (int32_t j = 0; j < k; ++j) {
    if (sizes[j] < 0 || (sizes[j] > 0 && groups[j] == nullptr))
      throw TestError("a group has a negative size or no data");
    out.emplace_back(groups[j], static_cast<std::size_t>(sizes[j]));
  }
  return out;
}

// The fields a test's result and a screen's summary share.
void CopySummary(const RunSummary &r, quibrel_result &out) {
  out.evaluated = r.evaluated;
  out.exact = r.exact;
  out.has_pvalue_interval = r.hasInterval;
  // The level is 0 when there is no interval, so it cannot be read as describing one.
  out.pvalue_level = r.hasInterval ? kPValueLevel : 0.0;
  out.upper_tail_only = r.upperTailOnly;
  out.exact_total = r.exactTotal;
  out.counted = r.counted;
  out.asymptotic = r.asymptotic;
  out.degrees_of_freedom = static_cast<int32_t>(r.degreesOfFreedom);
  Copy(out.two_sided, Name(r.twoSided));
  Copy(out.design, Name(r.design));
  Copy(out.statistic_name, r.statistic);
  Copy(out.statistic_label, r.statisticLabel);
  Copy(out.alternative, Name(r.alternative));
  Copy(out.method, r.Method());
  Copy(out.engine, r.engine);
  Copy(out.generator, r.generator);
  Copy(out.ties, r.ties);
}

// Turns the C convention round: a callback result of 0 becomes true and anything else false.
// Without a callback the result is an empty function, which the engine tests before calling. data
// is kept as a bare pointer and must outlive the run.
Progress Report(quibrel_progress progress, void *data) {
  if (progress == nullptr) return {};
  return [progress, data](int64_t done, int64_t total) { return progress(done, total, data) == 0; };
}

// Keeps exceptions derived from std::exception from reaching C callers, turning each into a code
// and a message. On success the error buffer is left as it was, so callers must go by the code and
// not by the text.
template <typename Body>
int Guard(char *error, std::size_t error_size, Body body) {
  try {
    body();
    return QUIBREL_OK;
  } catch (const std::bad_alloc &) {
    Copy(error, error_size, "out of memory");
    return QUIBREL_ENOMEM;
  } catch (const Cancelled &) {
    Copy(error, error_size, "cancelled");
    return QUIBREL_ECANCELLED;
  } catch (const std::exception &e) {
    Copy(error, error_size, e.what());
    return QUIBREL_EINVAL;
  }
}

}  // namespace

// The string is a literal: it lasts as long as the library is loaded and must not be freed.
extern "C" const char *quibrel_version(void) { return QUIBREL_VERSION; }

extern "C" int32_t quibrel_limit_count(void) { return static_cast<int32_t>(Limits().size()); }

// Each output pointer may be null when that part is not wanted. An index outside the table returns
// 0 and leaves all outputs untouched, so a caller can loop until 0. Names and descriptions are
// handed out as pointers, not copies, and are not the caller's to free.
extern "C" int32_t quibrel_limit_at(int32_t index, const char **name, double *value, int32_t *whole,
                                    const char **description) {
  const auto table = Limits();
  // The sign is tested first because a negative index would turn into a huge unsigned one in the
  // cast.
  if (index < 0 || static_cast<std::size_t>(index) >= table.size()) return 0;
  const Limit &limit = table[static_cast<std::size_t>(index)];
  if (name != nullptr) *name = limit.name;
  if (value != nullptr) *value = limit.value;
  if (whole != nullptr) *whole = limit.whole ? 1 : 0;
  if (description != nullptr) *description = limit.description;
  return 1;
}

// Answers 1 when LabelScores finds numbers for the labels and 0 otherwise. Bad arguments and
// exceptions also give 0, so a failure looks the same as labels without scores.
extern "C" int32_t quibrel_label_scores(const char *const *labels, int32_t k, double *scores) {
  if (labels == nullptr || k <= 0) return 0;
  try {
    std::vector<std::string_view> views;
    for (int32_t j = 0; j < k; ++j) {
      if (labels[j] == nullptr) return 0;
      views.emplace_back(labels[j]);
    }
    const auto numbers = LabelScores(views);
    if (!numbers) return 0;
    // scores may be null when only the answer matters; nothing is written to it unless the answer
    // is 1.
    if (scores != nullptr) std::copy(numbers->begin(), numbers->end(), scores);
    return 1;
  } catch (const std::exception &) {
    return 0;
  }
}

extern "C" const char *quibrel_statistic_names(const char *design) {
  // Built once, on the first call, and kept for the life of the program, which is what lets the
  // function return c_str() without the caller owning it.
  static const std::vector<std::string> names = [] {  // by design, in the enumeration's order
    std::vector<std::string> out;
    // Counts on the designs being numbered from 0 without gaps and kCompleteBlocks being the last.
    // A design added after it would have no entry, and at() below would then lead to a null
    // result.
    for (int d = 0; d <= static_cast<int>(Design::kCompleteBlocks); ++d)
      out.push_back(StatisticChoices(static_cast<Design>(d)));
    return out;
  }();
  try {
    return names.at(static_cast<std::size_t>(ParseDesign(design == nullptr ? "" : design))).c_str();
  } catch (const std::exception &) {
    return nullptr;
  }
}

extern "C" void quibrel_options_init(quibrel_options *options) {
  if (options == nullptr) return;
  // The numbers come from a fresh Options, so the C defaults cannot drift from the C++ ones. The
  // list that follows is positional: it has to match the field order of quibrel_options, and a
  // field added there needs its place here. The null pointers are what Translate reads as keep the
  // default.
  const Options o;
  *options = {nullptr, nullptr,     nullptr,         nullptr,   nullptr, o.resamples, o.stream,
              o.mu,    o.confLevel, o.exact ? 1 : 0, o.threads, nullptr, nullptr,     o.asymptotic ? 1 : 0,
              nullptr, 0,           nullptr};
}

// A caller that declares the structs itself, such as a binding from another language, can compare
// these sizes with its own before passing any.
extern "C" size_t quibrel_options_size(void) { return sizeof(quibrel_options); }
extern "C" size_t quibrel_result_size(void) { return sizeof(quibrel_result); }

extern "C" int64_t quibrel_count_statistics(const double *const *groups, const int64_t *sizes, int32_t k,
                                            const quibrel_options *options, char *error, size_t error_size) {
  // Stays -1 if anything throws, and the status is checked as well, so a negative answer means
  // that error holds the reason.
  int64_t count = -1;
  const int status = Guard(error, error_size, [&] {
    const auto spans = Spans(groups, sizes, k);
    count = CountStatistics(spans, Translate(options));
  });
  return status == QUIBREL_OK ? count : -1;
}

// Tells a caller how many doubles to allocate before the test. 0 means that the distribution is
// not to be asked for, -1 that the request failed.
extern "C" int64_t quibrel_null_distribution_size(const double *const *groups, const int64_t *sizes, int32_t k,
                                                  const quibrel_options *options, int32_t blocked, char *error,
                                                  size_t error_size) {
  int64_t size = -1;
  const int status = Guard(error, error_size, [&] {
    Options o = Translate(options);
    const int64_t count = CountStatistics(Spans(groups, sizes, k), o);
    // Nothing is kept for an asymptotic test or for more than kMaxKeptStatistics values. An exact
    // blocked run is left out because RunBlocked refuses to keep a distribution that it counts.
    const bool kept = !o.asymptotic && !(blocked != 0 && o.exact) && count <= kMaxKeptStatistics;
    size = kept ? count : 0;
  });
  return status == QUIBREL_OK ? size : -1;
}

namespace {

// quibrel_test and quibrel_test_blocked: run is given the groups and options.
template <typename Run>
int TestThrough(const double *const *groups, const int64_t *sizes, int32_t k, const quibrel_options *options,
                double *group_means, int64_t *group_sizes, double *null_distribution, int64_t null_capacity,
                quibrel_progress progress, void *progress_data, quibrel_result *result, char *error, size_t error_size,
                Run run) {
  // Runs a whole test inside Guard. The means, sizes and result are written only after run has
  // returned, so an error leaves them as they were; the null distribution buffer is handed to the
  // engine and may already be partly filled.
  return Guard(error, error_size, [&] {
    if (result == nullptr) throw TestError("missing result");
    const auto spans = Spans(groups, sizes, k);
    Options o = Translate(options);
    // The pointer alone is the switch: a null buffer means that the statistics are not kept,
    // whatever the capacity says.
    o.keepNullDistribution = null_distribution != nullptr;
    o.nullDistributionSink = null_distribution;
    o.nullDistributionCapacity = null_capacity;  // checked as the run is planned, before any copy
    const Result r = run(spans, o, Report(progress, progress_data));
    // Both arrays need one entry for each group in the result, and either may be null.
    for (std::size_t j = 0; j < r.groups.size(); ++j) {
      if (group_means != nullptr) group_means[j] = r.groups[j].mean;
      if (group_sizes != nullptr) group_sizes[j] = r.groups[j].n;
    }
    // Starts zeroed and is copied to the caller in one step at the end, so a field not set below
    // reads as zero and a half-filled result is never seen.
    quibrel_result out{};
    CopySummary(r, out);
    out.statistic = r.observed;
    out.pvalue = r.pvalue;
    // Two intervals are easily confused: ciLow and ciHigh bound the p-value, while confLow and
    // confHigh further down belong to the estimate.
    out.pvalue_low = r.ciLow;
    out.pvalue_high = r.ciHigh;
    out.estimate = r.estimate;
    out.conf_low = r.confLow;
    out.conf_high = r.confHigh;
    out.conf_level = r.confLevel;
    out.effect_size = r.effectSize;
    out.extreme = r.extreme;
    out.has_estimate = r.hasEstimate;
    out.has_conf_int = r.hasConfInt;
    out.has_effect_size = r.hasEffectSize;
    out.groups = static_cast<int32_t>(r.groups.size());
    out.null_centre = r.nullCentre;
    out.conf_level_requested = r.confLevelAsked;
    Copy(out.conf_method, r.confMethod);
    Copy(out.estimate_name, r.estimateName);
    Copy(out.effect_size_name, r.effectSizeName);
    Copy(out.estimate_note, r.estimateNote);
    out.exact_extreme = r.exactExtreme;
    out.approximate = r.approximate;
    *result = out;
  });
}

}  // namespace

extern "C" int quibrel_test(const double *const *groups, const int64_t *sizes, int32_t k,
                            const quibrel_options *options, double *group_means, int64_t *group_sizes,
                            double *null_distribution, int64_t null_capacity, quibrel_progress progress,
                            void *progress_data, quibrel_result *result, char *error, size_t error_size) {
  return TestThrough(groups, sizes, k, options, group_means, group_sizes, null_distribution, null_capacity, progress,
                     progress_data, result, error, error_size,
                     [](Groups g, const Options &o, const Progress &p) { return RunTest(g, o, p); });
}

extern "C" int quibrel_test_blocked(const double *const *groups, const int32_t *const *blocks, const int64_t *sizes,
                                    int32_t k, const quibrel_options *options, double *group_means,
                                    int64_t *group_sizes, double *null_distribution, int64_t null_capacity,
                                    quibrel_progress progress, void *progress_data, quibrel_result *result, char *error,
                                    size_t error_size) {
  // The label checks sit inside the lambda so that they run under Guard and come back as an error
  // code. They follow the checks of groups and options, whose errors are therefore reported first.
  return TestThrough(groups, sizes, k, options, group_means, group_sizes, null_distribution, null_capacity, progress,
                     progress_data, result, error, error_size, [&](Groups g, const Options &o, const Progress &p) {
                       if (blocks == nullptr) throw TestError("missing block labels");
                       std::vector<std::span<const int32_t>> labels;
                       for (std::size_t j = 0; j < g.size(); ++j) {
                         // An empty group may come without labels, just as it may come without
                         // values.
                         if (!g[j].empty() && blocks[j] == nullptr) throw TestError("missing block labels");
                         // The length is taken from the group, so each label array must hold
                         // sizes[j] entries. A shorter one cannot be detected here, and
                         // RunBlocked's own length check sees equal lengths.
                         labels.emplace_back(blocks[j], g[j].size());
                       }
                       return RunBlocked(g, labels, o, p);
                     });
}

extern "C" const char *quibrel_adjustment_name(int32_t index) {
  // Null marks the end, so a caller can list the names without knowing their number.
  if (index < 0 || index >= QUIBREL_ADJUSTMENTS) return nullptr;
  return Name(static_cast<Adjustment>(index));
}

extern "C" int quibrel_screen(const double *values, int64_t subjects, int64_t variables, const int32_t *groups,
                              const char *const *names, const quibrel_options *options, const char *adjustments,
                              quibrel_progress progress, void *progress_data, quibrel_screen_output *output,
                              quibrel_result *summary, char *error, size_t error_size) {
  // The public macro sets the row length that callers allocate for adjusted p-values, so the build
  // must stop if it parts from the engine's count.
  static_assert(QUIBREL_ADJUSTMENTS == kAdjustmentCount);
  return Guard(error, error_size, [&] {
    // A null table is accepted only when one dimension is zero, as there is then nothing to read.
    if (subjects < 0 || variables < 0 || (subjects > 0 && variables > 0 && values == nullptr))
      throw TestError("missing values");
    ScreenOptions o;
    o.test = Translate(options);
    // Follows Translate because parsing the adjustments needs to know whether the test is
    // asymptotic.
    o.adjustments = ParseAdjustments(adjustments == nullptr ? "" : adjustments, o.test.asymptotic);
    std::vector<std::string> nameList;
    // A missing name becomes an empty string, so the list keeps one entry per variable. nameList
    // is declared before data and outlives it, whether data.names copies the strings or views
    // them.
    if (names != nullptr)
      for (int64_t v = 0; v < variables; ++v) nameList.emplace_back(names[v] == nullptr ? "" : names[v]);
    ScreenData data;
    data.values = {values, static_cast<std::size_t>(subjects * variables)};
    data.subjects = subjects;
    if (groups != nullptr) data.groups = {groups, static_cast<std::size_t>(subjects)};
    data.names = nameList;
    const ScreenResult r = RunScreen(data, o, Report(progress, progress_data));
    if (output != nullptr) {
      for (std::size_t v = 0; v < r.variables.size(); ++v) {
        const VariableResult &x = r.variables[v];
        if (output->statistic != nullptr) output->statistic[v] = x.observed;
        if (output->pvalue != nullptr) output->pvalue[v] = x.pvalue;
        if (output->pvalue_low != nullptr) output->pvalue_low[v] = x.ciLow;
        if (output->pvalue_high != nullptr) output->pvalue_high[v] = x.ciHigh;
        if (output->extreme != nullptr) output->extreme[v] = x.extreme;
        // One row of kAdjustmentCount values per variable, so variable 2 starts at 2 *
        // kAdjustmentCount.
        if (output->adjusted != nullptr)
          std::copy(x.adjusted.begin(), x.adjusted.end(), output->adjusted + v * kAdjustmentCount);
        const std::size_t k = x.groups.size();
        for (std::size_t j = 0; j < k; ++j) {
          // Rows are k wide, one per variable: with k = 2, group index 1 of variable 3 is at 3 * 2
          // + 1 = 7. The caller needs variables * k entries, and the rows line up only while k is
          // the same for each variable.
          if (output->group_sizes != nullptr) output->group_sizes[v * k + j] = x.groups[j].n;
          if (output->group_means != nullptr) output->group_means[v * k + j] = x.groups[j].mean;
        }
        // Notes share one buffer of slots note_size bytes long. Each note is cut to its slot and
        // ended there, and a note_size of 0 writes nothing.
        if (output->notes != nullptr) Copy(output->notes + v * output->note_size, output->note_size, x.note);
      }
    }
    if (summary != nullptr) {
      // Only the shared fields and the number of groups are set. The statistic, p-value and
      // estimate stay zero here, as they belong to single variables and are found in output.
      quibrel_result out{};
      CopySummary(r, out);
      out.groups = r.variables.empty() ? 0 : static_cast<int32_t>(r.variables.front().groups.size());
      *summary = out;
    }
  });
}

namespace {

// k = 0 is let through, even with a null pointer, as an empty list for the callee to judge.
std::span<const int64_t> Sizes(const int64_t *sizes, int32_t k) {
  if (k < 0 || (k > 0 && sizes == nullptr)) throw TestError("missing sample sizes");
  return {sizes, static_cast<std::size_t>(k)};
}

}  // namespace

// The count is a double, so large ones may be rounded. -1 means failure, with the reason in error.
extern "C" double quibrel_relabelling_count(const char *kind, const int64_t *sizes, int32_t k, char *error,
                                            size_t error_size) {
  double count = -1;
  const int status = Guard(error, error_size, [&] {
    count = CountRelabellings(ParseRelabellingKind(kind == nullptr ? "" : kind), Sizes(sizes, k));
  });
  return status == QUIBREL_OK ? count : -1;
}

extern "C" int quibrel_relabellings(const char *kind, const int64_t *sizes, int32_t k, int64_t stream, int32_t exact,
                                    int64_t first, int64_t count, int32_t *out, char *error, size_t error_size) {
  // Kind and sizes are both checked before anything is written, but C++ does not fix which comes
  // first, so with both wrong either message may appear. first, count and out are passed on as
  // given.
  return Guard(error, error_size, [&] {
    WriteRelabellings(ParseRelabellingKind(kind == nullptr ? "" : kind), Sizes(sizes, k), stream, exact != 0, first,
                      count, out);
  });
}
