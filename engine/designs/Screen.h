// Many variables under one set of relabellings: a screen.
//
// Every resample relabels the subjects once (a permutation of the group
// labels, or one sign pattern for the pairs), and every variable's statistic
// is evaluated under that same relabelling, so that the resampled maxima
// carry the dependence between variables (Westfall and Young). Per variable:
// the observed statistic, its raw permutation p (as the driver gives it for
// that variable alone, to the bit, when it has no missing values) and the
// adjusted p-values asked for.
//
// Extremeness, the quantity the maxima are taken of: the statistic itself
// ("greater", and the k-group statistics), its negative ("less"), or its
// distance from the null centre ("two-sided"). A variable's own resamples are
// compared with its observed statistic by the driver's exact-arithmetic rule;
// another variable's statistic counts as at least as extreme as this one's
// observed one when it is no smaller by more than kValueTolerance relative
// (statistics of different variables cannot share their sums). Across
// variables, diff, ranksum, mean and signedrank are compared standardised by
// each variable's own permutation moments (Screen::Standardise says how),
// the others as they are; median is refused under max-T.
//
// Adjustments (m variables with a defined statistic, p the raw p-values,
// R resamples, or every split when exact):
//   maxT-single-step  share of resamples whose largest extremeness over all
//                     variables reaches the variable's observed one;
//   maxT-step-down    the same over the variable and those less extreme
//                     than it (successive maxima, in order of observed
//                     extremeness), made monotone (Westfall-Young free
//                     step-down, as multtest's mt.maxT);
//   minP-step-down    the same with each resample's raw p-values in place of
//                     statistics, successive minima in order of raw p (as
//                     mt.minP); it keeps every resampled statistic, so
//                     variables x resamples is capped (max_minp_statistics);
//   BH, BY            Benjamini-Hochberg and Benjamini-Yekutieli step-up
//                     from the raw permutation p-values.
// Monte Carlo shares count the observed labelling as one resample more,
// (count + 1) / (R + 1), as the raw p does; exact ones are count / splits.
//
// Missing values: refused (naming the variable and subject) unless omitted;
// omitted, each variable's statistic is formed from its own non-missing
// subjects under the common relabelling (as multtest does), its groups'
// sizes then changing from resample to resample, so its statistic is
// compared by value (kValueTolerance) rather than through a sum. A variable
// for which the statistic is undefined (constant, too few values) is
// reported with a note and left out of every adjustment.
#ifndef QUIBREL_ENGINE_SCREEN_H
#define QUIBREL_ENGINE_SCREEN_H

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Options.h"

namespace quibrel::engine {

// The data: subjects x variables, variable-major (variable v's value for
// subject i at values[v * subjects + i]; NaN is missing), and each subject's
// group: independent, 0 .. k - 1; paired, 0 for the x and 1 for the y
// measurement of a pair (the m-th x subject pairs with the m-th y subject);
// one-sample, every subject 0 (or groups empty).
struct ScreenData {
  std::span<const double> values;
  int64_t subjects = 0;
  std::span<const int32_t> groups;
  std::span<const std::string> names;  // optional, for messages: one a variable
  int64_t Variables() const { return subjects == 0 ? 0 : static_cast<int64_t>(values.size()) / subjects; }
};

struct ScreenOptions {
  Options test;  // design, statistic, alternative, engine, missing, resamples, stream, exact, threads, ...
  std::vector<Adjustment> adjustments = ParseAdjustments("default");
};

struct VariableResult {
  double observed = 0;               // NaN when undefined (see note)
  std::vector<GroupSummary> groups;  // per group: n, missing values dropped, mean
  int64_t extreme = 0;
  double pvalue = 0, ciLow = 0, ciHigh = 0;         // raw p and its Monte Carlo interval
  std::array<double, kAdjustmentCount> adjusted{};  // NaN where not asked or undefined
  std::string note;                                 // why the statistic is undefined, or empty
};

struct ScreenResult : RunSummary {
  std::vector<Adjustment> adjustments;
  std::vector<VariableResult> variables;  // in the data's order
};

ScreenResult RunScreen(const ScreenData &data, const ScreenOptions &options, const Progress &progress = {});

}  // namespace quibrel::engine

#endif
