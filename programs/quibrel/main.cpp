// quibrel: a randomisation (permutation) test from data files, or a screen
// of many variables under one set of relabellings. The command reads and
// prints; the test driver validates, runs and owns every limit.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <span>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "DistanceMode.h"
#include "Driver.h"
#include "Model.h"
#include "Output.h"
#include "Processes.h"
#include "Readers.h"
#include "Report.h"
#include "Screen.h"
#include "Strata.h"

namespace {

namespace engine = quibrel::engine;
namespace tool = quibrel::tool;
namespace processes = quibrel::tool::processes;

// Turns a command line into one run of the test driver and prints what comes back. Main takes
// option words mostly as text, checks that they describe one design, then hands over: distance
// tests leave early through RunDistances, models and screens through their own runners, and the
// rest gather their groups into a Data for RunTest or RunBlocked. Each path reads its input, runs
// under a progress callback, clears the bar, and prints on the leading process alone. The
// interrupted flag links the signal handler to those callbacks, and ExitStatusOf turns what they
// throw into the exit status.
constexpr const char *kVersion = QUIBREL_VERSION;

// Bad options: exit status 2, where bad data gives 1.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Ctrl-C: the first asks the run to stop at its next progress report; a
// second, for a run that does not report or a blocked read, ends at once.
// SIGTERM too: what mpirun sends every rank on Ctrl-C, and Slurm on scancel.
volatile std::sig_atomic_t interrupted = 0;

// Does only what a signal handler may: it reads and writes a sig_atomic_t and calls _exit, which
// runs no destructors and flushes no streams. Printing or throwing here could deadlock or corrupt
// the interrupted code. 130 is the shell's 128 + 2 for SIGINT, and SIGTERM ends with the same
// status.
extern "C" void OnInterrupt(int) {
  if (interrupted) _exit(130);
  // Nothing sets this back to 0, so one signal is enough to stop the run at whichever check comes
  // next: a progress callback returning false, or a test of the flag between reading, running and
  // printing.
  interrupted = 1;
}

// Called once the options have been checked and before input is read. Until then both signals keep
// the action they had at start, so there is no flag to look at while options are parsed.
void CatchInterrupts() {
  // The struct keyword is needed, because the function sigaction hides the type of the same name.
  // The braces zero the fields not set below.
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // With SA_RESTART a read cut short by the first signal goes on instead of failing with EINTR, so
  // the readers need no retry loop. The price is that a blocked read does not notice that signal,
  // which is why the second one ends the process.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// A bar on stderr, only for people watching a terminal, and only once a run
// has taken long enough to be worth it: done, elapsed and about how long is left.
class ProgressBar {
 public:
  // The clock starts at construction, so where the bar is built decides what "elapsed" covers:
  // screens, models and plain tests build it after their files are read, RunDistances before.
  explicit ProgressBar(bool enabled) : enabled_(enabled), start_(Clock::now()) {}
  // Also runs while an exception unwinds out of a mode. The bar is therefore gone before
  // ExitStatusOf's handler prints its message, which would otherwise land at the end of a
  // half-drawn line.
  ~ProgressBar() { Finish(); }
  // Clears the bar, so that the results print on a clean line.
  void Finish() {
    // Carriage return, then the terminal's erase to end of line. With shown_ reset afterwards, a
    // second call writes nothing, so the explicit Finish and the destructor's can both happen.
    if (shown_) std::fputs("\r\033[K", stderr);
    shown_ = false;
  }
  // Called from the run's progress reports, possibly very often, so it returns at once when there
  // is nothing to draw. It only draws: whether the run goes on is decided by the value the
  // surrounding lambda returns.
  void operator()(int64_t done, int64_t total) {
    if (!enabled_) return;
    // Both limits are measured from one reading of the steady clock, which changes to the system
    // time cannot move backwards.
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    // Drawn after half a second, then at most ten times a second.
    if (elapsed < 0.5 || total <= 0 || now - lastDrawn_ < std::chrono::milliseconds(100)) return;
    lastDrawn_ = now;
    // The clamp keeps filled within 0 to 30, and so width - filled from going negative and turning
    // into a huge length in the cast to size_t. For 250 of 1000 done the fraction is 0.25, filled
    // is 7 (7.5 cut down) and the bar says 25%.
    const double fraction = std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0);
    const int width = 30, filled = static_cast<int>(width * fraction);
    // Assumes the rest runs at the pace so far: 10 seconds for a fraction of 0.25 gives 10 * 0.75
    // / 0.25 = 30 seconds left. With nothing done the fraction is 0 and the division has no
    // meaning, so the estimate is omitted.
    const std::string left = done > 0 ? fmt::format(", about {} left", Duration(elapsed * (1 - fraction) / fraction))
                                      : std::string();
    std::fprintf(stderr, "\r\033[K[%s%s] %3d%%  %s elapsed%s",
                 std::string(static_cast<std::size_t>(filled), '#').c_str(),
                 std::string(static_cast<std::size_t>(width - filled), ' ').c_str(), static_cast<int>(100 * fraction),
                 Duration(elapsed).c_str(), left.c_str());
    std::fflush(stderr);
    shown_ = true;
  }

 private:
  using Clock = std::chrono::steady_clock;
  // Rounds to whole seconds, then shows hours only when there are some: 65 gives 1:05, and 3725
  // gives 1:02:05, since 3725 / 60 is 62 and 62 % 60 is 2.
  static std::string Duration(double seconds) {
    const auto s = static_cast<int64_t>(std::llround(seconds));
    return s >= 3600 ? fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60)
                     : fmt::format("{}:{:02}", s / 60, s % 60);
  }
  bool enabled_, shown_ = false;
  Clock::time_point start_, lastDrawn_{};
};

// Four conditions must hold: no --quiet, the leading process, stderr on a terminal, and CI unset
// or empty. Without the leader test several processes would redraw over each other, and without
// the terminal test the control codes would end up in log files.
bool ProgressWanted(bool quiet) {
  const char *ci = std::getenv("CI");
  return !quiet && processes::Leader() && isatty(STDERR_FILENO) && !(ci != nullptr && *ci != '\0');
}

// A number option's value: the reader's notation for data, so "1e5" is read
// as the data would be.
double NumberOption(const std::string &text, const char *option) {
  // ParseNumber gives no value for text it refuses and puts the reason in why, which becomes the
  // end of the message after the option and the text as typed.
  std::string why;
  const auto value = tool::ParseNumber(text, &why);
  if (!value) throw UsageError(fmt::format("{} {}: {}", option, text, why));
  return *value;
}

// A count: "100000" and "1e5" alike, but not "1.5". Counts beyond int64 are
// passed on as the largest, for the driver to say what range it takes.
int64_t WholeNumber(const std::string &text, const char *option) {
  // Reads the text as a double first, so that exponent notation works, and then tries the digits
  // again as an integer for the precision a double lacks. Only text that passes both the
  // whole-number and the range check gets that far.
  const double value = NumberOption(text, option);
  // A NaN compares unequal even to itself, so it is turned away here as well as fractions such as
  // 1.5.
  if (value != std::floor(value)) throw UsageError(fmt::format("{} {}: not a whole number", option, text));
  // 9.2e18 lies just below 2^63 (about 9.223e18). Converting a double outside int64's range is
  // undefined behaviour, so larger values must be replaced before the cast at the end is reached.
  if (std::fabs(value) >= 9.2e18)
    return value > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  // Written out in digits, a count beyond 2^53 is taken exactly.
  int64_t exact = 0;
  // from_chars accepts no leading plus sign, hence the step over it. 9007199254740993, which is
  // 2^53 + 1, comes out exactly here, while the double above has already rounded it to ...992.
  const auto [end, error] = std::from_chars(text.data() + (text.starts_with('+') ? 1 : 0), text.data() + text.size(),
                                            exact);
  // Digits must reach the end of the text. For "1e5" from_chars stops at the e with 1, so the
  // result is dropped and the double's 100000 is returned instead.
  if (error == std::errc() && end == text.data() + text.size()) return exact;
  return static_cast<int64_t>(value);
}

