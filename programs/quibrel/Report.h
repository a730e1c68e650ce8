// How a finished test is shown: aligned text, one JSON object, a terminal
// histogram, or a standalone SVG plot of the resampled statistics; and a
// finished screen: a table (TSV or CSV), one JSON object, a summary line and
// an SVG plot of effect against adjusted p.
#ifndef QUIBREL_TOOL_REPORT_H
#define QUIBREL_TOOL_REPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Distance.h"
#include "Driver.h"
#include "Model.h"
#include "Screen.h"

namespace quibrel::tool {

struct Described {
  std::vector<std::string> names;  // where each group came from: file or label
  engine::Options options;
  engine::Result result;
  bool histogram = false;  // JSON carries the bins
  int64_t unlabelled = 0;  // rows left out for a missing group label (no group's drop)
};

std::string TextReport(const Described &d);
std::string JsonReport(const Described &d);
std::string TextHistogram(const Described &d, int bins = 24, int width = 50);
std::string SvgPlot(const Described &d);

struct ScreenDescribed {
  std::vector<std::string> groups;  // group labels (paired: x, y); one sample: none
  std::vector<std::string> variables;
  engine::ScreenOptions options;
  engine::ScreenResult result;
};

// Rows of the table, variables by index: by the first max-T or min-P
// adjustment asked for (raw p when none is), ties by the statistic's
// distance (|statistic|; one-sided, in the alternative's direction), larger
// first, then by raw p, then in the data's order; variables without a
// statistic last.
std::vector<std::size_t> ScreenOrder(const ScreenDescribed &d);
// Columns: variable, n and mean per group, the statistic (headed by its
// name and direction, "t(treated-control)"), p, its Monte Carlo
// interval (p_low, p_high), each adjustment asked for, note; RFC 4180
// quoting where a field needs it.
std::string ScreenTable(const ScreenDescribed &d, char separator);
std::string ScreenJson(const ScreenDescribed &d);
// One line: variables, the statistic as the table heads it, method, and
// how many are below 0.05, raw and after each adjustment.
std::string ScreenSummary(const ScreenDescribed &d);
// Each variable's effect (difference of the first two group means, mean -
// mu, or the statistic for three groups or more) against -log10 of its
// adjusted p.
std::string ScreenPlot(const ScreenDescribed &d);

struct ModelDescribed {
  std::string file, term;
  std::vector<std::string> covariates;
  engine::ModelOptions options;
  engine::ModelResult result;
};
// A model's test: the design's columns, each outcome's statistic, permutation
// p (with its Monte Carlo interval), the model's own p and, with several
// outcomes, the max-T adjusted p.
std::string ModelText(const ModelDescribed &d);
// The summary keys a test's JSON has ("method" the permutation method,
// "sampling" exact or monte-carlo), the model's, and one entry an outcome
// under "outcomes"; with one outcome its observed, pvalue and the rest also
// at the top.
std::string ModelJson(const ModelDescribed &d);

// A test on distances: the groups' labels and sizes (PERMANOVA, ANOSIM),
// where the distances came from.
struct DistanceDescribed {
  std::vector<std::string> groups;
  std::string metric;  // empty: read as a matrix
  engine::DistanceOptions options;
  engine::DistanceResult result;
};
std::string DistanceText(const DistanceDescribed &d);
// The keys of a single test's JSON where they apply (observed, pvalue,
// pvalue_ci, extreme, ...), with r2 and the sums of squares for PERMANOVA.
std::string DistanceJson(const DistanceDescribed &d);

// Significant digits that print every group mean distinctly: six more than
// the spread of the means takes to show up beside their size.
int MeanDigits(const std::vector<double> &means);

}  // namespace quibrel::tool

#endif
