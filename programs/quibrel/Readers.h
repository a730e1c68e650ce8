// Reading samples from text: number lists (one value per line) and long-format
// CSV (a group column, a value column and, for paired data, a pair column).
// Every error names the source and, where there is one, the line; nothing is
// returned from a source that has an error anywhere. How many values a test
// may take is the test driver's business, not the readers'.
#ifndef QUIBREL_TOOL_READERS_H
#define QUIBREL_TOOL_READERS_H

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Options.h"

namespace quibrel::tool {

class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What to do with a missing value: NA, NaN (any case), "." and, in CSV, an
// empty field. Kept ones are read as NaN, for the driver to drop.
enum class MissingValues { kRefuse, kKeep };

// True for the spellings of a missing value above (blanks around ignored;
// the empty field only counts where the caller says so).
bool IsMissing(std::string_view field, bool emptyIsMissing);

// A finite double from a whole field: optional sign, decimal digits, optional
// fraction and exponent, surrounding blanks allowed; rounded to nearest. On
// failure returns nothing and says why in *why.
std::optional<double> ParseNumber(std::string_view field, std::string *why);

// Values one per line. Blank lines and lines whose first non-blank character
// is '#' are skipped; CRLF line ends and a leading UTF-8 byte-order mark are
// accepted.
std::vector<double> ParseNumberList(std::string_view text, const std::string &source,
                                    MissingValues missing = MissingValues::kRefuse);

// Two number lists read as pairs, line by line: the same number of values in
// each (missing ones included) or an error naming both sources and counts.
void CheckPairedLengths(const std::vector<double> &x, const std::string &xSource, const std::vector<double> &y,
                        const std::string &ySource);

struct LongLayout {
  std::string groupColumn, valueColumn;
  std::string pairColumn;           // set: rows are paired by this column's label
  std::vector<std::string> groups;  // the groups to read, in this order; empty: all, first seen first
  std::string first;                // set: this group leads
};

struct LongGroup {
  std::string label;
  std::vector<double> values;
};

// RFC 4180 CSV with a header row naming the layout's columns. Paired: exactly
// two groups, each pair label on exactly one row of each, values returned in
// matching order (the order pair labels were first seen).
std::vector<LongGroup> ParseLongCsv(std::string_view text, const std::string &source, const LongLayout &layout,
                                    MissingValues missing = MissingValues::kRefuse);

// RFC 4180 CSV with a header row: the named columns, one value a row each
// (missing ones as NaN when kept), in the order the columns are named.
std::vector<std::vector<double>> ParseColumnsCsv(std::string_view text, const std::string &source,
                                                 const std::vector<std::string> &columns,
                                                 MissingValues missing = MissingValues::kRefuse);

// Whole contents of a file, or of standard input for "-". Refuses
// directories, unreadable files and files over kMaxInputBytes.
std::string ReadSource(const std::string &path);

}  // namespace quibrel::tool

#endif