// Clamps before narrowing, so that a huge request stays huge: 5000000000 becomes 2147483647, where
// a plain conversion would wrap to 705032704 and look like an ordinary value.
int IntOption(const std::string &text, const char *option) {
  return static_cast<int>(
      std::clamp<int64_t>(WholeNumber(text, option), std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// What a single test reads, whichever source it came from. The vectors run in parallel by group
// index, but blocks and labelDropped are filled from --long rows alone and stay empty otherwise,
// so code that indexes them must check the size or know the source.
struct Data {
  std::vector<std::string> names;
  std::vector<std::vector<double>> groups;
  std::vector<std::vector<int32_t>> blocks;  // --block: each value's block
  std::vector<int64_t> labelDropped;         // --long rows left out for a missing block or pair label
  int64_t unlabelled = 0;                    // --long rows left out for a missing group label
};

// Builds the help text for --statistic from the driver's own lists, so a statistic added to the
// driver shows up without a change here.
std::string Choices() {
  return fmt::format("independent: {}; paired and one-sample: {}; association: {}; complete blocks: {}",
                     engine::StatisticChoices(engine::Design::kIndependent),
                     engine::StatisticChoices(engine::Design::kPaired),
                     engine::StatisticChoices(engine::Design::kAssociation),
                     engine::StatisticChoices(engine::Design::kCompleteBlocks));
}

// Whether the statistic named is one of the complete-blocks design's, which
// makes --block read complete blocks rather than two groups within strata.
bool BlocksStatistic(const std::string &name) {
  // Walks the driver's comma-separated list and compares one whole entry at a time, so part of a
  // name does not match. In "friedman, quade" the entries are [0, 8) and [10, 15). An empty name,
  // meaning the default statistic, matches nothing and leaves --block with its meaning of strata.
  const std::string choices = engine::StatisticChoices(engine::Design::kCompleteBlocks);
  std::size_t start = 0;
  while (start < choices.size()) {
    // For the last entry find returns npos, which min turns into the end of the string. Adding 2
    // then puts start past the end and finishes the loop.
    const std::size_t end = std::min(choices.find(", ", start), choices.size());
    if (!name.empty() && choices.compare(start, end - start, name) == 0 && name.size() == end - start) return true;
    start = end + 2;
  }
  return false;
}

// The columns the default choice of a wide table's value columns left out,
// and the rows without a label, on stderr.
void NoteLeftOut(const tool::ScreenInput &table, const std::string &file, bool quiet) {
  // These notes go to stderr, so the results on standard output stay clean for a pipe. The other
  // processes hold the same table and would only repeat them.
  if (quiet || !processes::Leader()) return;
  if (table.unlabelled > 0)
    std::cerr << fmt::format("quibrel: {}: left out {} {} with a missing label\n", file, table.unlabelled,
                             table.unlabelled == 1 ? "row" : "rows");
  for (const auto &name : table.identifiers)
    std::cerr << fmt::format(
        "quibrel: {}: left out column '{}', which numbers the rows 1, 2, 3, ... (an ID, not "
        "data); name it in --values to test it\n",
        file, name);
  // Past this point there is at least one column to name. At most five are listed, so with seven
  // left out the note gives the count 7, five names and "and 2 more".
  if (table.leftOut.empty()) return;
  std::string some;
  for (std::size_t i = 0; i < table.leftOut.size() && i < 5; ++i) some += (i ? ", " : "") + table.leftOut[i];
  if (table.leftOut.size() > 5) some += fmt::format(" and {} more", table.leftOut.size() - 5);
  std::cerr << fmt::format("quibrel: {}: left out {} column{} that {} not numeric: {}\n", file, table.leftOut.size(),
                           table.leftOut.size() == 1 ? "" : "s", table.leftOut.size() == 1 ? "is" : "are", some);
}

// The driver's table, one "name value" a line: counts in digits, levels as
// the shortest decimal that reads back the same.
std::string Limits() {
  // Whole limits are cast to an integer because fmt prints a large double in exponent form, such
  // as 1e+16. Its plain format for the others is the shortest text that reads back as the same
  // double.
  std::string out;
  for (const engine::Limit &limit : engine::Limits())
    out += limit.whole ? fmt::format("{} {}\n", limit.name, static_cast<int64_t>(limit.value))
                       : fmt::format("{} {}\n", limit.name, limit.value);
  return out;
}

// An error every process meets alike (the input and options are the same
// on each): reported once.
int Fail(const std::string &message, int status) {
  // Only the message is limited to the leader. The status is returned on every process that calls
  // this, so they all end with the same one.
  if (processes::Leader()) std::cerr << "quibrel: " << message << '\n';
  return status;
}

// A failure of this process alone (memory, an interrupt): spread over
// processes, it ends them all.
int FailAlone(const std::string &message, int status) {
  // A non-null partition means the work is shared, and a process that simply returned would leave
  // the others waiting for its share. Alone, it is enough to report and return the status.
  if (processes::Partition() != nullptr) processes::Abort(message, status);
  return Fail(message, status);
}

// Runs a mode and turns each error into its exit status: 2 for usage (the
// driver's verdict on the options included), 1 for input and data, 130
// when interrupted.
template <typename Body>
int ExitStatusOf(Body &&body) {
  // Handlers are tried from top to bottom, so an exception type that derives from another listed
  // here must stay above it, or the base's handler takes it with the wrong status. The body's own
  // return value passes through unchanged.
  try {
    return body();
  } catch (const UsageError &e) {
    return Fail(e.what(), 2);
  } catch (const engine::OptionError &e) {
    return Fail(e.what(), 2);
  } catch (const engine::Cancelled &) {
    // A signal may have reached just this process, so the others cannot be expected to stop by
    // themselves.
    return FailAlone("interrupted", 130);
  } catch (const tool::InputError &e) {
    return Fail(e.what(), 1);
  } catch (const engine::TestError &e) {
    return Fail(e.what(), 1);
  } catch (const std::bad_alloc &) {
    return FailAlone("out of memory", 1);
  }
}

// Where the results go: standard output, or --output's file (tool::WriteOutput).
bool Emit(const std::string &out, const std::string &outputFile) {
  // Gives false only when standard output has failed, which callers turn into status 1.
  if (!outputFile.empty()) {
    tool::WriteOutput(outputFile, out);
    return true;
  }
  // The flush pushes the text out before the stream's state is read. Without it a full disk or
  // closed pipe could show up only at exit, after success was reported.
  std::cout << out << std::flush;
  return static_cast<bool>(std::cout);
}

// What a screen reads and how it prints.
struct ScreenMode {
  // The command-line parser fills the fields that belong to screens alone directly. Options shared
  // with other designs (--group, --pair, --groups, --first, --json, --quiet, --plot, --output) are
  // bound to Main's variables and copied in just before the run, so until then these fields are
  // empty.
  std::string wideFile, matrixFile, labelsFile, labelColumn, groupColumn, pairColumn, first;
  std::vector<std::string> valueColumns, groups;
  std::string valuesFrom;
  bool transposed = false, csv = false, json = false, quiet = false;
  std::string plotFile, outputFile;
};

// Options must have passed Main's checks: exactly one of wideFile and matrixFile is set, and a
// matrix comes with its labels file.
int RunScreenMode(const ScreenMode &mode, const engine::ScreenOptions &options) {
  // When missing values are to be omitted, the reader has to keep them in the table so that the
  // driver can leave them out. Otherwise the reader refuses them and the run never starts.
  const auto missing = options.test.missing == engine::Missing::kOmit ? tool::MissingValues::kKeep
                                                                      : tool::MissingValues::kRefuse;
  tool::ScreenInput table;
  if (!mode.wideFile.empty()) {
    // Filled by position, and most of the fields are strings, so a swapped pair would still
    // compile. A one-sample screen passes no group column, and only a paired one passes its pair
    // column.
    const tool::WideLayout layout{options.test.design == engine::Design::kOneSample ? "" : mode.groupColumn,
                                  options.test.design == engine::Design::kPaired ? mode.pairColumn : "",
                                  mode.valueColumns,
                                  mode.groups,
                                  mode.first,
                                  mode.valuesFrom};
    table = tool::ParseWide(processes::Read(mode.wideFile), mode.wideFile, layout, missing);
  } else {
    const tool::MatrixLayout layout{mode.transposed, mode.groups, mode.first, mode.labelColumn};
    // Read into a variable first, so the matrix is certain to be read before the labels. Two Read
    // calls among one call's arguments could run in either order.
    const std::string matrix = processes::Read(mode.matrixFile);
    table = tool::ParseMatrix(matrix, mode.matrixFile, processes::Read(mode.labelsFile), mode.labelsFile, layout,
                              missing);
  }
  NoteLeftOut(table, mode.wideFile.empty() ? mode.labelsFile : mode.wideFile, mode.quiet);
  // The signal handler only sets the flag, so an interrupt that came while the files were being
  // read is acted on here, before the long part begins.
  if (interrupted) throw engine::Cancelled();

  const engine::ScreenData data{table.values, table.subjects, table.groupOf, table.variables};
  tool::ScreenDescribed d{table.groups, table.variables, options, {}};
  ProgressBar bar(ProgressWanted(mode.quiet));
  // The callback serves two purposes: it draws the bar, and its result tells the run whether to go
  // on. Returning false is the only way an interrupt reaches the driver.
  d.result = engine::RunScreen(data, options, [&bar](int64_t done, int64_t total) {
    bar(done, total);
    return interrupted == 0;
  });
  bar.Finish();
  // Catches a signal that came after the last progress report, when no callback was left to pass
  // it on. Nothing has been written yet, so an interrupted run leaves no results behind.
  if (interrupted) throw engine::Cancelled();
  if (!processes::Leader()) return 0;  // the results are whole on rank 0 alone
  // --json takes precedence over --csv, and a tab is the separator when neither is given.
  const std::string out = mode.json ? tool::ScreenJson(d) : tool::ScreenTable(d, mode.csv ? ',' : '\t');
  if (!mode.plotFile.empty()) tool::WriteOutput(mode.plotFile, tool::ScreenPlot(d));
  // The summary comes last and on stderr: it appears only after the table was written, and it
  // never mixes with a table sent down a pipe.
  if (!Emit(out, mode.outputFile)) return 1;
  if (!mode.quiet) std::cerr << tool::ScreenSummary(d) << std::flush;
  return 0;
}

// What a model's test reads and how it prints.
struct ModelMode {
  std::string file, term, method = "freedman-lane";
  std::vector<std::string> outcomes, covariates;
  // Any one of the model's options makes the run a model, so that "--test dose" alone is answered
  // with what else is needed instead of being ignored. The method is left out because it always
  // holds a default; Main asks the parser whether it was given.
  bool Given() const { return !file.empty() || !term.empty() || !outcomes.empty() || !covariates.empty(); }
};

int RunModelMode(const ModelMode &mode, const engine::ModelOptions &options, bool json, bool quiet,
                 const std::string &outputFile) {
  // The order is a contract with the code below: outcomes, then the tested term, then covariates.
  // The parser is given the names and the number of outcomes, and the columns are taken apart
  // again by position.
  std::vector<std::string> names = mode.outcomes;
  names.push_back(mode.term);
  names.insert(names.end(), mode.covariates.begin(), mode.covariates.end());
  for (std::size_t i = 0; i < names.size(); ++i)
    if (std::count(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i), names[i]) > 0)
      throw UsageError(fmt::format("column '{}' is named twice among --outcome, --test and --covariates", names[i]));
  tool::ModelTable table = tool::ParseModelCsv(processes::Read(mode.file), mode.file, names, mode.outcomes.size());
  if (interrupted) throw engine::Cancelled();
  engine::ModelData data;
  // With outcomes y1 and y2, term dose and covariate age, m is 2: columns 0 and 1 are the
  // outcomes, column 2 the term, and the covariates start at 3. With no covariates the last range
  // is empty.
  const std::size_t m = mode.outcomes.size();
  // Moves the columns out instead of copying them. The three ranges do not overlap, so each column
  // is moved once, and table.columns must not be read afterwards.
  data.outcomes.assign(std::make_move_iterator(table.columns.begin()),
                       std::make_move_iterator(table.columns.begin() + static_cast<std::ptrdiff_t>(m)));
  data.term = std::move(table.columns[m]);
  data.covariates.assign(std::make_move_iterator(table.columns.begin() + static_cast<std::ptrdiff_t>(m + 1)),
                         std::make_move_iterator(table.columns.end()));
  data.lines = std::move(table.lines);
  data.source = mode.file;
  tool::ModelDescribed d{mode.file, mode.term, mode.covariates, options, {}};
  ProgressBar bar(ProgressWanted(quiet));
  d.result = engine::RunModel(data, options, [&bar](int64_t done, int64_t total) {
    bar(done, total);
    return interrupted == 0;
  });
  bar.Finish();
  if (interrupted) throw engine::Cancelled();
  if (!processes::Leader()) return 0;
  std::string out;
  // JSON wins over --quiet. The quiet form is one p-value a line, in the order of the outcomes and
  // without their names, so a script must rely on the order given to --outcome.
  if (json) out = tool::ModelJson(d);
  else if (quiet)
    for (const auto &o : d.result.outcomes) out += fmt::format("{:.6g}\n", o.pvalue);
  else out = tool::ModelText(d);
  return Emit(out, outputFile) ? 0 : 1;
}

// The option words a distance test reads as they were given.
struct DistanceWords {
  // Kept as text so that they are parsed inside RunDistances, where ExitStatusOf turns a bad
  // number into a usage error. Main fills the seven strings by position, so their order here has
  // to match that list.
  std::string statistic, alternative, resamples, stream, threads, pseudocount, outputFile;
};

// A path of its own that leaves Main before the checks for the other designs, so it makes its own
// checks and installs the signal handler itself. The input is taken by value because the
// pseudocount is filled in here.
int RunDistances(const CLI::App &app, tool::DistanceInput in, const DistanceWords &words, bool exact, bool json,
                 bool quiet, bool otherData) {
  return ExitStatusOf([&] {
    // Adds three truth values to count the sources given. Anything but exactly one is refused,
    // which also covers --metric without a table to measure.
    const int sources = !in.distancesFile.empty() + !in.mantelFiles.empty() + !in.wideFile.empty();
    if (otherData || sources != 1)
      throw UsageError(
          "a distance test reads one of --distances FILE --labels SHEET, --wide FILE --group COL "
          "--metric NAME, or --mantel D1 D2, and no other data");
    if (!in.distancesFile.empty() && in.labelsFile.empty())
      throw UsageError("--distances needs --labels SHEET, each sample's group (sample,label lines)");
    if (!in.wideFile.empty() && (in.metric.empty() || in.groupColumn.empty()))
      throw UsageError("distances from --wide need --metric NAME and --group COL");
    if (in.wideFile.empty() && !in.metric.empty()) throw UsageError("--metric goes with --wide");
    if (!in.mantelFiles.empty() && !in.labelsFile.empty()) throw UsageError("--mantel takes no --labels");
    if (!in.blockColumn.empty() && !in.mantelFiles.empty())
      throw UsageError("--block goes with --distances or --wide: Mantel's test permutes every sample");
    engine::DistanceOptions options;
    options.statistic = words.statistic;
    // One tail unless asked: PERMANOVA's and ANOSIM's only one, Mantel's as vegan's.
    options.alternative = app.count("--alternative") > 0 ? engine::ParseAlternative(words.alternative)
                                                         : engine::Alternative::kGreater;
    options.resamples = WholeNumber(words.resamples, "--resamples");
    options.stream = WholeNumber(words.stream, "--stream");
    options.threads = processes::Threads(IntOption(words.threads, "--threads"));
    options.exact = exact;
    in.pseudocount = NumberOption(words.pseudocount, "--pseudocount");
    // Called for its verdict on the name, with the result dropped, so that an unknown metric is
    // reported before a possibly large table is read.
    if (!in.metric.empty()) engine::ParseMetric(in.metric);
    // An exact test enumerates and draws no samples, so its resample count has no effect and is
    // not checked.
    if (!exact) engine::CheckResamples(options.resamples);
    CatchInterrupts();
    ProgressBar bar(ProgressWanted(quiet));
    // The reader is passed in as a function, so files named in the input go through the same
    // processes::Read as those of the other modes.
    const tool::DistanceDescribed d = tool::RunDistanceInput(
        in, options, [](const std::string &file) { return processes::Read(file); },
        [&bar](int64_t done, int64_t total) {
          bar(done, total);
          return interrupted == 0;
        });
    bar.Finish();
    if (!processes::Leader()) return 0;
    const std::string out = json    ? tool::DistanceJson(d)
                            : quiet ? fmt::format("{:.6g}\n", d.result.pvalue)
                                    : tool::DistanceText(d);
    return Emit(out, words.outputFile) ? 0 : 1;
  });
}

// Runs in stages that depend on their order: declare the options, parse, answer --limits, branch
// off to distances, check that the words fit one design, convert them, then read and run. Returns
// the exit status instead of calling exit, so that main can still shut the processes down.
int Main(int argc, char **argv) {
  CLI::App
      app{"Randomisation (permutation) test from data files.\n"
          "  quibrel A B [C ...]            independent groups, one number per line ('-': standard input)\n"
          "  quibrel --long FILE --group COL --value COL [--groups L1,L2,...]\n"
          "                                 groups from one CSV file in long format\n"
          "  quibrel --paired A B           differences A - B, matched line by line\n"
          "  quibrel --paired --long FILE --group COL --value COL --pair COL\n"
          "  quibrel --one-sample FILE [--mu M]\n"
          "  quibrel --complete-blocks FILE [--values COL,...] [-s friedman|quade|page|rcbd]\n"
          "                                 complete blocks: a row a block, a column a treatment\n"
          "  quibrel --long FILE --group COL --value COL --block COL -s friedman|quade|page|rcbd\n"
          "                                 complete blocks from long rows, one of each group a block\n"
          "  quibrel --wide FILE --group COL [--values COL,...] [--adjust LIST]\n"
          "                                 a screen: every value column tested under one set of\n"
          "                                 relabellings, with adjusted p-values (also --paired\n"
          "                                 --pair COL, or --one-sample)\n"
          "  quibrel --matrix FILE --labels FILE [--label-column COL] [--transpose]\n"
          "                                 a screen of a matrix: variables in rows, samples in columns\n"
          "  quibrel --association X Y      association of x and y, matched line by line\n"
          "  quibrel --x COL --y COL FILE   association of two columns of one CSV file\n"
          "  quibrel --distances FILE --labels SHEET [-s permanova|anosim|permdisp]\n"
          "                                 groups of samples compared by their distances\n"
          "  quibrel --wide FILE --group COL --metric NAME [-s permanova|anosim]\n"
          "                                 the same, distances from a samples x features table\n"
          "  quibrel --mantel D1 D2 [-s pearson|spearman]\n"
          "                                 Mantel's test of two distance matrices",
          "quibrel"};
  app.allow_extras();  // unknown options are reported below, in plain words
  app.get_formatter()->column_width(26);
  std::vector<std::string> files, groupList, scoreList;
  std::string longFile, groupColumn, valueColumn, pairColumn, blockColumn, firstLabel, oneSampleFile, plotFile,
      outputFile, xColumn, yColumn, blocksFile;
  ScreenMode screen;
  std::string adjust = "default";
  // The variable engine does not get in the way of the namespace engine: a name followed by :: is
  // looked up among namespaces and types only, so engine::ParseEngine(engine) finds both.
  std::string statistic, alternative = "two-sided", engine = "auto", twoSided = "distance", zeroMethod = "wilcoxon";
  // Numbers are held as text so that NumberOption and WholeNumber read them in the notation of the
  // data, and so that their messages can quote what was typed. The starting values double as the
  // defaults shown in the help.
  std::string resamples = std::to_string(engine::kDefaultResamples), stream = "0", threads = "0", mu = "0",
              confLevel = fmt::format("{}", engine::kDefaultConfLevel);
  bool paired = false, association = false, exact = false, asymptotic = false, json = false, histogram = false,
       quiet = false, dropMissing = false, limits = false;

  app.add_option("files", files, "Files of values, one group each")->type_name("FILE");
  auto *longOpt = app.add_option("--long", longFile, "CSV file with a header row, one observation per row")
                      ->type_name("FILE");
  // Not tied to --long by needs(), because --wide uses it as well. The checks after parsing decide
  // where it fits.
  app.add_option("--group", groupColumn, "Column of --long or --wide holding the group label")->type_name("COL");
  app.add_option("--value", valueColumn, "Column of --long holding the value")->type_name("COL")->needs(longOpt);
  // A list is one comma-separated word: the words after it are files, not more of the list.
  app.add_option("--groups", groupList, "Groups to test, in this order (default: all, first seen first)")
      ->type_name("L1,L2")
      ->delimiter(',')
      ->allow_extra_args(false);
  app.add_option("--first", firstLabel, "Label of group 1 (default: the label seen first)")->type_name("LABEL");
  auto *pairedOpt = app.add_flag("--paired", paired,
                                 "Paired design: two files matched by line, or --long or --wide with --pair");
  app.add_option("--block", blockColumn,
                 "Column of --long holding each row's block (stratum): groups compared within blocks, or "
                 "with a complete-blocks statistic (or --complete-blocks) one value of every group a block; with "
                 "--complete-blocks FILE, the column of block labels (no treatment)")
      ->type_name("COL");
  app.add_option("--pair", pairColumn, "Column of --long or --wide matching the rows of a pair")
      ->type_name("COL")
      ->needs(pairedOpt);
  // FILE may be absent, so an empty oneSampleFile does not mean the option was absent. Code that
  // needs the design asks app.count instead, and the same holds for --complete-blocks.
  app.add_option("--one-sample", oneSampleFile,
                 "One-sample design: tests FILE's values - mu (with --wide: every value column, no FILE)")
      ->type_name("[FILE]")
      ->expected(0, 1);
  app.add_option("--complete-blocks", blocksFile,
                 "Complete blocks: treatments permuted within each block. FILE: CSV or TSV with a header row, a "
                 "row a block and a column a treatment (--values picks them); without FILE, --long with --block")
      ->type_name("[FILE]")
      ->expected(0, 1);
  ModelMode model;
  app.add_option("--model", model.file,
                 "Linear model: CSV or TSV file with a header row, a row per subject; tests --test's term "
                 "(numeric: t of its coefficient; text: F of the term) with --covariates")
      ->type_name("FILE");
  app.add_option("--outcome", model.outcomes, "--model's outcome columns (several: max-T adjusted p too)")
      ->type_name("COL,COL")
      ->delimiter(',')
      ->allow_extra_args(false);
  app.add_option("--test", model.term, "--model's tested column")->type_name("COL");
  app.add_option("--covariates", model.covariates, "--model's nuisance columns (text columns are categorical)")
      ->type_name("COL,COL")
      ->delimiter(',')
      ->allow_extra_args(false);
  app.add_option("--method", model.method, "--model's permutation method: " + engine::ModelMethodChoices())
      ->type_name("NAME")
      ->default_str("freedman-lane");
  app.add_option("--wide", screen.wideFile,
                 "Screen: CSV or TSV file with a header row, a row per subject and a column per variable")
      ->type_name("FILE");
  app.add_option("--values", screen.valueColumns,
                 "Columns of --wide to test (default: every numeric column but --group and --pair)")
      ->type_name("COL,COL")
      ->delimiter(',')
      ->allow_extra_args(false);
  app.add_option("--values-from", screen.valuesFrom,
                 "Test every column of --wide from COL to the last (but --group and --pair), each of them numeric")
      ->type_name("COL");
  app.add_option("--matrix", screen.matrixFile,
                 "Screen: variables in rows (the first column names them), samples in columns (the header row "
                 "names them)")
      ->type_name("FILE");
  app.add_option("--labels", screen.labelsFile,
                 "Each sample's group for --matrix: a label per line in the matrix's order of samples, or two "
                 "columns, sample and label")
      ->type_name("FILE");
  app.add_option("--label-column", screen.labelColumn,
                 "--labels is a sample sheet with a header row: its labels are in column COL, matched to the "
                 "samples by the column that names them (other columns, such as batch, passed over)")
      ->type_name("COL");
  app.add_flag("--transpose", screen.transposed, "--matrix has samples in rows and variables in columns");
  app.add_option("--adjust", adjust,
                 "A screen's adjusted p-values, comma-separated: " + engine::AdjustmentChoices() +
                     " (all but minP-step-down)")
      ->type_name("LIST")
      ->default_str(adjust);
  app.add_flag("--csv", screen.csv, "A screen's table comma-separated (default: tab-separated)");
  app.add_option("--output", outputFile, "Write the results to FILE, whole or not at all, instead of standard output")
      ->type_name("FILE");
  tool::DistanceInput distanceInput;
  std::string pseudocount = "0";
  app.add_option("--distances", distanceInput.distancesFile,
                 "PERMANOVA or ANOSIM: a square distance matrix, CSV with a header of sample names and a first "
                 "column of the same names; --labels gives each sample's group (sample,label lines)")
      ->type_name("FILE");
  app.add_option("--mantel", distanceInput.mantelFiles,
                 "Mantel's test: two distance matrices of the same samples (matched by name), the first's rows "
                 "and columns permuted together")
      ->type_name("D1 D2")
      ->expected(2);
  app.add_option("--metric", distanceInput.metric,
                 "With --wide: distances between its rows by " + engine::MetricChoices() +
                     ", then PERMANOVA or ANOSIM on --group")
      ->type_name("NAME");
  app.add_option("--pseudocount", pseudocount, "Added to every value before aitchison's log-ratios")
      ->type_name("P")
      ->default_str("0");
  app.add_flag("--association", association,
               "Association of two variables (x, y): two files matched by line, or --x and --y");
  app.add_option("--x", xColumn, "Column of the CSV file holding x (association)")->type_name("COL");
  app.add_option("--y", yColumn, "Column of the CSV file holding y (association)")->type_name("COL");
  app.add_option("--mu", mu,
                 "Hypothesised location (--one-sample), mean difference (--paired) or shift of group 1 (two "
                 "groups)")
      ->type_name("M")
      ->default_str("0");
  app.add_option("-s,--statistic", statistic,
                 fmt::format("Statistic ({}); default: {}, or {} for three groups or more", Choices(),
                             engine::DefaultStatistic(engine::Design::kIndependent, 2),
                             engine::DefaultStatistic(engine::Design::kIndependent, 3)))
      ->type_name("NAME");
  app.add_option("--scores", scoreList,
                 "lbl: a score for each group, in order (default: the group labels of --long when all are "
                 "numbers, else 1, 2, ..., k)")
      ->type_name("S1,S2")
      ->delimiter(',')
      ->allow_extra_args(false);
  app.add_option("-a,--alternative", alternative, "Alternative: " + engine::AlternativeChoices())
      ->type_name("NAME")
      ->default_str("two-sided");
  app.add_option("--two-sided", twoSided,
                 "Two-sided p: distance (as far from the null centre as the observed statistic, as coin) or "
                 "doubled (twice the smaller one-sided p, at most 1, as scipy)")
      ->type_name("RULE")
      ->default_str(twoSided);
  app.add_option("--zero-method", zeroMethod,
                 "Zero differences in signedrank: wilcoxon (dropped before ranking, as R's wilcox.test) or pratt "
                 "(ranked, then given no sign, as coin)")
      ->type_name("NAME")
      ->default_str(zeroMethod);
  // Empty stands for "not given": options.blockRanks is then left as constructed and not parsed.
  std::string blockRanks;
  app.add_option("--block-ranks", blockRanks,
                 "Ranks of ranksum and kruskal within blocks (--block), one of " + engine::BlockRanksChoices() +
                     ": ranks within each block (the default), the same weighted by 1/(n_b + 1) (van Elteren's "
                     "statistic), or ranks over the whole sample, relabelled within blocks (coin's form)")
      ->type_name("FORM");
  app.add_option("-r,--resamples", resamples, "Monte Carlo resamples, e.g. 9999 or 1e5")
      ->type_name("R")
      ->default_str(resamples);
  app.add_option("--stream", stream, "Random stream: the same stream always gives the same result")
      ->type_name("K")
      ->default_str("0");
  app.add_flag("--exact", exact, "Enumerate every split or sign pattern instead of sampling");
  app.add_flag("--asymptotic", asymptotic,
               "No resampling: the normal (k groups: chi-squared) law with the permutation moments");
  app.add_option("--conf-level", confLevel, "Level of the interval for the effect")
      ->type_name("L")
      ->default_str(confLevel);
  app.add_option("--threads", threads, "Threads (default 0: every core available)")->type_name("N");
  app.add_option("--engine", engine, "Engine: " + engine::EngineChoices())->type_name("NAME")->default_str("auto");
  app.add_flag("--drop-missing", dropMissing, "Leave missing values (NA, NaN, '.', empty CSV fields) out");
  app.add_flag("--json", json, "Print one JSON object");
  app.add_option("--plot", plotFile,
                 "Write an SVG histogram of the resampled statistics (a screen: effect against -log10 adjusted p)")
      ->type_name("FILE.svg");
  app.add_flag("--histogram", histogram, "Print a text histogram of the resampled statistics");
  app.add_flag("-q,--quiet", quiet, "Print only the p-value (a screen: no summary line)");
  app.add_flag("--limits", limits, "Print the driver's limits and defaults, one per line");
  app.set_version_flag("--version", std::string("quibrel ") + kVersion);

  // In CLI11 the help and version requests are exceptions derived from ParseError. They have to be
  // caught first, or asking for help would be reported as an error with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    return Fail(fmt::format("{} (see --help)", e.what()), 2);
  }
  // A lone "-" means standard input and is let through by the size test. The text is cut at the
  // equals sign, so "--foo=3" is reported as --foo.
  for (const auto &extra : app.remaining())
    if (extra.size() > 1 && extra.front() == '-')
      return Fail(fmt::format("unknown option {} (see --help)", extra.substr(0, extra.find('='))), 2);
  // Answered before the design checks, so it needs no data files.
  if (limits) {
    std::cout << Limits();
    return 0;
  }

  // --metric is what separates a distance test on a --wide table from a screen of the same table.
  // This branch must come before the screen checks, which would otherwise take the table.
  if (!distanceInput.distancesFile.empty() || !distanceInput.mantelFiles.empty() || !distanceInput.metric.empty()) {
    // These options are declared once but serve several designs, and the parser stored them in the
    // other designs' variables, so they are copied over here.
    distanceInput.labelsFile = screen.labelsFile;
    distanceInput.blockColumn = blockColumn;
    distanceInput.wideFile = screen.wideFile;
    distanceInput.groupColumn = groupColumn;
    distanceInput.valueColumns = screen.valueColumns;
    distanceInput.valuesFrom = screen.valuesFrom;
    return RunDistances(app, distanceInput,
                        {statistic, alternative, resamples, stream, threads, pseudocount, outputFile}, exact, json,
                        quiet,
                        !files.empty() || !longFile.empty() || paired || association || !screen.matrixFile.empty() ||
                            app.count("--one-sample") > 0);
  }

  // --one-sample takes its FILE optionally, so "--one-sample --mu 0.5 x.txt"
  // leaves x.txt among the files: the one file there is the sample.
  if (app.count("--one-sample") > 0 && oneSampleFile.empty() && screen.wideFile.empty() && files.size() == 1) {
    // The file is moved, not copied: a name left in files would trip the later check that
    // --one-sample comes with no other data.
    oneSampleFile = files.front();
    files.clear();
  }

  engine::Options options;
  engine::ScreenOptions screenOptions;
  const bool hasWide = !screen.wideFile.empty(), hasMatrix = !screen.matrixFile.empty(),
             isScreen = hasWide || hasMatrix;
  const bool hasLong = !longFile.empty(), oneSample = app.count("--one-sample") > 0;
  const bool columns = !xColumn.empty() || !yColumn.empty();
  // --x or --y alone is enough to mean an association. The checks below can then test one flag for
  // both ways of asking and still demand that the two columns come together.
  association = association || columns;
  const bool blocksWide = !blocksFile.empty();
  // Two ways in: the option itself, or long rows with a block column and a statistic of that
  // design. So --block with friedman means complete blocks, while --block with ranksum stays a
  // comparison of groups within strata and later goes to RunBlocked.
  const bool completeBlocks = app.count("--complete-blocks") > 0 ||
                              (hasLong && !blockColumn.empty() && BlocksStatistic(statistic));
  const bool isModel = model.Given();
  engine::ModelOptions modelOptions;
  // From here to the handlers nothing is read and nothing is run. Each conflict is refused instead
  // of one option quietly winning, and the code below relies on the combinations ruled out here
  // without testing them again.
  try {
    if (isModel) {
      if (model.file.empty() || model.outcomes.empty() || model.term.empty())
        throw UsageError("a model needs --model FILE, --outcome COL and --test COL (see --help)");
      if (!files.empty() || hasLong || isScreen || paired || oneSample || association ||
          app.count("--complete-blocks") > 0 || asymptotic || histogram || !plotFile.empty() || !statistic.empty())
        throw UsageError(
            "--model reads one table and tests a model's term: no other data, design, statistic, "
            "--asymptotic, --histogram or --plot with it");
      // Parsed only for a model. Elsewhere the default word is never looked at, and a --method the
      // user typed is refused by the next branch.
      modelOptions.method = engine::ParseModelMethod(model.method);
    } else if (app.count("--method") > 0) {
      throw UsageError("--method goes with --model FILE");
    }
    if (completeBlocks) {
      if (paired || oneSample || association || isScreen)
        throw UsageError(
            "complete blocks are a design of their own: no --paired, --one-sample, --association or "
            "screen with them");
      if (blocksWide && (hasLong || !files.empty()))
        throw UsageError("--complete-blocks FILE reads one table: a row a block, a column a treatment");
      if (!blocksWide && !(hasLong && !blockColumn.empty()))
        throw UsageError(
            "--complete-blocks takes a FILE (a row a block, a column a treatment), or --long FILE with "
            "--group, --value and --block");
      if (blocksWide && (!groupColumn.empty() || !groupList.empty() || !firstLabel.empty()))
        throw UsageError("--complete-blocks FILE takes its treatments from its columns: --values, not --group");
      if (blocksWide && !blockColumn.empty() &&
          std::find(screen.valueColumns.begin(), screen.valueColumns.end(), blockColumn) != screen.valueColumns.end())
        throw UsageError(
            fmt::format("--block '{}' names the blocks' labels: it cannot be a treatment in --values", blockColumn));
    }
    if (association && (paired || oneSample || hasLong || isScreen))
      throw UsageError("association takes two files, or --x and --y with one CSV file, and no other design");
    if (columns && (xColumn.empty() || yColumn.empty())) throw UsageError("--x and --y go together");
    // The single file is the positional argument, which is why the reading code can take files[0]
    // without a check.
    if (columns && files.size() != 1)
      throw UsageError(fmt::format("--x and --y read one CSV file (given {})", files.size()));
    if (association && !columns && files.size() != 2)
      throw UsageError(fmt::format("--association takes two files of values (given {})", files.size()));
    if (isScreen) {
      if (hasWide && hasMatrix) throw UsageError("give either --wide or --matrix, not both");
      if (hasLong || !files.empty() || !oneSampleFile.empty())
        throw UsageError("a screen reads one table: give --wide FILE or --matrix FILE and no other data");
      if (paired && oneSample) throw UsageError("give either --paired or --one-sample, not both");
      if (hasMatrix && (paired || oneSample))
        throw UsageError("--matrix takes independent groups; --wide reads paired and one-sample screens");
      if (hasMatrix && screen.labelsFile.empty())
        throw UsageError("--matrix needs --labels FILE, the group of each sample");
      if (!hasMatrix && !screen.labelColumn.empty())
        throw UsageError("--label-column names the labels column of --labels, which goes with --matrix");
      if (hasMatrix && (!groupColumn.empty() || !screen.valueColumns.empty() || !screen.valuesFrom.empty()))
        throw UsageError("--group and --values go with --wide; --matrix takes its groups from --labels");
      if (!screen.valueColumns.empty() && !screen.valuesFrom.empty())
        throw UsageError("give either --values or --values-from, not both");
      if (hasWide && !oneSample && groupColumn.empty())
        throw UsageError("--wide needs --group COL, the column of group labels (or --one-sample)");
      if (hasWide && oneSample && (!groupColumn.empty() || !groupList.empty() || !firstLabel.empty()))
        throw UsageError("--one-sample --wide takes no groups: every row is a subject");
      if (hasWide && paired && pairColumn.empty())
        throw UsageError("--paired --wide needs --pair COL, the column that matches the two rows of a pair");
      if (!valueColumn.empty()) throw UsageError("--value is for --long; a screen's columns are --values");
      // The two are detected differently: histogram is a flag that starts false, but the
      // confidence level always holds text, so only the parser's count shows whether it was typed.
      if (histogram || app.count("--conf-level") > 0)
        throw UsageError(fmt::format("{} does not apply to a screen", histogram ? "--histogram" : "--conf-level"));
      for (std::size_t i = 0; i < screen.valueColumns.size(); ++i)
        if (std::count(screen.valueColumns.begin(), screen.valueColumns.begin() + static_cast<std::ptrdiff_t>(i),
                       screen.valueColumns[i]) > 0)
          throw UsageError(fmt::format("--values names '{}' twice", screen.valueColumns[i]));
      // Standard input can be read through once, so a matrix and its labels cannot both come from
      // it.
      if (screen.matrixFile == "-" && screen.labelsFile == "-")
        throw UsageError("standard input can be only one of the files");
    } else {
      // Options that only a screen reads are refused for the other designs, so that a forgotten
      // --wide does not go unnoticed. The one exception is --values, which also picks the
      // treatments of a --complete-blocks FILE. Wrapping option in a std::string makes the
      // comparison one of text and not of pointers.
      for (const char *option :
           {"--values", "--values-from", "--labels", "--label-column", "--transpose", "--adjust", "--csv"})
        if (app.count(option) > 0 && !(blocksWide && std::string(option) == "--values"))
          throw UsageError(fmt::format("{} goes with --wide or --matrix (a screen)", option));
      if (!groupColumn.empty() && !hasLong) throw UsageError("--group goes with --long or --wide");
      if ((!groupList.empty() || !firstLabel.empty()) && !hasLong)
        throw UsageError(
            fmt::format("{} goes with --long, --wide or --matrix", groupList.empty() ? "--first" : "--groups"));
      if (!pairColumn.empty() && !hasLong) throw UsageError("--pair goes with --paired and --long or --wide");
      if (oneSample && oneSampleFile.empty()) throw UsageError("--one-sample takes a FILE (or --wide FILE)");
    }
    if (!isScreen && oneSample && (paired || hasLong || !files.empty()))
      throw UsageError("--one-sample takes one file and no other data");
    if (hasLong && !files.empty()) throw UsageError("give either files or --long, not both");
    if (hasLong && (groupColumn.empty() || valueColumn.empty())) throw UsageError("--long needs --group and --value");
    if (!blockColumn.empty() && !hasLong && !blocksWide)
      throw UsageError("--block goes with --long FILE (or --complete-blocks FILE)");
    if (!blockColumn.empty() && paired)
      throw UsageError("--block goes with independent groups (the pairs of --paired are blocks of two already)");
    if (!isScreen && paired && hasLong && pairColumn.empty())
      throw UsageError("--paired --long needs --pair COL, the column that matches the two rows of a pair");
    if (!isScreen && paired && !hasLong && files.size() != 2)
      throw UsageError(fmt::format("--paired takes two files of values (given {})", files.size()));
    // The general check comes after the specific ones, so --paired or --association with one file
    // has already had its own message with the count. What remains is independent groups, which
    // need two files or more.
    if (!isModel && !isScreen && !oneSample && !hasLong && !columns && !blocksWide && files.size() < 2)
      throw UsageError("give two files of values or more, --long FILE, or --one-sample FILE (see --help)");
    if (std::count(files.begin(), files.end(), "-") > 1)
      throw UsageError("standard input can be only one of the files");
    if (asymptotic && !isScreen && (histogram || !plotFile.empty()))
      throw UsageError(fmt::format("{} draws the resampled statistics: an asymptotic run resamples none",
                                   histogram ? "--histogram" : "--plot"));

    // Checked before the run, so that a long run does not end in a refusal.
    const std::vector<std::string> inputs = [&] {
      std::vector<std::string> all = files;
      for (const auto *file : {&longFile, &model.file, &oneSampleFile, &blocksFile, &screen.wideFile,
                               &screen.matrixFile, &screen.labelsFile})
        if (!file->empty()) all.push_back(*file);
      return all;
    }();
    for (const auto &[option, file] : {std::pair{"--output", &outputFile}, std::pair{"--plot", &plotFile}})
      if (!file->empty())
        if (const std::string conflict = tool::OutputConflict(option, *file, inputs); !conflict.empty())
          throw UsageError(conflict);
    // A plain comparison finds the same spelling twice. OutputConflict is then asked once more,
    // with the output file in the place of the inputs.
    if (!outputFile.empty() &&
        (plotFile == outputFile || !tool::OutputConflict("--plot", plotFile, {outputFile}).empty()))
      throw UsageError(fmt::format("--output and --plot name the same file, {}", plotFile));
    if (!plotFile.empty())
      if (const std::string problem = tool::PlotNameProblem(plotFile); !problem.empty()) throw UsageError(problem);

    // The checks above leave at most one of these flags set, so the order of the tests does not
    // matter. None set means independent groups, which is also what a model carries in its
    // options.
    options.design = completeBlocks ? engine::Design::kCompleteBlocks
                     : oneSample    ? engine::Design::kOneSample
                     : paired       ? engine::Design::kPaired
                     : association  ? engine::Design::kAssociation
                                    : engine::Design::kIndependent;
    options.statistic = statistic;
    options.alternative = engine::ParseAlternative(alternative);
    options.engine = engine::ParseEngine(engine);
    options.twoSided = engine::ParseTwoSided(twoSided);
    options.zeroMethod = engine::ParseZeroMethod(zeroMethod);
    if (!blockRanks.empty()) options.blockRanks = engine::ParseBlockRanks(blockRanks);
    options.missing = dropMissing ? engine::Missing::kOmit : engine::Missing::kRaise;
    options.resamples = WholeNumber(resamples, "--resamples");
    options.stream = WholeNumber(stream, "--stream");
    options.threads = processes::Threads(IntOption(threads, "--threads"));
    options.mu = NumberOption(mu, "--mu");
    options.confLevel = NumberOption(confLevel, "--conf-level");
    options.exact = exact;
    options.asymptotic = asymptotic;
    // Stays empty when --scores is not given, and the step for lbl after reading depends on that
    // to know it may fill in scores from the labels.
    for (const auto &score : scoreList) options.scores.push_back(NumberOption(score, "--scores"));
    // The list grows with the number of resamples, so it is kept only when something will draw it.
    // A screen's plot shows effects against adjusted p-values and needs no such list.
    options.keepNullDistribution = !isScreen && (!plotFile.empty() || histogram);
    options.partition = processes::Partition();
    if (!exact && !asymptotic) engine::CheckResamples(options.resamples);
    // Both take a copy, so every field of options has to be set before this. A change made later,
    // such as the scores for lbl, reaches single tests only.
    screenOptions.test = options;
    modelOptions.test = options;
    // Runs for every design. Outside a screen the word is still the default, because a typed
    // --adjust has been refused above.
    screenOptions.adjustments = engine::ParseAdjustments(adjust, asymptotic);
  } catch (const UsageError &e) {
    return Fail(e.what(), 2);
  } catch (const engine::TestError &e) {
    // Inside this block the driver has seen nothing but option words, so its TestError counts as
    // usage and gives 2. The same type thrown during the run concerns the data and gives 1 in
    // ExitStatusOf.
    return Fail(e.what(), 2);
  }

  // Installed before the first read, so that an interrupt during reading sets the flag that each
  // mode tests before it starts its run.
  CatchInterrupts();
  return ExitStatusOf([&] {
    if (isModel) return RunModelMode(model, modelOptions, json, quiet, outputFile);
    if (isScreen) {
      screen.groupColumn = groupColumn;
      screen.pairColumn = pairColumn;
      screen.groups = groupList;
      screen.first = firstLabel;
      screen.json = json;
      screen.quiet = quiet;
      screen.plotFile = plotFile;
      screen.outputFile = outputFile;
      return RunScreenMode(screen, screenOptions);
    }
    const auto missing = dropMissing ? tool::MissingValues::kKeep : tool::MissingValues::kRefuse;
    Data data;
    if (blocksWide) {
      // A blocks table has the shape of a screen without groups or pairs: the rows become the
      // subjects and the value columns the variables. The same parser therefore reads it, with
      // blocks as rows and treatments as columns.
      const tool::WideLayout layout{"", "", screen.valueColumns, {}, "", ""};
      tool::ScreenInput table = tool::ParseWide(processes::Read(blocksFile), blocksFile, layout, missing);
      if (!blockColumn.empty()) {  // the blocks' labels: no treatment, whether numeric or not
        // The blocks' labels are found among the treatments only when they were read as a numeric
        // column. The name and its values are removed together, so that column v of the values
        // still belongs to name v.
        const auto at = std::find(table.variables.begin(), table.variables.end(), blockColumn);
        if (at != table.variables.end()) {
          // The position is worked out before the erase, which invalidates the iterator. Values
          // are stored column after column, so with 4 subjects column 1 takes up elements 4 to 7,
          // that is v * 4 up to (v + 1) * 4.
          const auto v = at - table.variables.begin();
          table.variables.erase(at);
          table.values.erase(table.values.begin() + v * table.subjects,
                             table.values.begin() + (v + 1) * table.subjects);
        }
        // A text label column is listed among those left out, in entries that begin with the
        // quoted name, and one that numbers the rows among the identifiers. Both mentions are
        // removed before NoteLeftOut, which would otherwise report a column the user named on
        // purpose.
        std::erase_if(table.leftOut, [&](const std::string &c) { return c.starts_with("'" + blockColumn + "'"); });
        std::erase(table.identifiers, blockColumn);
      }
      NoteLeftOut(table, blocksFile, quiet);
      data.names = table.variables;
      for (std::size_t v = 0; v < table.variables.size(); ++v) {
        // Cuts the flat table back into one vector a treatment. Position i in each of them is the
        // same row, hence the same block, and this alignment is what tells the driver which values
        // belong together.
        const auto first = table.values.begin() + static_cast<std::ptrdiff_t>(v) * table.subjects;
        data.groups.emplace_back(first, first + table.subjects);
      }
    } else if (columns) {
      data.names = {xColumn, yColumn};
      data.groups = tool::ParseColumnsCsv(processes::Read(files[0]), files[0], data.names, missing);
    } else if (hasLong) {
      const tool::LongLayout layout{groupColumn, valueColumn, pairColumn,    blockColumn,
                                    groupList,   firstLabel,  completeBlocks};
      // Each parsed group is moved into four vectors at the same index. They must grow together,
      // since later code takes the values, blocks and drop count of group j from the same
      // position.
      for (auto &g : tool::ParseLongCsv(processes::Read(longFile), longFile, layout, missing, &data.unlabelled)) {
        data.names.push_back(std::move(g.label));
        data.groups.push_back(std::move(g.values));
        data.blocks.push_back(std::move(g.blocks));
        data.labelDropped.push_back(g.labelDropped);
      }
    } else {
      // With plain files the file names serve as the group names in the report. The one-sample
      // design is the same loop over a list of one.
      data.names = oneSample ? std::vector{oneSampleFile} : files;
      for (const auto &file : data.names) {
        data.groups.push_back(tool::ParseNumberList(processes::Read(file), file, missing));
        if (data.groups.back().empty()) throw tool::InputError(fmt::format("{}: no values", file));
      }
      // Pairs are matched by position, so the lengths are compared here, where the file names are
      // still at hand for the message.
      if (paired || association) tool::CheckPairedLengths(data.groups[0], data.names[0], data.groups[1], data.names[1]);
    }
    if (interrupted) throw engine::Cancelled();
    // lbl: the driver's rule for default scores, on the groups' labels
    // (file names are no labels: files take 1 .. k).
    if (statistic == "lbl" && options.scores.empty() && hasLong) {
      // The views point into data.names, which must not change while LabelScores reads them. It
      // gives nothing when the labels do not serve as scores, and options.scores then stays empty
      // for the driver's own default.
      const std::vector<std::string_view> labels(data.names.begin(), data.names.end());
      if (auto scores = engine::LabelScores(labels)) options.scores = std::move(*scores);
    }

    // Spans do not own the values, so data.groups must stay as it is until the run and the count
    // of missing values below are done.
    std::vector<std::span<const double>> groups(data.groups.begin(), data.groups.end());
    // A counted exact distribution (beyond max_exact, or within blocks) is
    // a table of sums, never a list of statistics: nothing to draw.
    if ((!plotFile.empty() || histogram) && options.exact &&
        ((!blockColumn.empty() && !completeBlocks) || engine::CountStatistics(groups, options) == 0))
      throw UsageError(
          fmt::format("{}: this exact test counts its distribution{} rather than listing its statistics, so it has "
                      "none to draw; "
                      "drop {} (the p-value and counts stand), or draw a Monte Carlo distribution with --resamples N",
                      !plotFile.empty() ? "--plot" : "--histogram",
                      blockColumn.empty() || completeBlocks ? "" : " block by block",
                      !plotFile.empty() ? "--plot" : "--histogram"));
    // Takes its copy of the options here, after the scores for lbl were settled, so the report
    // shows the scores used. The unlabelled count is not in the list and is set after the run.
    quibrel::tool::Described d{data.names, options, {}, histogram};
    ProgressBar bar(ProgressWanted(quiet));
    const auto report = [&bar](int64_t done, int64_t total) {
      bar(done, total);
      return interrupted == 0;
    };
    // Complete blocks go to RunTest even when --block was given, with no block numbers passed
    // along. Only groups compared within strata need each value's block, and RunBlocked takes
    // those as spans parallel to the groups.
    if (blockColumn.empty() || completeBlocks) {
      d.result = engine::RunTest(groups, options, report);
    } else {
      std::vector<std::span<const int32_t>> blocks(data.blocks.begin(), data.blocks.end());
      d.result = engine::RunBlocked(groups, blocks, options, report);
    }
    // Cleared before anything is printed; left to the destructor, the bar would still be on the
    // terminal when the report appears.
    bar.Finish();
    if (interrupted) throw engine::Cancelled();
    if (!processes::Leader()) return 0;  // the results are whole on rank 0 alone
    // A group's drops are its own missing values and labels; the values a
    // partner's drop left out (of a pair, of a complete block) show in n.
    for (std::size_t j = 0; j < d.result.groups.size() && j < data.groups.size(); ++j)
      d.result.groups[j].dropped = std::count_if(data.groups[j].begin(), data.groups[j].end(),
                                                 [](double x) { return std::isnan(x); }) +
                                   (j < data.labelDropped.size() ? data.labelDropped[j] : 0);
    d.unlabelled = data.unlabelled;
    if (!plotFile.empty()) tool::WriteOutput(plotFile, quibrel::tool::SvgPlot(d));

    std::string out;
    // The same precedence as in the other modes: JSON first, then the bare p-value in six
    // significant digits, then the full text.
    if (json) out = quibrel::tool::JsonReport(d);
    else if (quiet) out = fmt::format("{:.6g}\n", d.result.pvalue);
    else out = quibrel::tool::TextReport(d);
    // JSON already carries the bins through d.histogram, and text after the object would make it
    // unreadable for a parser. With --quiet the histogram does follow the p-value.
    if (histogram && !json) out += "\n" + quibrel::tool::TextHistogram(d);
    return Emit(out, outputFile) ? 0 : 1;
  });
}

}  // namespace

int main(int argc, char **argv) {
  // Comes first because it is given the addresses of argc and argv, which Main then reads, and
  // because even the earliest error message asks which process is the leader.
  processes::Start(&argc, &argv);
  // Main's status passes through Finish on every ordinary return, which is why the code above
  // returns statuses instead of calling exit. Only a second signal, which calls _exit, and Abort
  // are meant to bypass it.
  return processes::Finish(Main(argc, argv));
}
