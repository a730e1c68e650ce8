// Every refusal of tests/cases/refusals.json, the table the Python and R
// tests read too: through the C interface (the code, the reason, nothing
// written to the caller's buffers; quibrel_count_statistics refuses what
// the plan decides and passes what only the values do), and through the
// C++ driver the command runs, whose error type says whether the options
// alone are at fault (the command's usage error).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <RefusalCases.h>

#include "Driver.h"
#include "quibrel_engine.h"

namespace {

namespace engine = quibrel::engine;

bool Is(const RefusalOption &option, const char *name) { return std::strcmp(option.name, name) == 0; }

// A name option must come as a string, a number as a number: a slip in the
// table fails here rather than testing something else.
const char *Text(const RefusalOption &option) {
  EXPECT_NE(option.text, nullptr) << option.name << " is a name";
  return option.text != nullptr ? option.text : "";
}

double Number(const RefusalOption &option) {
  EXPECT_EQ(option.text, nullptr) << option.name << " is a number";
  return option.number;
}

quibrel_options COptions(const RefusalCase &row) {
  quibrel_options o;
  quibrel_options_init(&o);
  o.design = row.design;
  o.statistic = row.statistic;
  for (int32_t i = 0; i < row.option_count; ++i) {
    const RefusalOption &option = row.options[i];
    if (Is(option, "alternative")) o.alternative = Text(option);
    else if (Is(option, "engine")) o.engine = Text(option);
    else if (Is(option, "missing")) o.missing = Text(option);
    else if (Is(option, "two_sided")) o.two_sided = Text(option);
    else if (Is(option, "zero_method")) o.zero_method = Text(option);
    else if (Is(option, "resamples")) o.resamples = static_cast<int64_t>(Number(option));
    else if (Is(option, "stream")) o.stream = static_cast<int64_t>(Number(option));
    else if (Is(option, "threads")) o.threads = static_cast<int32_t>(Number(option));
    else if (Is(option, "mu")) o.mu = Number(option);
    else if (Is(option, "conf_level")) o.conf_level = Number(option);
    else if (Is(option, "exact")) o.exact = Number(option) != 0;
    else if (Is(option, "scores")) o.scores = option.numbers, o.score_count = option.count;
    else ADD_FAILURE() << "unknown option " << option.name;
  }
  return o;
}

// The driver's options as the command forms them: names through Parse*,
// which refuse an unknown one with an OptionError.
engine::Options DriverOptions(const RefusalCase &row) {
  engine::Options o;
  o.design = engine::ParseDesign(row.design);
  if (row.statistic != nullptr) o.statistic = row.statistic;
  for (int32_t i = 0; i < row.option_count; ++i) {
    const RefusalOption &option = row.options[i];
    if (Is(option, "alternative")) o.alternative = engine::ParseAlternative(Text(option));
    else if (Is(option, "engine")) o.engine = engine::ParseEngine(Text(option));
    else if (Is(option, "missing")) o.missing = engine::ParseMissing(Text(option));
    else if (Is(option, "two_sided")) o.twoSided = engine::ParseTwoSided(Text(option));
    else if (Is(option, "zero_method")) o.zeroMethod = engine::ParseZeroMethod(Text(option));
    else if (Is(option, "resamples")) o.resamples = static_cast<int64_t>(Number(option));
    else if (Is(option, "stream")) o.stream = static_cast<int64_t>(Number(option));
    else if (Is(option, "threads")) o.threads = static_cast<int>(Number(option));
    else if (Is(option, "mu")) o.mu = Number(option);
    else if (Is(option, "conf_level")) o.confLevel = Number(option);
    else if (Is(option, "exact")) o.exact = Number(option) != 0;
    else if (Is(option, "scores")) o.scores.assign(option.numbers, option.numbers + option.count);
    else ADD_FAILURE() << "unknown option " << option.name;
  }
  return o;
}

std::vector<std::span<const double>> Spans(const RefusalCase &row) {
  std::vector<std::span<const double>> groups;
  for (int32_t j = 0; j < row.k; ++j) groups.emplace_back(row.groups[j], static_cast<std::size_t>(row.sizes[j]));
  return groups;
}

bool Says(const std::string &error, const char *fragment) { return error.find(fragment) != std::string::npos; }

TEST(Refusals, TableRowsAreNamedOnce) {
  ASSERT_GT(REFUSAL_COUNT(kRefusals), 20u);
  for (std::size_t a = 0; a < REFUSAL_COUNT(kRefusals); ++a)
    for (std::size_t b = a + 1; b < REFUSAL_COUNT(kRefusals); ++b) EXPECT_STRNE(kRefusals[a].id, kRefusals[b].id);
}

TEST(Refusals, CInterfaceGivesTheReasonAndWritesNothing) {
  for (const RefusalCase &row : kRefusals) {
    SCOPED_TRACE(row.id);
    const quibrel_options o = COptions(row);
    char error[512] = "";
    const int64_t count = quibrel_count_statistics(row.groups, row.sizes, row.k, &o, error, sizeof error);
    if (row.counted) {
      EXPECT_EQ(count, -1);
      EXPECT_TRUE(Says(error, row.message)) << error;
    } else {
      // The values are the run's to judge (0: an exact test beyond the cap,
      // counted with no statistic evaluated one by one).
      EXPECT_GE(count, 0) << error;
    }

    // Every buffer the caller hands over keeps what it held.
    quibrel_result result;
    std::memset(&result, 0x5A, sizeof result);
    const quibrel_result before = result;
    std::vector<double> means(static_cast<std::size_t>(row.k), -0.5);
    std::vector<int64_t> sizes(static_cast<std::size_t>(row.k), -7);
    std::vector<double> null(count > 0 ? static_cast<std::size_t>(count) : 0, -0.25);
    std::strcpy(error, "");
    const int status = quibrel_test(row.groups, row.sizes, row.k, &o, means.data(), sizes.data(),
                                    null.empty() ? nullptr : null.data(), count > 0 ? count : 0, nullptr, nullptr,
                                    &result, error, sizeof error);
    EXPECT_EQ(status, QUIBREL_EINVAL);
    EXPECT_TRUE(Says(error, row.message)) << error;
    EXPECT_EQ(std::strchr(error, '\n'), nullptr) << "one line: " << error;
    EXPECT_EQ(std::memcmp(&result, &before, sizeof result), 0);
    for (double m : means) EXPECT_EQ(m, -0.5);
    for (int64_t n : sizes) EXPECT_EQ(n, -7);
    EXPECT_EQ(std::count(null.begin(), null.end(), -0.25), static_cast<std::ptrdiff_t>(null.size()));
  }
}

TEST(Refusals, DriverErrorSaysWhetherTheOptionsAloneAreAtFault) {
  for (const RefusalCase &row : kRefusals) {
    SCOPED_TRACE(row.id);
    const auto groups = Spans(row);
    // The count, where the plan refuses, and the run: the same error type.
    std::vector<bool> stages{false};
    if (row.counted) stages.push_back(true);
    for (const bool counting : stages) {
      try {
        const engine::Options o = DriverOptions(row);
        if (counting) engine::CountStatistics(groups, o);
        else engine::RunTest(groups, o);
        ADD_FAILURE() << (counting ? "counted" : "ran");
      } catch (const engine::OptionError &e) {
        EXPECT_TRUE(row.option_error) << "an option error: " << e.what();
        EXPECT_TRUE(Says(e.what(), row.message)) << e.what();
      } catch (const engine::TestError &e) {
        EXPECT_FALSE(row.option_error) << "a data error: " << e.what();
        EXPECT_TRUE(Says(e.what(), row.message)) << e.what();
      }
    }
  }
}

}  // namespace
