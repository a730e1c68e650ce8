/*
 * Turns text input into numeric samples, either one value per line or a CSV with a group column
 * and a value column, and reads that text from a path or standard input. Both parsers strip a byte
 * order mark and send each value through ParseNumber, so they accept the same notation.
 * ParseNumber returns its reason for refusal as text, and the parsers add source and line before
 * throwing InputError. For CSV, libcsv calls back into a collector that gathers whole records, and
 * only then are columns looked up and rows sorted into two groups.
 */
#include "Readers.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>

#include <csv.h>
#include <fast_float/fast_float.h>
#include <fmt/format.h>

namespace quibrel::host {
namespace {

// Returns a view into the caller's text, so nothing is copied and the text must outlive the
// result. Stripping '\r' lets files with CRLF line ends parse like those with LF.
std::string_view TrimBlanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view StripBom(std::string_view text) {
  // A UTF-8 byte order mark left in place would become part of the first number or the first
  // header name, and neither would then be recognised.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

// A short, printable excerpt of offending input for error messages.
std::string Excerpt(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 32)) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes outside printable ASCII are written as hex, so a tab shows as \x09 and control bytes
    // cannot disturb the terminal. The limit of 32 counts input bytes, not the longer escaped
    // output.
    out += (u >= 0x20 && u < 0x7F) ? std::string(1, c) : fmt::format("\\x{:02x}", u);
  }
  if (s.size() > 32) out += fmt::format("... ({} characters)", s.size());
  return out;
}

std::string Where(const std::string &source, std::size_t line) { return fmt::format("{}:{}", source, line); }

}  // namespace

// On failure returns nullopt and writes the reason to *why, which must not be null; on success
// *why is left alone.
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
  // The whole field must be consumed: "12abc" and "1,5" stop early and are refused, the second
  // with a hint about the decimal separator. The sizes differ only when a '+' was removed, and
  // then a following '-' is refused, since "+-5" would otherwise read as -5.
  if (result.ec != std::errc() || result.ptr != digits.data() + digits.size() ||
      (digits.size() != s.size() && (digits.empty() || digits.front() == '-'))) {
    const bool decimalComma = s.find(',') != std::string_view::npos;
    *why = fmt::format("not a number: '{}'{}", Excerpt(s), decimalComma ? " (use '.' as the decimal separator)" : "");
    return std::nullopt;
  }
  if (!std::isfinite(value)) {
    // A spelled-out infinity or NaN contains an i or an n, while a decimal numeral has neither, so
    // the letters choose between the two messages.
    const bool spelled = digits.find_first_of("iInN") != std::string_view::npos;
    *why = spelled ? fmt::format("not a finite number: '{}'", Excerpt(s))
                   : fmt::format("out of the range of doubles: '{}'", Excerpt(s));
    return std::nullopt;
  }
  return value;
}

std::vector<double> ParseNumberList(std::string_view text, const std::string &source) {
  text = StripBom(text);
  std::vector<double> values;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    // Counted before blank and '#' lines are skipped, so error messages give the line's real place
    // in the file.
    ++lineNumber;
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A final newline leaves the rest empty and ends the loop, so "1\n2\n" has two lines. Without
    // one, the last line is the remainder of the text.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const std::string_view content = TrimBlanks(line);
    if (content.empty() || content.front() == '#') continue;
    std::string why;
    const auto value = ParseNumber(content, &why);
    if (!value) throw InputError(fmt::format("{}: {}", Where(source, lineNumber), why));
    // Tested before the value is added, so exactly kMaxValues values are accepted and the next one
    // is refused.
    if (values.size() == kMaxValues)
      throw InputError(fmt::format("{}: more than {} values (the library's limit)", Where(source, lineNumber),
                                   kMaxValues));
    values.push_back(*value);
  }
  return values;
}

namespace {

// Collects libcsv's fields into records, remembering the physical line on
// which each record ended.
struct CsvCollector {
  std::vector<std::string> fields;
  std::vector<std::pair<std::vector<std::string>, std::size_t>> records;
  // Advanced by ParseLongCsv between pieces of text, not by the callbacks, which only copy it into
  // finished records.
  std::size_t line = 1;
  std::size_t bytes = 0;
};

void OnField(void *data, size_t length, void *context) {
  auto *c = static_cast<CsvCollector *>(context);
  // The text is copied by its length because the data pointer belongs to the parser. A null
  // pointer becomes an empty field, so the column count stays right.
  c->fields.emplace_back(data == nullptr ? "" : std::string(static_cast<const char *>(data), length));
}

void OnRecord(int /*terminator*/, void *context) {
  auto *c = static_cast<CsvCollector *>(context);
  c->records.emplace_back(std::move(c->fields), c->line);
  // A moved-from vector has no guaranteed contents, so it is cleared before the next record's
  // fields arrive.
  c->fields.clear();
}

// Header names are compared without surrounding blanks but with case, and the first match wins if
// a name is repeated. On failure the message lists the whole header; option serves only that
// message.
std::size_t ColumnIndex(const std::vector<std::string> &header, const std::string &name, const std::string &source,
                        const char *option) {
  for (std::size_t i = 0; i < header.size(); ++i)
    if (std::string_view(TrimBlanks(header[i])) == name) return i;
  std::string known;
  for (const auto &h : header) known += (known.empty() ? "" : ", ") + fmt::format("'{}'", Excerpt(h));
  throw InputError(fmt::format("{}: no column '{}' for {} (the header has {})", Where(source, 1), name, option, known));
}

}  // namespace

