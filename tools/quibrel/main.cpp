// quibrel: a two-sample randomisation test from data files, run through the
// Quibrel1 library.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "PermutationTest.h"
#include "Readers.h"
#include "Report.h"

namespace {

using quibrel::host::Alternative;
using quibrel::host::Statistic;

constexpr const char *kVersion = QUIBREL_VERSION;

// A bar on stderr, only for people watching a terminal, and only once a run
// has taken long enough to be worth it.
class ProgressBar {
 public:
  // The half-second delay counts from construction, so create the bar right before the run it
  // measures.
  explicit ProgressBar(bool enabled) : enabled_(enabled), start_(Clock::now()) {}
  // When the test throws, unwinding clears the bar before the catch block in main prints its
  // message.
  ~ProgressBar() { Finish(); }
  // Clears the bar, so that the results print on a clean line.
  void Finish() {
    // Returns to the start of the line and erases to its end. Resetting shown_ makes a second
    // call, such as the destructor's after an explicit Finish, do nothing.
    if (shown_) std::fputs("\r\033[K", stderr);
    shown_ = false;
  }
  void operator()(int64_t done, int64_t total) {
    if (!enabled_) return;
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    // Drawn after half a second, then at most ten times a second.
    if (elapsed < 0.5 || total <= 0 || now - lastDrawn_ < std::chrono::milliseconds(100)) return;
    lastDrawn_ = now;
    // Integer arithmetic: 250 of 1000 fills 10 of 40 places and shows 25%. done must stay within 0
    // to total, since both string lengths are derived from it.
    const int width = 40, filled = static_cast<int>(width * done / total);
    std::fprintf(stderr, "\r[%s%s] %3d%%", std::string(filled, '#').c_str(), std::string(width - filled, ' ').c_str(),
                 static_cast<int>(100 * done / total));
    std::fflush(stderr);
    shown_ = true;
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_, shown_ = false;
  Clock::time_point start_, lastDrawn_{};
};

// A CI variable that is set but empty counts as not set.
bool ProgressWanted(bool quiet) {
  const char *ci = std::getenv("CI");
  return !quiet && isatty(STDERR_FILENO) && !(ci != nullptr && *ci != '\0');
}

// The plot goes to a temporary name first so a failed run leaves no partial file.
void WriteFileAtomically(const std::string &path, const std::string &contents) {
  // Next to the target, so the rename stays within one directory and can replace an existing file
  // in one step.
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) throw quibrel::host::InputError(fmt::format("{}: cannot write: {}", path, std::strerror(errno)));
    out << contents;
    // Buffered data may reach the disk only on closing, so the stream is checked after this;
    // checking earlier could miss a full disk.
    out.close();
    if (!out) {
      std::remove(temporary.c_str());
      throw quibrel::host::InputError(fmt::format("{}: write failed", path));
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    throw quibrel::host::InputError(fmt::format("{}: cannot write: {}", path, std::strerror(errno)));
  }
}

// Status 2 is passed for mistakes on the command line; the default 1 covers bad input data and
// failures during the run. Messages go to stderr, which leaves stdout to the results.
int Fail(const std::string &message, int status = 1) {
  std::cerr << "quibrel: " << message << '\n';
  return status;
}

}  // namespace

