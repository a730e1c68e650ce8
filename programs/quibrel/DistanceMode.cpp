/*
 * Turns text input into square distance matrices with a group index for each sample, then hands
 * them to the engine for a grouped test or a Mantel comparison. Distances are either read as a
 * named matrix, with labels from a separate sheet, or computed from the columns of a wide table
 * that carries its own groups. Matrices are row-major, and labels and blocks follow the order of
 * the matrix rows, so sheets and second matrices are matched by sample name before the engine
 * runs. Input faults surface as InputError naming their source; the engine's option errors pass
 * through unchanged.
 */
#include "DistanceMode.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "Distance.h"

namespace quibrel::tool {
namespace {

// Strips blanks, tabs and carriage returns from both ends and keeps inner ones: " a b\r" gives "a
// b". An all-blank string needs the early return, because substr would throw on a start of npos.
std::string Trimmed(const std::string &s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// The engine's verdict on the data, told as this file's.
template <typename Run>
auto AsInput(const std::string &source, Run &&run) {
  try {
    return run();
  } catch (const engine::OptionError &) {
    throw;
  } catch (const engine::TestError &e) {
    throw InputError(fmt::format("{}: {}", source, e.what()));
  }
}

}  // namespace

// The first record is the header: its first field is ignored and the rest name the samples. n
// names require n further records of n + 1 fields, each opening with the name at the same position
// in the header. The result holds n * n values, row by row.
DistanceMatrix ParseDistanceMatrix(std::string_view text, const std::string &source) {
  const std::vector<Record> records = ParseRecords(text, source);
  if (records.empty()) throw InputError(fmt::format("{}: no distances", source));
  DistanceMatrix m;
  const auto &header = records.front();
  for (std::size_t c = 1; c < header.fields.size(); ++c) m.names.push_back(Trimmed(header.fields[c]));
  const std::size_t n = m.names.size();
  if (records.size() - 1 != n)
    throw InputError(
        fmt::format("{}: {} rows of distances under a header naming {} samples; the matrix must be "
                    "square, a row for each sample",
                    source, records.size() - 1, n));
  // Names must be unique because the sample sheet and the second Mantel matrix are matched to them
  // by name.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < i; ++k)
      if (m.names[i] == m.names[k])
        throw InputError(
            fmt::format("{}:{}: sample '{}' is named twice in the header", source, header.line, m.names[i]));
  m.values.reserve(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    const Record &row = records[i + 1];
    if (row.fields.size() != n + 1)
      throw InputError(
          fmt::format("{}:{}: {} fields where the header has {}", source, row.line, row.fields.size(), n + 1));
    if (Trimmed(row.fields[0]) != m.names[i])
      throw InputError(
          fmt::format("{}:{}: row {} is named '{}' where the header's sample {} is '{}'; rows and columns "
                      "name the same samples in the same order",
                      source, row.line, i + 1, Trimmed(row.fields[0]), i + 1, m.names[i]));
    for (std::size_t j = 0; j < n; ++j) {
      const std::string &field = row.fields[j + 1];
      if (IsMissing(field, true)) {
        m.values.push_back(NAN);  // named as a pair of samples by the check below
        continue;
      }
      std::string why;
      const auto v = ParseNumber(field, &why);
      if (!v) throw InputError(fmt::format("{}:{}: column '{}': {}", source, row.line, m.names[j], why));
      m.values.push_back(*v);
    }
  }
  // Runs only once the matrix is full, since a missing cell was stored as NaN above and is refused
  // here, with the names at hand for the message.
  AsInput(source, [&] {
    engine::CheckDistances(m.values, static_cast<int64_t>(n), m.names);
    return 0;
  });
  return m;
}

// Returns a group index for each entry of samples, in that order whatever the sheet's order.
// Labels are numbered by first appearance along samples: labels ctl, trt, ctl give 0, 1, 0 and
// groups {ctl, trt}. blockOf is filled the same way, but left untouched when no block column is
// named.
std::vector<int32_t> ParseSampleSheet(std::string_view text, const std::string &source,
                                      const std::vector<std::string> &samples, std::vector<std::string> *groups,
                                      const std::string &blockColumn, std::vector<int32_t> *blockOf) {
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < samples.size(); ++i) position[samples[i]] = i;
  std::vector<std::string> label(samples.size()), block(samples.size());
  // 0 means not labelled yet; otherwise it is the line that gave the label, quoted when a sample
  // turns up twice.
  std::vector<std::size_t> lineOf(samples.size(), 0);
  const std::vector<Record> records = ParseRecords(text, source);
  // blockAt 0 can stand for no block column because the search starts at column 2, after sample
  // and label.
  std::size_t fields = 2, blockAt = 0;
  if (!blockColumn.empty()) {
    if (records.empty()) throw InputError(fmt::format("{}: no samples", source));
    fields = records[0].fields.size();
    for (std::size_t c = 2; c < fields && blockAt == 0; ++c)
      if (Trimmed(records[0].fields[c]) == blockColumn) blockAt = c;
    if (blockAt == 0)
      throw InputError(fmt::format("{}:{}: no column '{}' after the sample and label columns of the header", source,
                                   records[0].line, blockColumn));
  }
  // With a block column the first record has served as the header and is skipped. Without one the
  // sheet may lack a header, so reading starts at record 0.
  for (std::size_t r = blockColumn.empty() ? 0 : 1; r < records.size(); ++r) {
    const Record &rec = records[r];
    if (rec.fields.size() != fields)
      throw InputError(
          fmt::format("{}:{}: {} fields; each line is {}", source, rec.line, rec.fields.size(),
                      blockColumn.empty() ? "sample,label" : fmt::format("{} fields as the header", fields)));
    const std::string name = Trimmed(rec.fields[0]), group = Trimmed(rec.fields[1]);
    const auto at = position.find(name);
    if (at == position.end()) {
      // An unknown name on the first line is taken for a header. A misspelt first sample is
      // therefore skipped here, and the real one is reported below as having no label.
      if (r == 0) continue;  // a header
      throw InputError(fmt::format("{}:{}: sample '{}' is not in the distances", source, rec.line, name));
    }
    if (blockAt != 0) {
      block[at->second] = Trimmed(rec.fields[blockAt]);
      if (IsMissing(block[at->second], true))
        throw InputError(fmt::format("{}:{}: sample '{}' has no block", source, rec.line, name));
    }
    if (lineOf[at->second] != 0)
      throw InputError(fmt::format("{}:{}: sample '{}' is labelled again (first on line {})", source, rec.line, name,
                                   lineOf[at->second]));
    if (IsMissing(group, true))
      throw InputError(fmt::format("{}:{}: sample '{}' has no label", source, rec.line, name));
    label[at->second] = group;
    lineOf[at->second] = rec.line;
  }
  std::vector<int32_t> groupOf(samples.size());
  groups->clear();
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (lineOf[i] == 0)
      throw InputError(fmt::format("{}: sample '{}' of the distances has no label", source, samples[i]));
    const auto g = std::find(groups->begin(), groups->end(), label[i]);
    // The index is taken before push_back, which may invalidate g. For a new label it equals the
    // current size, the place the label is about to take.
    groupOf[i] = static_cast<int32_t>(g - groups->begin());
    if (g == groups->end()) groups->push_back(label[i]);
  }
  if (blockOf != nullptr && blockAt != 0) {
    std::vector<std::string> seen;
    blockOf->clear();
    for (const auto &b : block) {
      const auto k = std::find(seen.begin(), seen.end(), b);
      blockOf->push_back(static_cast<int32_t>(k - seen.begin()));
      if (k == seen.end()) seen.push_back(b);
    }
  }
  return groupOf;
}

