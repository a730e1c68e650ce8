// Reading samples from text: number lists (one value per line), long-format
// CSV (a group column, a value column and, for paired data, a pair column),
// and the tables of a screen (many variables): wide (a row a subject, a
// column a variable) or a matrix (a row a variable, a column a sample) with
// a file of group labels.
// Every error names the source and, where there is one, the line; nothing is
// returned from a source that has an error anywhere. How many values a test
// may take is the test driver's business, not the readers'.
#ifndef QUIBREL_TOOL_READERS_H
#define QUIBREL_TOOL_READERS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Model.h"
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
  std::string blockColumn;          // set: each row's block (stratum) label
  std::vector<std::string> groups;  // the groups to read, in this order; empty: all, first seen first
  std::string first;                // set: this group leads
  // With blockColumn: complete blocks, each block holding exactly one row of
  // every group; the groups' values come back in block order (the order
  // blocks were first seen), the m-th of each from block m.
  bool completeBlocks = false;
};

struct LongGroup {
  std::string label;
  std::vector<double> values;
  std::vector<int32_t> blocks;  // with a block column: each value's block, numbered as first seen
  int64_t labelDropped = 0;     // rows left out for a missing block or pair label (MissingValues::kKeep)
};

// Tables (long, wide, matrix, labels) are RFC 4180 CSV, or tab-separated
// when their first line has more tabs than commas; libcsv reads both.

// RFC 4180 CSV with a header row naming the layout's columns. Paired: exactly
// two groups, each pair label on exactly one row of each, values returned in
// matching order (the order pair labels were first seen). Complete blocks
// likewise by block label, for any number of groups: a block with a second
// row of a group, or none, is an error naming the block and its lines.
// A group, block or pair label spelled as a missing value (IsMissing, the
// empty field included) is no label: refused naming the line, or with
// kKeep the row is left out, counted in *unlabelled (no group label) or in
// its group's labelDropped.
std::vector<LongGroup> ParseLongCsv(std::string_view text, const std::string &source, const LongLayout &layout,
                                    MissingValues missing = MissingValues::kRefuse, int64_t *unlabelled = nullptr);

// A screen's data as read, in the layout the engine's ScreenData takes:
// variable v's value for subject i at values[v * subjects + i] (NaN:
// missing), each subject's group (paired: x, y, x, y, ... pair by pair).
struct ScreenInput {
  std::vector<std::string> variables;  // one name a variable
  std::vector<std::string> groups;     // labels, group 0 first (paired: x, y); one sample: none
  std::vector<int32_t> groupOf;        // a subject's group; one sample: empty
  int64_t subjects = 0;
  std::vector<double> values;
  // Columns the default choice of value columns left out, as not numeric:
  // "'sex' (line 2: not a number: 'M')".
  std::vector<std::string> leftOut;
  // Columns the default choice left out as numbering the rows 1, 2, ..., n
  // in order (an ID or runner number, not a measurement): their names.
  std::vector<std::string> identifiers;
  // Rows (or samples) left out for a missing group, pair or sample label
  // (MissingValues::kKeep; refused otherwise).
  int64_t unlabelled = 0;
};

// Group order, as the long format's: the labels in the order first seen, or
// those asked for in that order (others left out); first, when set, leads.
struct WideLayout {
  std::string groupColumn;                // empty: one sample
  std::string pairColumn;                 // set: paired, the group column's two labels x and y
  std::vector<std::string> valueColumns;  // empty: every numeric column but the group and pair ones
  std::vector<std::string> groups;
  std::string first;
  std::string valuesFrom;  // set (valueColumns empty): every column from this one on, but the group and pair ones
};

// A header row naming every column, then a row a subject (a pair member
// with a pair column: each pair label on one row of each group).
ScreenInput ParseWide(std::string_view text, const std::string &source, const WideLayout &layout,
                      MissingValues missing = MissingValues::kRefuse);

struct MatrixLayout {
  bool transposed = false;  // samples in rows and variables in columns
  std::vector<std::string> groups;
  std::string first;
  std::string labelColumn;  // set: labels is a sheet with a header, its labels in this column
};

// Variables in rows (the first column names them) and samples in columns
// (the header row names them), or the other way round when transposed;
// independent groups. labels gives each sample's group: one label a line in
// the matrix's order of samples, or two columns, sample and label in either
// order, matched by name (a first row naming no sample is a header); or,
// with labelColumn, a sheet with a header: that column's labels, matched by
// the column that names the samples, other columns passed over.
ScreenInput ParseMatrix(std::string_view matrix, const std::string &matrixSource, std::string_view labels,
                        const std::string &labelsSource, const MatrixLayout &layout,
                        MissingValues missing = MissingValues::kRefuse);

// A table (CSV, or tab-separated as above) with a header row: the named
// columns, one value a row each (missing ones as NaN when kept), in the
// order the columns are named.
std::vector<std::vector<double>> ParseColumnsCsv(std::string_view text, const std::string &source,
                                                 const std::vector<std::string> &columns,
                                                 MissingValues missing = MissingValues::kRefuse);

// A model's table (CSV, or tab-separated as above) with a header row: the
// named columns, in that order, one value a row each. A column is numeric
// when every present field reads as a number, else categorical: its labels,
// levels in the order first seen. Missing values are kept (NaN, code -1),
// for the engine to refuse or omit by the line each row came from. The first
// `numeric` columns must be numeric: a field that is not is refused, naming
// its line.
struct ModelTable {
  std::vector<engine::ModelColumn> columns;
  std::vector<int64_t> lines;  // each row's line
};
ModelTable ParseModelCsv(std::string_view text, const std::string &source, const std::vector<std::string> &columns,
                         std::size_t numeric);

// Every record of a table (CSV, or tab-separated as above) as its fields,
// with the line each ended on; empty lines are no records.
struct Record {
  std::vector<std::string> fields;
  std::size_t line = 0;
};
std::vector<Record> ParseRecords(std::string_view text, const std::string &source);

// Whole contents of a file, or of standard input for "-". Refuses
// directories, unreadable files and files over kMaxInputBytes.
std::string ReadSource(const std::string &path);

}  // namespace quibrel::tool

#endif
