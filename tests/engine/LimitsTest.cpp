// The driver's limits table against the caps the driver enforces: each cap
// holds at the value its row states (accepted there, refused or skipped one
// past it) wherever that is cheap to reach. Values are read from the table
// by name, never retyped here, so a cap that drifts from its row fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Driver.h"

namespace {

namespace engine = quibrel::engine;

int64_t Whole(const char *name) {
  for (const engine::Limit &limit : engine::Limits())
    if (std::string(limit.name) == name) {
      EXPECT_TRUE(limit.whole) << name;
      return static_cast<int64_t>(limit.value);
    }
  ADD_FAILURE() << "no row " << name;
  return 0;
}

std::vector<double> Ramp(int64_t n, double start = 0) {
  std::vector<double> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), start);
  return v;
}

// The message of the TestError a count throws, or "" when it is accepted.
std::string Refusal(const std::vector<std::vector<double>> &groups, const engine::Options &o) {
  std::vector<std::span<const double>> spans(groups.begin(), groups.end());
  try {
    engine::CountStatistics(spans, o);
    return "";
  } catch (const engine::TestError &e) {
    return e.what();
  }
}

TEST(LimitsTable, RowsAreNamedOnceAndDescribed) {
  std::set<std::string> names;
  for (const engine::Limit &limit : engine::Limits()) {
    EXPECT_TRUE(names.insert(limit.name).second) << limit.name << " twice";
    EXPECT_GT(std::string(limit.description).size(), 10u) << limit.name;
    EXPECT_GT(limit.value, 0) << limit.name;
    if (limit.whole) {
      EXPECT_EQ(limit.value, std::floor(limit.value)) << limit.name;
    }
  }
}

TEST(LimitsTable, EachOptionCapHoldsAtItsValue) {
  const std::vector<std::vector<double>> two = {{1, 2, 3}, {4, 5, 6}};
  struct Case {
    const char *limit;
    void (*set)(engine::Options &, int64_t);
    const char *fragment;  // of the refusal one past the limit
  };
  const Case cases[] = {
      {"max_resamples", [](engine::Options &o, int64_t v) { o.resamples = v; }, "resamples"},
      {"max_stream", [](engine::Options &o, int64_t v) { o.stream = v; }, "stream"},
      {"max_kept_statistics",
       [](engine::Options &o, int64_t v) {
         o.keepNullDistribution = true;
         o.resamples = v;
       },
       "null distribution"},
  };
  for (const Case &c : cases) {
    const int64_t value = Whole(c.limit);
    engine::Options at, past;
    c.set(at, value);
    c.set(past, value + 1);
    EXPECT_EQ(Refusal(two, at), "") << c.limit;
    EXPECT_NE(Refusal(two, past).find(c.fragment), std::string::npos) << c.limit << ": " << Refusal(two, past);
  }
}

TEST(LimitsTable, LibraryEngineTakesExactlyItsValues) {
  const int64_t most = Whole("library_max_values");
  for (const int64_t n : {most, most + 1}) {
    const auto a = Ramp(n / 2), b = Ramp(n - n / 2, 0.25);
    const std::span<const double> groups[] = {a, b};
    engine::Options library;
    library.engine = engine::Engine::kLibrary;
    library.resamples = 1;
    if (n == most) {
      EXPECT_EQ(engine::RunTest(groups, library).engine, "library");
    } else {
      EXPECT_THROW(engine::CountStatistics(groups, library), engine::TestError);
    }
    engine::Options automatic;
    automatic.resamples = 1;
    EXPECT_EQ(engine::RunTest(groups, automatic).engine, n == most ? "library" : "large") << n;
  }
}