LongSample ParseLongCsv(std::string_view text, const std::string &source, const std::string &groupColumn,
                        const std::string &valueColumn, const std::optional<std::string> &firstLabel) {
  text = StripBom(text);
  if (text.find('\0') != std::string_view::npos) throw InputError(fmt::format("{}: binary data (NUL byte)", source));
  csv_parser parser;
  // Strict mode makes misplaced quotes an error, and CSV_STRICT_FINI does the same for a quoted
  // field still open at the end of the text. Without them libcsv would accept such input and guess
  // the fields.
  if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI | CSV_APPEND_NULL) != 0)
    throw InputError("out of memory starting the CSV parser");
  CsvCollector collector;
  // Feed one physical line at a time so records know where they ended.
  std::size_t position = 0;
  bool failed = false;
  while (position < text.size()) {
    std::size_t end = text.find('\n', position);
    end = end == std::string_view::npos ? text.size() : end + 1;
    // csv_parse returns fewer bytes than it was given when it meets an error. A quoted field may
    // hold a newline, so one record can span several pieces, and it then carries the line on which
    // it ended.
    const std::size_t fed = csv_parse(&parser, text.data() + position, end - position, OnField, OnRecord, &collector);
    if (fed != end - position) {
      failed = true;
      break;
    }
    position = end;
    if (position < text.size()) ++collector.line;
  }
  if (!failed && csv_fini(&parser, OnField, OnRecord, &collector) != 0) failed = true;
  // Success and failure share this path: the error code is read before the parser is released, and
  // the parser is released before anything is thrown.
  const int error = csv_error(&parser);
  csv_free(&parser);
  if (failed) throw InputError(fmt::format("{}: malformed CSV ({})", Where(source, collector.line), csv_strerror(error)));
  if (collector.records.empty()) throw InputError(fmt::format("{}: empty file (a header row is needed)", source));

  const auto &header = collector.records.front().first;
  const std::size_t groupIndex = ColumnIndex(header, groupColumn, source, "--group");
  const std::size_t valueIndex = ColumnIndex(header, valueColumn, source, "--value");

  LongSample sample;
  // Keeps the labels in order of first appearance, which decides group 1 and group 2. The map
  // sorts by label and cannot tell.
  std::vector<std::string> labels;
  std::map<std::string, std::vector<double>> groups;
  std::size_t count = 0;
  for (std::size_t r = 1; r < collector.records.size(); ++r) {
    const auto &[fields, line] = collector.records[r];
    // Rows must match the header's width, which also guarantees that both column indexes are in
    // range for the reads below.
    if (fields.size() != header.size())
      throw InputError(fmt::format("{}: {} fields where the header has {}", Where(source, line), fields.size(),
                                   header.size()));
    const std::string label(TrimBlanks(fields[groupIndex]));
    std::string why;
    const auto value = ParseNumber(fields[valueIndex], &why);
    if (!value) throw InputError(fmt::format("{}: column '{}': {}", Where(source, line), valueColumn, why));
    if (++count > kMaxValues)
      throw InputError(fmt::format("{}: more than {} values (the library's limit)", Where(source, line), kMaxValues));
    // A new label is admitted only while fewer than two are known, so a third is reported at the
    // row where it first appears.
    if (!groups.contains(label)) {
      if (labels.size() == 2)
        throw InputError(fmt::format("{}: a third group '{}' (besides '{}' and '{}'); exactly two are needed",
                                     Where(source, line), Excerpt(label), Excerpt(labels[0]), Excerpt(labels[1])));
      labels.push_back(label);
    }
    groups[label].push_back(*value);
  }
  // A file with only a header row arrives here with 0 groups, and one with a single label arrives
  // with 1.
  if (labels.size() != 2)
    throw InputError(fmt::format("{}: {} group(s) in column '{}'; exactly two are needed", source, labels.size(),
                                 groupColumn));
  // With labels a then b, asking for b first swaps them, while asking for a changes nothing. The
  // name must equal a label exactly, after the blanks around the label were trimmed.
  if (firstLabel && *firstLabel != labels[0]) {
    if (*firstLabel != labels[1])
      throw InputError(fmt::format("{}: --first '{}' is neither group ('{}', '{}')", source, *firstLabel,
                                   Excerpt(labels[0]), Excerpt(labels[1])));
    std::swap(labels[0], labels[1]);
  }
  sample.label1 = labels[0];
  sample.label2 = labels[1];
  sample.group1 = std::move(groups[labels[0]]);
  sample.group2 = std::move(groups[labels[1]]);
  return sample;
}

std::string ReadSource(const std::string &path) {
  std::string text;
  if (path == "-") {
    char buffer[1 << 16];
    // The last, short block makes read fail although it delivered bytes, so gcount keeps the loop
    // going for it. The next read delivers nothing and ends the loop.
    while (std::cin.read(buffer, sizeof buffer) || std::cin.gcount() > 0) {
      text.append(buffer, static_cast<std::size_t>(std::cin.gcount()));
      // Checking after each block stops an endless stream once it is at most one 64 KiB buffer
      // over the limit.
      if (text.size() > kMaxInputBytes) throw InputError("standard input: larger than 64 MiB");
    }
    return text;
  }
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) throw InputError(fmt::format("{}: {}", path, std::strerror(errno)));
  if (S_ISDIR(info.st_mode)) throw InputError(fmt::format("{}: is a directory", path));
  // Only a regular file has a meaningful st_size, so this refuses large files before reading them.
  // Pipes and files that grow meanwhile are caught by the size check after the read.
  if (S_ISREG(info.st_mode) && static_cast<std::size_t>(info.st_size) > kMaxInputBytes)
    throw InputError(fmt::format("{}: larger than 64 MiB", path));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(fmt::format("{}: {}", path, std::strerror(errno)));
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) throw InputError(fmt::format("{}: read error", path));
  if (text.size() > kMaxInputBytes) throw InputError(fmt::format("{}: larger than 64 MiB", path));
  return text;
}

}  // namespace quibrel::host
