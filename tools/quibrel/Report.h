// How a finished test is shown: aligned text, one JSON object, a terminal
// histogram, or a standalone SVG plot of the resampled statistics.
#ifndef QUIBREL_TOOL_REPORT_H
#define QUIBREL_TOOL_REPORT_H

#include <string>

#include "PermutationTest.h"

namespace quibrel::tool {

struct Described {
  std::string name1, name2;  // where each group came from
  std::size_t n1 = 0, n2 = 0;
  host::Options options;
  host::Result result;
};

std::string TextReport(const Described &d);
std::string JsonReport(const Described &d);
std::string TextHistogram(const Described &d, int bins = 24, int width = 50);
std::string SvgPlot(const Described &d);

}  // namespace quibrel::tool

#endif
