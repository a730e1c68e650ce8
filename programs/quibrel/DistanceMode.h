// The command's tests on distances: a matrix (CSV with a header of sample
// names and a first column of the same names) with a sheet of each sample's
// group, a samples x features table turned into distances by a metric, or
// two matrices for Mantel's test.
#ifndef QUIBREL_TOOL_DISTANCE_MODE_H
#define QUIBREL_TOOL_DISTANCE_MODE_H

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Readers.h"
#include "Report.h"

namespace quibrel::tool {

struct DistanceMatrix {
  std::vector<std::string> names;
  std::vector<double> values;  // row-major, names.size() squared
};

// Refuses, naming the file and line: a ragged or non-square table, row names
// that differ from the header's, a field that is no number; and, naming the
// samples, an asymmetric pair, a negative or missing distance, a non-zero
// diagonal.
DistanceMatrix ParseDistanceMatrix(std::string_view text, const std::string &source);

// Each sample's group from a sheet of sample,label lines (a first line that
// names no sample is a header): group numbers in the order the matrix's
// samples first show them, their labels in *groups. Refuses a sample without
// a label, a sheet line naming no sample of the matrix, a sample named twice.
// With blockColumn set the sheet has a header row (sample, label, and the
// column so named) and each sample's block, numbered as the matrix's
// samples first show them, goes to *blockOf.
std::vector<int32_t> ParseSampleSheet(std::string_view text, const std::string &source,
                                      const std::vector<std::string> &samples, std::vector<std::string> *groups,
                                      const std::string &blockColumn = "", std::vector<int32_t> *blockOf = nullptr);

struct DistanceInput {
  std::string distancesFile, labelsFile, blockColumn;
  std::string wideFile, groupColumn, valuesFrom, metric;
  std::vector<std::string> valueColumns;
  double pseudocount = 0;
  std::vector<std::string> mantelFiles;  // two
};

// Reads (each file's text by read), runs and returns the description for
// the report.
DistanceDescribed RunDistanceInput(const DistanceInput &in, const engine::DistanceOptions &options,
                                   const std::function<std::string(const std::string &)> &read,
                                   const engine::Progress &progress);

}  // namespace quibrel::tool

#endif
