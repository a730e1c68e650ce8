// How a finished test is shown: aligned text, one JSON object, a terminal
// histogram, or a standalone SVG plot of the resampled statistics.
#ifndef QUIBREL_TOOL_REPORT_H
#define QUIBREL_TOOL_REPORT_H

#include <string>
#include <vector>

#include "Driver.h"

namespace quibrel::tool {

struct Described {
  std::vector<std::string> names;  // where each group came from: file or label
  engine::Options options;
  engine::Result result;
  bool histogram = false;  // JSON carries the bins
};

std::string TextReport(const Described &d);
std::string JsonReport(const Described &d);
std::string TextHistogram(const Described &d, int bins = 24, int width = 50);
std::string SvgPlot(const Described &d);

// Significant digits that print every group mean distinctly: six more than
// the spread of the means takes to show up beside their size.
int MeanDigits(const std::vector<double> &means);

}  // namespace quibrel::tool

#endif
