#include "Readers.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <unordered_map>

#include <csv.h>
#include <fast_float/fast_float.h>
#include <fmt/format.h>

namespace quibrel::tool {
namespace {

std::string_view TrimBlanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view StripBom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

bool EqualsIgnoringCase(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((s[i] >= 'A' && s[i] <= 'Z' ? s[i] - 'A' + 'a' : s[i]) != lower[i]) return false;
  return true;
}

// A short, printable excerpt of offending input for error messages.
std::string Excerpt(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 32)) {
    const auto u = static_cast<unsigned char>(c);
    out += (u >= 0x20 && u < 0x7F) ? std::string(1, c) : fmt::format("\\x{:02x}", u);
  }
  if (s.size() > 32) out += fmt::format("... ({} characters)", s.size());
  return out;
}

std::string Where(const std::string &source, std::size_t line) { return fmt::format("{}:{}", source, line); }

std::string Labels(const std::vector<LongGroup> &groups) {
  std::string out;
  for (const auto &g : groups) out += (out.empty() ? "'" : ", '") + Excerpt(g.label) + "'";
  return out;
}

constexpr const char *kMissingHint = "--drop-missing leaves missing values out";

std::string MissingMessage(std::string_view field) {
  const std::string_view s = TrimBlanks(field);
  return s.empty() ? fmt::format("missing value (empty field); {}", kMissingHint)
                   : fmt::format("missing value '{}'; {}", Excerpt(s), kMissingHint);
}

// A first line that starts like a word rather than a number is most likely a
// column name.
bool LooksLikeHeader(std::string_view line) {
  const char c = line.front();
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '"' || c == '_';
}

}  // namespace

bool IsMissing(std::string_view field, bool emptyIsMissing) {
  const std::string_view s = TrimBlanks(field);
  if (s.empty()) return emptyIsMissing;
  return s == "." || EqualsIgnoringCase(s, "na") || EqualsIgnoringCase(s, "nan");
}

std::optional<double> ParseNumber(std::string_view field, std::string *why) {
  std::string_view s = TrimBlanks(field);
  if (s.empty()) {
    *why = "empty value";
    return std::nullopt;
  }
  if (s.find('\0') != std::string_view::npos) {
    *why = "binary data (NUL byte)";
    return std::nullopt;
  }
  std::string_view digits = s;
  if (digits.front() == '+') digits.remove_prefix(1);  // fast_float takes '-' but not '+'
  double value = 0;
  // Only decimal notation: "inf", "nan" and hexadecimal floats are refused
  // below by the finiteness check or as trailing characters.
  const auto result = fast_float::from_chars(digits.data(), digits.data() + digits.size(), value,
                                             fast_float::chars_format::general);
  if (result.ec != std::errc() || result.ptr != digits.data() + digits.size() ||
      (digits.size() != s.size() && (digits.empty() || digits.front() == '-'))) {
    const bool decimalComma = s.find(',') != std::string_view::npos;
    *why = fmt::format("not a number: '{}'{}", Excerpt(s), decimalComma ? " (use '.' as the decimal separator)" : "");
    return std::nullopt;
  }
  if (!std::isfinite(value)) {
    const bool spelled = digits.find_first_of("iInN") != std::string_view::npos;
    *why = spelled ? fmt::format("not a finite number: '{}'", Excerpt(s))
                   : fmt::format("out of the range of doubles: '{}'", Excerpt(s));
    return std::nullopt;
  }
  return value;
}

std::vector<double> ParseNumberList(std::string_view text, const std::string &source, MissingValues missing) {
  text = StripBom(text);
  std::vector<double> values;
  values.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const std::string_view content = TrimBlanks(line);
    if (content.empty() || content.front() == '#') continue;
    if (IsMissing(content, false)) {
      if (missing == MissingValues::kRefuse)
        throw InputError(fmt::format("{}: {}", Where(source, lineNumber), MissingMessage(content)));
      values.push_back(std::numeric_limits<double>::quiet_NaN());
      continue;
    }
    std::string why;
    const auto value = ParseNumber(content, &why);
    if (!value) {
      if (values.empty() && LooksLikeHeader(content))
        why += "; this looks like a header line, and files of numbers have none (use --long for columns)";
      throw InputError(fmt::format("{}: {}", Where(source, lineNumber), why));
    }
    values.push_back(*value);
  }
  return values;
}