// Mantel files take precedence over a distance file, and that over a wide table. mantelFiles must
// be empty or hold at least two names, as both are read without a check.
DistanceDescribed RunDistanceInput(const DistanceInput &in, const engine::DistanceOptions &options,
                                   const std::function<std::string(const std::string &)> &read,
                                   const engine::Progress &progress) {
  DistanceDescribed d;
  d.options = options;
  if (!in.mantelFiles.empty()) {
    DistanceMatrix a = ParseDistanceMatrix(read(in.mantelFiles[0]), in.mantelFiles[0]);
    const DistanceMatrix b = ParseDistanceMatrix(read(in.mantelFiles[1]), in.mantelFiles[1]);
    // The second matrix's samples matched to the first's by name.
    const std::size_t n = a.names.size();
    if (b.names.size() != n)
      throw InputError(fmt::format("{} has {} samples and {} has {}; Mantel's test compares the same samples",
                                   in.mantelFiles[0], n, in.mantelFiles[1], b.names.size()));
    std::vector<double> second(n * n);
    std::vector<std::size_t> at(n);
    // Equal sizes and unique names on both sides make this match one to one once each name of the
    // first matrix is found.
    for (std::size_t i = 0; i < n; ++i) {
      const auto k = std::find(b.names.begin(), b.names.end(), a.names[i]);
      if (k == b.names.end())
        throw InputError(
            fmt::format("sample '{}' of {} is not in {}", a.names[i], in.mantelFiles[0], in.mantelFiles[1]));
      at[i] = static_cast<std::size_t>(k - b.names.begin());
    }
    // Rows and columns are reordered together. With a naming A, B, C and b naming C, A, B, at is
    // {1, 2, 0}, so the A-B cell second[1] comes from b.values[1 * 3 + 2].
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) second[i * n + j] = b.values[at[i] * n + at[j]];
    d.result = AsInput(in.mantelFiles[0] + " and " + in.mantelFiles[1],
                       [&] { return engine::RunMantel(a.values, second, static_cast<int64_t>(n), options, progress); });
    return d;
  }
  std::vector<double> distances;
  std::vector<int32_t> labels, blockOf;
  std::string source;
  int64_t n = 0;
  if (!in.distancesFile.empty()) {
    source = in.distancesFile;
    DistanceMatrix m = ParseDistanceMatrix(read(in.distancesFile), in.distancesFile);
    labels = ParseSampleSheet(read(in.labelsFile), in.labelsFile, m.names, &d.groups, in.blockColumn, &blockOf);
    n = static_cast<int64_t>(m.names.size());
    distances = std::move(m.values);
  } else {
    source = in.wideFile;
    const std::string text = read(in.wideFile);
    const WideLayout layout{in.groupColumn, "", in.valueColumns, {}, "", in.valuesFrom};
    ScreenInput table = ParseWide(text, in.wideFile, layout);
    if (!in.blockColumn.empty()) {
      if (std::find(in.valueColumns.begin(), in.valueColumns.end(), in.blockColumn) != in.valueColumns.end())
        throw InputError(fmt::format("{}: --block '{}' names the blocks' labels: it cannot be a feature in --values",
                                     in.wideFile, in.blockColumn));
      // The blocks read as a grouping of the same rows; a numeric block
      // column is no feature.
      const WideLayout blocksLayout{in.blockColumn, "", in.valueColumns, {}, "", in.valuesFrom};
      // Parsing the same text with the block column as the group column keeps blockOf aligned with
      // the rows behind table.groupOf.
      blockOf = ParseWide(text, in.wideFile, blocksLayout).groupOf;
      const auto at = std::find(table.variables.begin(), table.variables.end(), in.blockColumn);
      if (at != table.variables.end()) {
        // Values are stored variable by variable, so the column is one run of subjects entries:
        // with 4 subjects and v = 1, entries 4 to 7 go. Name and values must go together, or later
        // variables would read their neighbour's numbers.
        const auto v = at - table.variables.begin();
        table.variables.erase(at);
        table.values.erase(table.values.begin() + v * table.subjects, table.values.begin() + (v + 1) * table.subjects);
      }
    }
    n = table.subjects;
    const auto features = static_cast<int64_t>(table.variables.size());
    // Transposes to sample by sample, the layout handed to Distances. With n = 4 and 3 features,
    // feature 2 of sample 1 moves from index 9 to index 5.
    std::vector<double> bySample(static_cast<std::size_t>(n * features));
    for (int64_t f = 0; f < features; ++f)
      for (int64_t s = 0; s < n; ++s)
        bySample[static_cast<std::size_t>(s * features + f)] = table.values[static_cast<std::size_t>(f * n + s)];
    d.metric = in.metric;
    // Parsed outside AsInput, so an error about the metric's name is not reported as a fault of
    // the file.
    const engine::Metric metric = engine::ParseMetric(in.metric);
    distances = AsInput(source, [&] { return engine::Distances(bySample, n, features, metric, in.pseudocount); });
    d.groups = table.groups;
    labels = table.groupOf;
  }
  // blockOf is still empty here when no block column was named.
  d.result = AsInput(source, [&] { return engine::RunGrouped(distances, n, labels, blockOf, options, progress); });
  return d;
}

}  // namespace quibrel::tool