TEST(LimitsTable, ExactEnumerationStopsAtItsValue) {
  // Sign patterns double with each difference: the most differences whose
  // 2^n patterns fit are enumerated; one more is counted (no statistic
  // evaluated one by one) where the differences are whole numbers of a
  // unit, else refused.
  const int64_t most = Whole("max_exact");
  int n = 0;
  while ((int64_t{2} << n) <= most) ++n;
  engine::Options o;
  o.design = engine::Design::kOneSample;
  o.exact = true;
  const auto fits = Ramp(n, 1);
  const std::span<const double> groups[] = {fits};
  EXPECT_EQ(engine::CountStatistics(groups, o), int64_t{1} << n);
  const auto past = Ramp(n + 1, 1);
  const std::span<const double> pastGroups[] = {past};
  EXPECT_EQ(engine::CountStatistics(pastGroups, o), 0);
  EXPECT_EQ(engine::RunTest(pastGroups, o).Method(),
            fmt::format("exact by counting, all {} sign patterns", int64_t{2} << n));
  auto sevenths = past;
  for (double &v : sevenths) v /= 7;
  const std::span<const double> sevenGroups[] = {sevenths};
  try {
    engine::RunTest(sevenGroups, o);
    ADD_FAILURE() << "counted sevenths";
  } catch (const engine::TestError &e) {
    EXPECT_NE(std::string(e.what()).find("sign patterns, more than the"), std::string::npos) << e.what();
  }
}

// The count needs the options, the sizes after missing values are dropped
// and the design: what the values hold beyond that is RunTest's to refuse.
// The shift interval keeps floor(tail (R + 1)) order statistics from each
// end: at a level of 2% (tail 0.49) R = 17119607 needs exactly the limit's
// 8388608 (with the observed split, R + 1 = 17119608), one resample more
// needs one more, and the interval is skipped with its note. Tiny groups
// on two threads keep the runs short.
TEST(LimitsTable, ShiftIntervalStopsAtMaxShiftOrderStatistics) {
  const int64_t most = Whole("max_shift_order_statistics");
  const std::vector<double> x{1.0, 2.5, 3.0}, y{0.5, 1.5, 2.0};
  const std::span<const double> groups[] = {x, y};
  const auto resamplesFor = [](int64_t kept) {  // the fewest R with floor(0.49 (R + 1)) >= kept
    int64_t r = static_cast<int64_t>(static_cast<double>(kept) / 0.49) - 2;
    while (static_cast<int64_t>(std::floor(0.49 * static_cast<double>(r + 1) + 1e-7)) < kept) ++r;
    return r;
  };
  for (const bool within : {true, false}) {
    engine::Options o;
    o.statistic = "diff";
    o.confLevel = 0.02;
    o.threads = 2;
    o.resamples = resamplesFor(within ? most : most + 1);
    const engine::Result r = engine::RunTest(groups, o);
    EXPECT_EQ(r.hasConfInt, within) << o.resamples;
    if (within) {
      EXPECT_EQ(r.estimateNote, "");
    } else {
      EXPECT_NE(r.estimateNote.find("max_shift_order_statistics (" + std::to_string(most) + ")"), std::string::npos)
          << r.estimateNote;
    }
  }
}

TEST(CountStatistics, PlansFromSizesAndLeavesValuesToTheRun) {
  const std::vector<double> same{2, 2, 2}, withNaN{2, NAN, 2, 2};
  const std::span<const double> groups[] = {same, withNaN};
  engine::Options o;
  o.exact = true;
  o.missing = engine::Missing::kOmit;
  EXPECT_EQ(engine::CountStatistics(groups, o), 20);            // C(6, 3): the NaN is not counted
  EXPECT_THROW(engine::RunTest(groups, o), engine::TestError);  // t of equal values is undefined
}

TEST(CountStatistics, NullBufferBelowTheCountIsRefusedBeforeTheRun) {
  const std::vector<double> a{1, 2, 3, 4}, b{2.5, 6, 7};
  const std::span<const double> groups[] = {a, b};
  engine::Options o;
  o.exact = true;
  o.statistic = "diff";
  const int64_t count = engine::CountStatistics(groups, o);
  ASSERT_EQ(count, 35);  // C(7, 3)
  std::vector<double> buffer(static_cast<std::size_t>(count), -1.0);
  o.keepNullDistribution = true;
  o.nullDistributionSink = buffer.data();
  o.nullDistributionCapacity = count - 1;
  int64_t reported = 0;
  try {
    engine::RunTest(groups, o, [&](int64_t done, int64_t) { return reported = done, true; });
    ADD_FAILURE() << "a short buffer was accepted";
  } catch (const engine::TestError &e) {
    EXPECT_NE(std::string(e.what()).find("buffer holds 34"), std::string::npos) << e.what();
  }
  EXPECT_EQ(reported, 0);
  EXPECT_EQ(buffer.front(), -1.0);
  o.nullDistributionCapacity = count;
  engine::RunTest(groups, o);
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), -1.0), 0);
}

}  // namespace