void CheckPairedLengths(const std::vector<double> &x, const std::string &xSource, const std::vector<double> &y,
                        const std::string &ySource) {
  if (x.size() != y.size())
    throw InputError(fmt::format("{} has {} values and {} has {}: paired values are matched line by line, so both "
                                 "need the same number",
                                 xSource, x.size(), ySource, y.size()));
}

namespace {

// Turns libcsv's fields into groups as each record ends, remembering the
// physical line it ended on. An error stops all further work; it is raised
// once libcsv has returned, not thrown through its C frames.
class LongCollector {
 public:
  LongCollector(const std::string &source, const LongLayout &layout, MissingValues missing)
      : source_(source), layout_(layout), missing_(missing) {}

  std::size_t line = 1;
  std::optional<InputError> error;

  static void OnField(void *data, size_t length, void *context) {
    auto *c = static_cast<LongCollector *>(context);
    if (!c->error) c->fields_.emplace_back(data == nullptr ? "" : std::string(static_cast<const char *>(data), length));
  }
  static void OnRecord(int /*terminator*/, void *context) {
    auto *c = static_cast<LongCollector *>(context);
    if (c->error) return;
    try {
      c->Record();
    } catch (const InputError &e) {
      c->error = e;
    } catch (const std::bad_alloc &) {
      c->error = InputError(fmt::format("{}: out of memory", c->source_));
    }
    c->fields_.clear();
  }

  std::vector<LongGroup> Finish();

 private:
  struct Pair {
    std::size_t line;        // where the label was first seen
    int64_t index[2] = {-1, -1};  // row of each group's value in groups_[g].values
  };

  void Record();
  std::size_t Column(const std::string &name, const char *option) const;
  // Index of the label among the groups read, or -1 for a group not asked for.
  int Group(const std::string &label);
  std::string SeenLabels() const;