// Parses the options, settles what can be refused without touching a file, then reads both groups,
// runs the test, writes the plot and prints the report. Values reach the report functions through
// one Described, which must have its names, sizes, options and result filled before any of them is
// called.
int main(int argc, char **argv) {
  CLI::App app{"Two-sample randomisation (permutation) test.\n"
               "  quibrel A B                   one number per line in each file ('-' is standard input)\n"
               "  quibrel --long FILE --group COL --value COL   one CSV file in long format",
               "quibrel"};
  std::vector<std::string> files;
  std::string longFile, groupColumn, valueColumn, firstLabel, plotFile;
  int64_t resamples = quibrel::host::kDefaultResamples;
  int32_t stream = quibrel::host::kDefaultStream;
  Statistic statistic = Statistic::kStudentT;
  Alternative alternative = Alternative::kTwoSided;
  bool exact = false, json = false, histogram = false, quiet = false;

  // Zero files must pass the parser because --long takes none; the exact count is checked below,
  // once the input form is known.
  app.add_option("files", files, "Two files of values: group 1, then group 2")->expected(0, 2);
  auto *longOpt = app.add_option("--long", longFile, "CSV file with a header row, one observation per row");
  app.add_option("--group", groupColumn, "Column of --long holding the group label")->needs(longOpt);
  app.add_option("--value", valueColumn, "Column of --long holding the value")->needs(longOpt);
  app.add_option("--first", firstLabel, "Label of group 1 (default: the label seen first)")->needs(longOpt);
  app.add_option("-r,--resamples", resamples, "Number of random resamples")->capture_default_str();
  app.add_option("--stream", stream, "Random stream: the same stream always gives the same result")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  // The transformer replaces the typed name by its enum value and rejects unknown names during
  // parsing. default_str makes the help show the name.
  const std::map<std::string, Statistic> statistics{{"t", Statistic::kStudentT}, {"diff", Statistic::kDifferenceOfMeans}};
  app.add_option("-s,--statistic", statistic, "t (Student, pooled variance) or diff (difference of means)")
      ->transform(CLI::CheckedTransformer(statistics))
      ->default_str("t");
  const std::map<std::string, Alternative> alternatives{
      {"two-sided", Alternative::kTwoSided}, {"greater", Alternative::kGreater}, {"less", Alternative::kLess}};
  app.add_option("-a,--alternative", alternative, "two-sided, greater (group 1 larger) or less")
      ->transform(CLI::CheckedTransformer(alternatives))
      ->default_str("two-sided");
  app.add_flag("--exact", exact, "Enumerate every split (at most 1e6) instead of sampling");
  app.add_flag("--json", json, "Print one JSON object");
  app.add_option("--plot", plotFile, "Write an SVG histogram of the resampled statistics");
  app.add_flag("--histogram", histogram, "Print a text histogram of the resampled statistics");
  app.add_flag("-q,--quiet", quiet, "Print only the p-value");
  app.set_version_flag("--version", std::string("quibrel ") + kVersion);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    return Fail(fmt::format("{} (see --help)", e.what()), 2);
  }

  try {  // an option error, reported before any file is read
    // An exact run ignores the resample count, so a bad one is not refused there.
    if (!exact) quibrel::host::CheckResamples(resamples);
  } catch (const quibrel::host::TestError &e) {
    return Fail(e.what(), 2);
  }

  try {
    quibrel::tool::Described d;
    std::vector<double> group1, group2;
    if (!longFile.empty()) {
      if (!files.empty()) return Fail("give either two files or --long, not both", 2);
      if (groupColumn.empty() || valueColumn.empty()) return Fail("--long needs --group and --value", 2);
      // An empty --first is treated as not given, which makes the label seen first group 1.
      auto sample = quibrel::host::ParseLongCsv(quibrel::host::ReadSource(longFile), longFile, groupColumn,
                                                valueColumn, firstLabel.empty() ? std::nullopt
                                                                                : std::optional(firstLabel));
      group1 = std::move(sample.group1);
      group2 = std::move(sample.group2);
      d.name1 = sample.label1;
      d.name2 = sample.label2;
    } else {
      if (files.size() != 2) return Fail("give two files of values, or --long FILE (see --help)", 2);
      // Standard input can be read through just once, so the second read would find nothing left.
      if (files[0] == "-" && files[1] == "-") return Fail("standard input can be only one of the two files", 2);
      group1 = quibrel::host::ParseNumberList(quibrel::host::ReadSource(files[0]), files[0]);
      group2 = quibrel::host::ParseNumberList(quibrel::host::ReadSource(files[1]), files[1]);
      if (group1.empty()) return Fail(fmt::format("{}: no values", files[0]));
      if (group2.empty()) return Fail(fmt::format("{}: no values", files[1]));
      d.name1 = files[0];
      d.name2 = files[1];
    }
    // At 8 bytes per double, 100000000 kept statistics already take 800 MB. Exact runs are exempt,
    // being bounded by their own limit on splits.
    if ((!plotFile.empty() || histogram) && resamples > 100000000 && !exact)
      return Fail("--plot and --histogram keep every resampled statistic: use at most 100000000 resamples with them", 2);

    d.n1 = group1.size();
    d.n2 = group2.size();
    // Filled by position, so this list must follow the field order of Options. The last entry asks
    // for the resampled statistics to be kept, which both plots depend on.
    d.options = {statistic, alternative, resamples, stream, exact, !plotFile.empty() || histogram};
    ProgressBar bar(ProgressWanted(quiet));
    d.result = quibrel::host::RunPermutationTest(group1, group2, d.options,
                                                 [&bar](int64_t done, int64_t total) { bar(done, total); });
    bar.Finish();
    // Written before anything is printed: if the plot fails, the run ends with an error and no
    // results on stdout.
    if (!plotFile.empty()) WriteFileAtomically(plotFile, quibrel::tool::SvgPlot(d));

    std::string out;
    // --json takes precedence over --quiet. The histogram is left out of JSON output so that it
    // stays a single object, but --quiet still allows it.
    if (json)
      out = quibrel::tool::JsonReport(d);
    else if (quiet)
      out = fmt::format("{:.6g}\n", d.result.pvalue);
    else
      out = quibrel::tool::TextReport(d);
    if (histogram && !json) out += "\n" + quibrel::tool::TextHistogram(d);
    std::cout << out << std::flush;
    // The flush above forces the write, so a closed or full output shows in the stream state here
    // and turns into status 1.
    return std::cout ? 0 : 1;
  } catch (const quibrel::host::InputError &e) {
    return Fail(e.what());
  } catch (const quibrel::host::TestError &e) {
    return Fail(e.what());
  } catch (const std::bad_alloc &) {
    return Fail("out of memory");
  }
}
