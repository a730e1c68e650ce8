// The test driver: a whole randomisation test (independent groups, paired or
// one-sample) through the library's generator and shuffle, or through the
// large-sample engine beyond the library's 2001 values. Shared by the
// command-line tool and, through quibrel_engine.h, by Python and R, so that all
// give the same numbers for the same inputs and options. It is the one
// validator: front ends translate its errors and ask it for its limits.
// quibrel_engine.h states the tie rule and the centring of the data.
#ifndef QUIBREL_ENGINE_DRIVER_H
#define QUIBREL_ENGINE_DRIVER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Options.h"

namespace quibrel::engine {

// How many statistics the run evaluates: the size of a null distribution
// buffer. Cheap: checks the options, the design and the sizes, and scans the
// values once for missing and infinite ones, copying and ranking nothing;
// throws TestError where RunTest would for those. What only the values
// themselves decide (all equal, an undefined observed statistic) RunTest
// alone refuses; so is a block-ranks form, which RunBlocked reads (the
// count is a blocked run's as well).
int64_t CountStatistics(Groups groups, const Options &options);
Result RunTest(Groups groups, const Options &options, const Progress &progress = {});

// The statistics a design accepts, as "t, diff, welch, ..." for help texts.
std::string StatisticChoices(Design design);
// The statistic a design takes when none is named, for this many groups.
const char *DefaultStatistic(Design design, std::size_t groups);

// lbl's group scores when none are given: the groups' labels where every
// label reads as a decimal number ("0", "2.5", "-1e3"; blanks around them
// allowed), else none (the driver then takes 1, 2, ..., k). Every front end
// asks this, with its groups' labels in its groups' order, so that one data
// set scores alike from the command, Python and R.
std::optional<std::vector<double>> LabelScores(std::span<const std::string_view> labels);

// (b + 1) / (R + 1) and the Clopper-Pearson interval for b of R.
double MonteCarloPValue(int64_t extreme, int64_t resamples);
void ClopperPearson(int64_t successes, int64_t trials, double level, double *low, double *high);

}  // namespace quibrel::engine

#endif