  const std::string &source_;
  const LongLayout &layout_;
  MissingValues missing_;
  std::vector<std::string> fields_, header_;
  std::size_t groupIndex_ = 0, valueIndex_ = 0, pairIndex_ = 0;
  bool haveHeader_ = false;
  std::vector<LongGroup> groups_;
  std::unordered_map<std::string, int> groupOf_;  // every label seen or asked for; -1 when not read
  std::vector<std::string> pairOrder_;
  std::unordered_map<std::string, Pair> pairs_;
};

std::size_t LongCollector::Column(const std::string &name, const char *option) const {
  for (std::size_t i = 0; i < header_.size(); ++i)
    if (TrimBlanks(header_[i]) == name) return i;
  std::string known;
  for (const auto &h : header_) known += (known.empty() ? "" : ", ") + fmt::format("'{}'", Excerpt(h));
  throw InputError(fmt::format("{}: no column '{}' for {} (the header has {})", Where(source_, 1), name, option, known));
}

std::string LongCollector::SeenLabels() const {
  // Labels asked for by --groups are known from the start; only those met in a row exist.
  std::vector<std::string> seen;
  for (const auto &[label, index] : groupOf_)
    if (index < 0 || !groups_[static_cast<std::size_t>(index)].values.empty()) seen.push_back(label);
  std::sort(seen.begin(), seen.end());
  std::string out;
  for (const auto &label : seen) out += (out.empty() ? "'" : ", '") + Excerpt(label) + "'";
  return out.empty() ? std::string("no rows") : out;
}

int LongCollector::Group(const std::string &label) {
  const auto found = groupOf_.find(label);
  if (found != groupOf_.end()) return found->second;
  int index = -1;
  if (layout_.groups.empty()) {
    index = static_cast<int>(groups_.size());
    groups_.push_back({label, {}});
  }
  groupOf_.emplace(label, index);
  return index;
}

void LongCollector::Record() {
  if (!haveHeader_) {
    header_ = std::move(fields_);
    haveHeader_ = true;
    groupIndex_ = Column(layout_.groupColumn, "--group");
    valueIndex_ = Column(layout_.valueColumn, "--value");
    if (!layout_.pairColumn.empty()) pairIndex_ = Column(layout_.pairColumn, "--pair");
    // Asked-for groups exist from the start, in the order asked.
    for (const auto &label : layout_.groups) {
      if (groupOf_.contains(label))
        throw InputError(fmt::format("{}: group '{}' is asked for twice", source_, Excerpt(label)));
      groupOf_.emplace(label, static_cast<int>(groups_.size()));
      groups_.push_back({label, {}});
    }
    return;
  }
  if (fields_.size() != header_.size())
    throw InputError(fmt::format("{}: {} fields where the header has {}", Where(source_, line), fields_.size(),
                                 header_.size()));
  const int g = Group(std::string(TrimBlanks(fields_[groupIndex_])));
  if (g < 0) return;
  const std::string &field = fields_[valueIndex_];
  double value = std::numeric_limits<double>::quiet_NaN();
  if (IsMissing(field, true)) {
    if (missing_ == MissingValues::kRefuse)
      throw InputError(
          fmt::format("{}: column '{}': {}", Where(source_, line), layout_.valueColumn, MissingMessage(field)));
  } else {
    std::string why;
    const auto parsed = ParseNumber(field, &why);
    if (!parsed) throw InputError(fmt::format("{}: column '{}': {}", Where(source_, line), layout_.valueColumn, why));
    value = *parsed;
  }
  auto &values = groups_[static_cast<std::size_t>(g)].values;
  if (!layout_.pairColumn.empty()) {
    if (g >= 2)
      throw InputError(fmt::format("{}: a third group '{}' (besides '{}' and '{}'); paired rows need exactly two",
                                   Where(source_, line), Excerpt(groups_[static_cast<std::size_t>(g)].label),
                                   Excerpt(groups_[0].label), Excerpt(groups_[1].label)));
    std::string label(TrimBlanks(fields_[pairIndex_]));
    auto [entry, fresh] = pairs_.try_emplace(label, Pair{line});
    if (fresh) pairOrder_.push_back(std::move(label));
    Pair &pair = entry->second;
    if (pair.index[g] >= 0)
      throw InputError(fmt::format("{}: pair '{}' has a second row in group '{}' (the first is on line {})",
                                   Where(source_, line), Excerpt(entry->first), Excerpt(groups_[g].label), pair.line));
    pair.index[g] = static_cast<int64_t>(values.size());
  }
  values.push_back(value);
}

std::vector<LongGroup> LongCollector::Finish() {
  if (!haveHeader_) throw InputError(fmt::format("{}: empty file (a header row is needed)", source_));
  for (const auto &g : groups_)
    if (g.values.empty())
      throw InputError(fmt::format("{}: no rows in group '{}' (column '{}' has {})", source_, Excerpt(g.label),
                                   layout_.groupColumn, SeenLabels()));
  std::vector<LongGroup> result;
  if (layout_.pairColumn.empty()) {
    result = std::move(groups_);
  } else {
    if (groups_.size() != 2)
      throw InputError(fmt::format("{}: {} groups in column '{}' ({}); paired rows need exactly two", source_,
                                   groups_.size(), layout_.groupColumn, Labels(groups_)));
    result = {{groups_[0].label, {}}, {groups_[1].label, {}}};
    for (auto &g : result) g.values.reserve(pairOrder_.size());
    for (const auto &label : pairOrder_) {
      const Pair &pair = pairs_.at(label);
      for (std::size_t side = 0; side < 2; ++side) {
        if (pair.index[side] < 0)
          throw InputError(fmt::format("{}: pair '{}' has no row in group '{}'", Where(source_, pair.line),
                                       Excerpt(label), Excerpt(result[side].label)));
        result[side].values.push_back(groups_[side].values[static_cast<std::size_t>(pair.index[side])]);
      }
    }
  }
  if (!layout_.first.empty()) {
    const auto lead = std::find_if(result.begin(), result.end(), [&](const LongGroup &g) { return g.label == layout_.first; });
    if (lead == result.end())
      throw InputError(fmt::format("{}: --first '{}' is none of the groups ({})", source_, Excerpt(layout_.first),
                                   Labels(result)));
    std::rotate(result.begin(), lead, lead + 1);
  }
  return result;
}

}  // namespace

std::vector<LongGroup> ParseLongCsv(std::string_view text, const std::string &source, const LongLayout &layout,
                                    MissingValues missing) {
  text = StripBom(text);
  if (text.find('\0') != std::string_view::npos) throw InputError(fmt::format("{}: binary data (NUL byte)", source));
  csv_parser parser;
  if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI | CSV_APPEND_NULL) != 0)
    throw InputError("out of memory starting the CSV parser");
  LongCollector collector(source, layout, missing);
  // Feed one physical line at a time so records know where they ended.
  std::size_t position = 0;
  bool failed = false;
  while (position < text.size() && !collector.error) {
    std::size_t end = text.find('\n', position);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::size_t fed = csv_parse(&parser, text.data() + position, end - position, LongCollector::OnField,
                                      LongCollector::OnRecord, &collector);
    if (fed != end - position) {
      failed = true;
      break;
    }
    position = end;
    if (position < text.size()) ++collector.line;
  }
  if (!failed && !collector.error &&
      csv_fini(&parser, LongCollector::OnField, LongCollector::OnRecord, &collector) != 0)
    failed = true;
  const int error = csv_error(&parser);
  csv_free(&parser);
  if (collector.error) throw *collector.error;
  if (failed) throw InputError(fmt::format("{}: malformed CSV ({})", Where(source, collector.line), csv_strerror(error)));
  return collector.Finish();
}

namespace {

// Collects the named columns of a CSV file as its records end (errors kept
// until libcsv has returned, as LongCollector does).
class ColumnCollector {
 public:
  ColumnCollector(const std::string &source, const std::vector<std::string> &columns, MissingValues missing)
      : values(columns.size()), source_(source), columns_(columns), missing_(missing) {}

  std::size_t line = 1;
  std::optional<InputError> error;
  std::vector<std::vector<double>> values;
  bool haveHeader = false;

  static void OnField(void *data, size_t length, void *context) {
    auto *c = static_cast<ColumnCollector *>(context);
    if (!c->error) c->fields_.emplace_back(data == nullptr ? "" : std::string(static_cast<const char *>(data), length));
  }
  static void OnRecord(int /*terminator*/, void *context) {
    auto *c = static_cast<ColumnCollector *>(context);
    if (c->error) return;
    try {
      c->Record();
    } catch (const InputError &e) {
      c->error = e;
    } catch (const std::bad_alloc &) {
      c->error = InputError(fmt::format("{}: out of memory", c->source_));
    }
    c->fields_.clear();
  }

 private:
  void Record() {
    if (!haveHeader) {
      haveHeader = true;
      header_ = std::move(fields_);
      for (const auto &name : columns_) {
        const auto at = std::find_if(header_.begin(), header_.end(),
                                     [&](const std::string &h) { return TrimBlanks(h) == name; });
        if (at == header_.end()) {
          std::string known;
          for (const auto &h : header_) known += (known.empty() ? "" : ", ") + fmt::format("'{}'", Excerpt(h));
          throw InputError(fmt::format("{}: no column '{}' (the header has {})", Where(source_, 1), Excerpt(name), known));
        }
        index_.push_back(static_cast<std::size_t>(at - header_.begin()));
      }
      return;
    }
    if (fields_.size() != header_.size())
      throw InputError(fmt::format("{}: {} fields where the header has {}", Where(source_, line), fields_.size(),
                                   header_.size()));
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      const std::string &field = fields_[index_[c]];
      double value = std::numeric_limits<double>::quiet_NaN();
      if (IsMissing(field, true)) {
        if (missing_ == MissingValues::kRefuse)
          throw InputError(fmt::format("{}: column '{}': {}", Where(source_, line), Excerpt(columns_[c]),
                                       MissingMessage(field)));
      } else {
        std::string why;
        const auto parsed = ParseNumber(field, &why);
        if (!parsed)
          throw InputError(fmt::format("{}: column '{}': {}", Where(source_, line), Excerpt(columns_[c]), why));
        value = *parsed;
      }
      values[c].push_back(value);
    }
  }

  const std::string &source_;
  const std::vector<std::string> &columns_;
  MissingValues missing_;
  std::vector<std::string> fields_, header_;
  std::vector<std::size_t> index_;
};

}  // namespace

std::vector<std::vector<double>> ParseColumnsCsv(std::string_view text, const std::string &source,
                                                 const std::vector<std::string> &columns, MissingValues missing) {
  text = StripBom(text);
  if (text.find('\0') != std::string_view::npos) throw InputError(fmt::format("{}: binary data (NUL byte)", source));
  csv_parser parser;
  if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI | CSV_APPEND_NULL) != 0)
    throw InputError("out of memory starting the CSV parser");
  ColumnCollector collector(source, columns, missing);
  std::size_t position = 0;
  bool failed = false;
  while (position < text.size() && !collector.error) {  // a physical line at a time, as ParseLongCsv
    std::size_t end = text.find('\n', position);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::size_t fed = csv_parse(&parser, text.data() + position, end - position, ColumnCollector::OnField,
                                      ColumnCollector::OnRecord, &collector);
    if (fed != end - position) {
      failed = true;
      break;
    }
    position = end;
    if (position < text.size()) ++collector.line;
  }
  if (!failed && !collector.error &&
      csv_fini(&parser, ColumnCollector::OnField, ColumnCollector::OnRecord, &collector) != 0)
    failed = true;
  const int error = csv_error(&parser);
  csv_free(&parser);
  if (collector.error) throw *collector.error;
  if (failed) throw InputError(fmt::format("{}: malformed CSV ({})", Where(source, collector.line), csv_strerror(error)));
  if (!collector.haveHeader) throw InputError(fmt::format("{}: empty file (a header row is needed)", source));
  if (collector.values.empty() || collector.values[0].empty())
    throw InputError(fmt::format("{}: no rows below the header", source));
  return std::move(collector.values);
}

std::string ReadSource(const std::string &path) {
  const auto tooLarge = [](const std::string &name) {
    return InputError(fmt::format("{}: larger than {} MiB, the most quibrel reads from one source", name,
                                  engine::kMaxInputBytes >> 20));
  };
  std::string text;
  if (path == "-") {
    char buffer[1 << 16];
    while (std::cin.read(buffer, sizeof buffer) || std::cin.gcount() > 0) {
      text.append(buffer, static_cast<std::size_t>(std::cin.gcount()));
      if (text.size() > engine::kMaxInputBytes) throw tooLarge("standard input");
    }
    return text;
  }
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) throw InputError(fmt::format("{}: {}", path, std::strerror(errno)));
  if (S_ISDIR(info.st_mode)) throw InputError(fmt::format("{}: is a directory", path));
  if (S_ISREG(info.st_mode) && static_cast<std::size_t>(info.st_size) > engine::kMaxInputBytes) throw tooLarge(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(fmt::format("{}: {}", path, std::strerror(errno)));
  if (S_ISREG(info.st_mode)) {
    // One read of the whole file: a hundred megabytes in a blink, where
    // copying it character by character takes seconds.
    text.resize(static_cast<std::size_t>(info.st_size));
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad()) throw InputError(fmt::format("{}: read error", path));
    return text;
  }
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) throw InputError(fmt::format("{}: read error", path));
  if (text.size() > engine::kMaxInputBytes) throw tooLarge(path);
  return text;
}

}  // namespace quibrel::tool
