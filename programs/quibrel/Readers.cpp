/*
 * Turns the text of number lists, delimited tables and matrices into vectors of doubles with
 * group, block and pair indexes, refusing bad input with an InputError that names the source and,
 * where one line is to blame, the line. Tables pass through ReadRecords, which feeds libcsv one
 * physical line at a time and hands over each finished record. A collector takes the first record
 * as the header and stores the others; checks that need the whole table wait until the last record
 * is in. MissingValues decides whether a missing number is refused or kept as NaN, and whether a
 * row without a label is refused or left out.
 */
#include "Readers.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <unordered_map>

#include <csv.h>
#include <fast_float/fast_float.h>
#include <fmt/format.h>

namespace quibrel::tool {
namespace {

// The result is a view into the caller's text, so it lives only as long as that text. Counting
// '\r' as blank is what lets lines ending in CRLF be read after a split at '\n'.
std::string_view TrimBlanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Left in place, the three bytes would become part of the first column's name or the first number,
// and neither a column lookup nor a number parse would succeed.
std::string_view StripBom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

// Only s is folded, and only its ASCII letters, so lower must be given in lower case already: a
// capital in lower could never match.
bool EqualsIgnoringCase(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((s[i] >= 'A' && s[i] <= 'Z' ? s[i] - 'A' + 'a' : s[i]) != lower[i]) return false;
  return true;
}

// A short, printable excerpt of offending input for error messages.
std::string Excerpt(std::string_view s) {
  std::string out;
  // The cut is made in bytes, and a byte outside printable ASCII is written as an escape: a tab
  // becomes \x09, a two-byte UTF-8 letter becomes two escapes. Control characters in the input
  // thus never reach the user's terminal as they are.
  for (char c : s.substr(0, 32)) {
    const auto u = static_cast<unsigned char>(c);
    out += (u >= 0x20 && u < 0x7F) ? std::string(1, c) : fmt::format("\\x{:02x}", u);
  }
  if (s.size() > 32) out += fmt::format("... ({} characters)", s.size());
  return out;
}

std::string Where(const std::string &source, std::size_t line) { return fmt::format("{}:{}", source, line); }

std::string Joined(const std::vector<std::string> &parts) {
  std::string out;
  for (const auto &part : parts) out += (out.empty() ? "" : ", ") + part;
  return out;
}

constexpr const char *kMissingHint = "--drop-missing leaves missing values out";

std::string MissingMessage(std::string_view field) {
  const std::string_view s = TrimBlanks(field);
  return s.empty() ? fmt::format("missing value (empty field); {}", kMissingHint)
                   : fmt::format("missing value '{}'; {}", Excerpt(s), kMissingHint);
}

// A group, block, pair or sample label spelled as a missing value names
// nothing: "NA" is no group of its own.
std::string MissingLabelMessage(std::string_view field, const char *what) {
  const std::string_view s = TrimBlanks(field);
  return fmt::format("missing {} label{}; --drop-missing leaves such rows out", what,
                     s.empty() ? std::string(" (empty field)") : fmt::format(" '{}'", Excerpt(s)));
}

// A first line that starts like a word rather than a number is most likely a
// column name.
bool LooksLikeHeader(std::string_view line) {
  // The line must not be empty; ParseNumberList calls this only after it has passed over blank
  // lines.
  const char c = line.front();
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '"' || c == '_';
}

}  // namespace

// An empty field counts as missing in a table, where it holds a cell's place, but not in a number
// list, where blank lines are passed over. Spellings other than '.', 'NA' and 'NaN' (in any case),
// such as 'N/A', are not missing and go on to be refused as numbers or taken as labels.
bool IsMissing(std::string_view field, bool emptyIsMissing) {
  const std::string_view s = TrimBlanks(field);
  if (s.empty()) return emptyIsMissing;
  return s == "." || EqualsIgnoringCase(s, "na") || EqualsIgnoringCase(s, "nan");
}

// On failure the reason goes to *why, which must not be null; on success *why is left as it was,
// so a caller may reuse one string for many fields but must read it only after a failure.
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
  // digits, without the plus sign, is what gets parsed, while s keeps the field as given for the
  // messages; their sizes differ exactly when a '+' was removed, which the test below relies on.
  if (digits.front() == '+') digits.remove_prefix(1);  // fast_float takes '-' but not '+'
  double value = 0;
  // Only decimal notation: "inf", "nan" and hexadecimal floats are refused
  // below by the finiteness check or as trailing characters.
  const auto result = fast_float::from_chars(digits.data(), digits.data() + digits.size(), value,
                                             fast_float::chars_format::general);
  // The whole field must be consumed: '12abc' stops at the 'a' and is refused. The last condition
  // refuses a lone '+' and '+-5', which would otherwise read as -5 once the plus sign is gone.
  if (result.ec != std::errc() || result.ptr != digits.data() + digits.size() ||
      (digits.size() != s.size() && (digits.empty() || digits.front() == '-'))) {
    const bool decimalComma = s.find(',') != std::string_view::npos;
    *why = fmt::format("not a number: '{}'{}", Excerpt(s), decimalComma ? " (use '.' as the decimal separator)" : "");
    return std::nullopt;
  }
  // The parser accepts spelled infinities and NaN, so they are turned away here. No decimal number
  // contains the letters i or n, which is how the message tells a spelled value from one too
  // large.
  if (!std::isfinite(value)) {
    const bool spelled = digits.find_first_of("iInN") != std::string_view::npos;
    *why = spelled ? fmt::format("not a finite number: '{}'", Excerpt(s))
                   : fmt::format("out of the range of doubles: '{}'", Excerpt(s));
    return std::nullopt;
  }
  return value;
}

// Blank lines and lines starting with '#' give no value but are still counted, so an error names
// the line an editor would show. Values keep the order of their lines.
std::vector<double> ParseNumberList(std::string_view text, const std::string &source, MissingValues missing) {
  text = StripBom(text);
  std::vector<double> values;
  // A line gives at most one value, so the number of newlines plus one (for a last line without a
  // newline) is an upper bound and the vector never has to grow.
  values.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // The last line may have no newline. npos + 1 would wrap round to 0 and the same line would be
    // read for ever, so the rest is set to empty instead.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const std::string_view content = TrimBlanks(line);
    if (content.empty() || content.front() == '#') continue;
    if (IsMissing(content, false)) {
      if (missing == MissingValues::kRefuse)
        throw InputError(fmt::format("{}: {}", Where(source, lineNumber), MissingMessage(content)));
      // A missing value keeps its place as NaN: paired lists are matched by position, and skipping
      // it would shift every later pair.
      values.push_back(std::numeric_limits<double>::quiet_NaN());
      continue;
    }
    std::string why;
    const auto value = ParseNumber(content, &why);
    if (!value) {
      // The hint is given only while no value has been read; a word further down is more likely a
      // bad value than a column name.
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
  // The sizes compared are counts of values, not of lines: blank and comment lines are already
  // gone, while missing values that were kept still count as NaN.
  if (x.size() != y.size())
    throw InputError(
        fmt::format("{} has {} values and {} has {}: paired values are matched line by line, so both "
                    "need the same number",
                    xSource, x.size(), ySource, y.size()));
}

namespace {

using Fields = std::vector<std::string>;
// Called as each record ends, with its fields and the physical line it ended on.
using OnRecord = std::function<void(Fields &fields, std::size_t line)>;

// libcsv's callbacks: fields gathered until the record ends. An error stops
// all further work; it is raised once libcsv has returned, not thrown
// through its C frames.
struct RecordFeed {
  // Both references are borrowed from ReadRecords' arguments, which outlive the feed because it is
  // a local of that call.
  const std::string &source;
  const OnRecord &onRecord;
  std::size_t line = 1;
  Fields fields;
  std::optional<InputError> error;

  static void OnField(void *data, size_t length, void *context) {
    auto *f = static_cast<RecordFeed *>(context);
    // A null pointer is stored as an empty field rather than skipped, since the collectors find
    // columns by position and a skipped field would shift the rest of the row.
    if (!f->error) f->fields.emplace_back(data == nullptr ? "" : std::string(static_cast<const char *>(data), length));
  }
  static void OnRecordEnd(int /*terminator*/, void *context) {
    auto *f = static_cast<RecordFeed *>(context);
    if (f->error) return;
    try {
      // The collector gets the fields by non-const reference and may move them out, as
      // ParseRecords does; the clear() below brings the vector back to a known empty state either
      // way.
      f->onRecord(f->fields, f->line);
    } catch (const InputError &e) {
      // Keeps a copy of the error for ReadRecords to throw. From here on both callbacks do
      // nothing, and the feeding loop stops at its next test.
      f->error = e;
    } catch (const std::bad_alloc &) {
      f->error = InputError(fmt::format("{}: out of memory", f->source));
    }
    f->fields.clear();
  }
};

// A tab when the first line has more tabs than commas, else a comma.
unsigned char Delimiter(std::string_view text) {
  // Only the first physical line, normally the header, is looked at. With two tabs and one comma
  // the table is tab-separated; a tie, such as a single column with neither, gives a comma.
  const std::string_view first = text.substr(0, text.find('\n'));
  return std::count(first.begin(), first.end(), '\t') > std::count(first.begin(), first.end(), ',') ? '\t' : ',';
}

// Every record of a table, in order. Empty lines are no records.
void ReadRecords(std::string_view text, const std::string &source, const OnRecord &onRecord) {
  text = StripBom(text);
  // Checked once for the whole text before parsing, so that a binary file gets one clear message
  // instead of a CSV or number error from somewhere inside it.
  if (text.find('\0') != std::string_view::npos) throw InputError(fmt::format("{}: binary data (NUL byte)", source));
  csv_parser parser;
  // Strict mode makes a misplaced quote an error instead of data, and CSV_STRICT_FINI does the
  // same for a quoted field still open when the text ends, which would otherwise swallow the rest
  // of the table into one field.
  if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI | CSV_APPEND_NULL) != 0)
    throw InputError("out of memory starting the CSV parser");
  csv_set_delim(&parser, Delimiter(text));
  RecordFeed feed{source, onRecord, 1, {}, std::nullopt};
  // Fed one physical line at a time, so that records know where they ended.
  std::size_t position = 0;
  bool failed = false;
  while (position < text.size() && !feed.error) {
    std::size_t end = text.find('\n', position);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::size_t fed = csv_parse(&parser, text.data() + position, end - position, RecordFeed::OnField,
                                      RecordFeed::OnRecordEnd, &feed);
    // libcsv reports a syntax error by consuming fewer bytes than it was given. The cause is
    // fetched with csv_error after the loop, before the parser is freed.
    if (fed != end - position) {
      failed = true;
      break;
    }
    position = end;
    // Not advanced past the last line, so that a record or an error that only comes out in
    // csv_fini is still reported on a line that exists.
    if (position < text.size()) ++feed.line;
  }
  // Ends a last record that has no newline, which calls OnRecordEnd once more. A collector can
  // therefore still fail here, and feed.error is tested after this call rather than straight after
  // the loop.
  if (!failed && !feed.error && csv_fini(&parser, RecordFeed::OnField, RecordFeed::OnRecordEnd, &feed) != 0)
    failed = true;
  const int error = csv_error(&parser);
  csv_free(&parser);
  // The collector's own error goes first: it names what is wrong with the content, while a CSV
  // error could only describe the syntax.
  if (feed.error) throw *feed.error;
  if (failed) throw InputError(fmt::format("{}: malformed CSV ({})", Where(source, feed.line), csv_strerror(error)));
}

InputError Ragged(const std::string &source, std::size_t line, std::size_t fields, std::size_t header) {
  return InputError(fmt::format("{}: {} fields where the header has {}", Where(source, line), fields, header));
}

// Up to a few names, quoted, and how many more: a header of 10^5 columns
// makes a readable message.
std::string Some(const std::vector<std::string> &names, std::size_t most = 8) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < most; ++i)
    out += (out.empty() ? "'" : ", '") + Excerpt(names[i]) + "'";
  if (names.size() > most) out += fmt::format(" and {} more", names.size() - most);
  return out;
}

// Column names, blanks trimmed; a name given twice is refused (an empty
// name is no name, and may repeat).
std::vector<std::string> HeaderNames(const Fields &fields, const std::string &source, std::size_t line,
                                     std::size_t skip = 0) {
  std::vector<std::string> names;
  names.reserve(fields.size());
  for (const auto &f : fields) names.emplace_back(TrimBlanks(f));
  // The keys are views into the strings of names, so names must be complete before the map is
  // filled: a later growth of the vector could move the strings and leave the keys dangling.
  std::unordered_map<std::string_view, std::size_t> at;
  at.reserve(names.size());
  // The first skip columns are exempt from the duplicate check but stay in the result. A matrix
  // passes 1, because its corner cell heads the column of row names and names no sample or
  // variable.
  for (std::size_t i = skip; i < names.size(); ++i) {
    if (names[i].empty()) continue;
    const auto [found, fresh] = at.emplace(names[i], i);
    if (!fresh)
      throw InputError(fmt::format("{}: column '{}' appears twice (columns {} and {})", Where(source, line),
                                   Excerpt(names[i]), found->second + 1, i + 1));
  }
  return names;
}

std::size_t ColumnOf(const std::vector<std::string> &header, const std::string &name, const char *option,
                     const std::string &source, std::size_t line) {
  // An exact, case-sensitive match against names HeaderNames has already trimmed. option only
  // words the message, telling the user which argument named the column.
  const auto found = std::find(header.begin(), header.end(), name);
  if (found != header.end()) return static_cast<std::size_t>(found - header.begin());
  throw InputError(
      fmt::format("{}: no column '{}' for {} (the header has {})", Where(source, line), name, option, Some(header)));
}

// Subjects' group labels to groups: those asked for, in that order, others
// left out (-1); or every label, in the order first seen.
class GroupLabels {
 public:
  // Groups asked for get their numbers here, before any row is read, and start with no members;
  // that is how CheckFilled can later tell that one was never met. With none asked for, open_ lets
  // Of add labels as they come.
  GroupLabels(const std::vector<std::string> &asked, const std::string &source) : open_(asked.empty()) {
    for (const auto &label : asked) {
      if (index_.contains(label))
        throw InputError(fmt::format("{}: group '{}' is asked for twice", source, Excerpt(label)));
      index_.emplace(label, static_cast<int>(labels_.size()));
      labels_.push_back(label);
      members_.push_back(0);
    }
  }
  // Each call counts one member, so it must be made once a row or sample. With groups 'b' and 'a'
  // asked for, 'b' gives 0, 'a' gives 1 and any other label gives -1.
  int Of(const std::string &label) {
    auto found = index_.find(label);
    // A label that is left out is stored too, with -1: later rows find it at once, and Seen can
    // list it when a group asked for turns out empty, which often shows the spelling that was
    // meant.
    if (found == index_.end()) found = index_.emplace(label, open_ ? Add(label) : -1).first;
    if (found->second >= 0) ++members_[static_cast<std::size_t>(found->second)];
    return found->second;
  }
  const std::vector<std::string> &Labels() const { return labels_; }
  // No group of a screen has a single member: one sample labelled "Trt"
  // among "treated" is a typo far more often than a group, and would turn
  // two groups into three. An error naming it and every label's count.
  void CheckNoSingle(const std::string &source, const char *member, const std::string &where) const {
    // Meaningful only once all rows are in, since every group passes through a count of one on its
    // way up.
    for (std::size_t g = 0; g < labels_.size(); ++g) {
      if (members_[g] != 1) continue;
      std::string counts;
      for (std::size_t h = 0; h < labels_.size() && h < 20; ++h)
        counts += fmt::format("{}'{}' ({})", h ? ", " : "", Excerpt(labels_[h]), members_[h]);
      throw InputError(
          fmt::format("{}: group '{}' has a single {}; a screen's groups have two or more ({} has {}); "
                      "a mistyped label?",
                      source, Excerpt(labels_[g]), member, where, counts));
    }
  }
  // Every group has a member, or an error naming the labels met in where.
  void CheckFilled(const std::string &source, const char *members, const std::string &where) const {
    // Can fail only for groups asked for: a label added by Of is counted in the same call and so
    // has at least one member.
    for (std::size_t g = 0; g < labels_.size(); ++g)
      if (members_[g] == 0)
        throw InputError(
            fmt::format("{}: no {} in group '{}' ({} has {})", source, members, Excerpt(labels_[g]), where, Seen()));
  }

 private:
  // The new label takes the next number, which is its position in both vectors. Its count starts
  // at 0 because Of, the only caller, adds the member afterwards.
  int Add(const std::string &label) {
    labels_.push_back(label);
    members_.push_back(0);
    return static_cast<int>(labels_.size()) - 1;
  }
  // Labels asked for exist from the start; only those met are listed.
  std::string Seen() const {
    std::vector<std::string> seen;
    for (const auto &[label, index] : index_)
      if (index < 0 || members_[static_cast<std::size_t>(index)] > 0) seen.push_back(label);
    // The map has no defined order, so the labels are sorted to make the message the same from run
    // to run.
    std::sort(seen.begin(), seen.end());
    return seen.empty() ? std::string("no rows") : Some(seen, 20);
  }
  std::unordered_map<std::string, int> index_;  // every label met or asked for; -1 when left out
  std::vector<std::string> labels_;
  std::vector<int64_t> members_;
  bool open_;
};

// Where the group labelled first stands among labels (to be moved to the
// front, the others keeping their order).
std::size_t LeadIndex(const std::vector<std::string> &labels, const std::string &first, const std::string &source) {
  const auto lead = std::find(labels.begin(), labels.end(), first);
  if (lead == labels.end())
    throw InputError(
        fmt::format("{}: --first '{}' is none of the groups ({})", source, Excerpt(first), Some(labels, 20)));
  return static_cast<std::size_t>(lead - labels.begin());
}

// Rows matched into pairs by a label: each label on exactly one row of each
// of the two groups.
class Pairs {
 public:
  // The row of group g (0 or 1) whose pair label is label: its index among that group's rows.
  void Add(std::string label, int g, int64_t index, std::size_t line, const std::vector<std::string> &groups,
           const std::string &source) {
    // The label is copied into the map here and moved into order_ afterwards; from then on
    // messages take it from the map's key. A fresh entry starts with both indexes at -1, meaning
    // no row yet.
    auto [entry, fresh] = pairs_.try_emplace(label, Pair{line});
    if (fresh) order_.push_back(std::move(label));
    Pair &pair = entry->second;
    // index has two slots, so g must be 0 or 1; the collectors throw ThirdGroup before calling
    // with anything higher. A slot already filled means the label would match two rows of one
    // group.
    if (pair.index[g] >= 0)
      throw InputError(fmt::format("{}: pair '{}' has a second row in group '{}' (the first is on line {})",
                                   Where(source, line), Excerpt(entry->first),
                                   Excerpt(groups[static_cast<std::size_t>(g)]), pair.line));
    pair.index[g] = index;
  }
  // Each pair's two rows, in the order the labels were first met.
  std::vector<std::array<int64_t, 2>> Matched(const std::vector<std::string> &groups, const std::string &source) const {
    // The indexes count within each group's own rows, not within the table. {3, 0} means the
    // fourth row of group 0 goes with the first row of group 1, and the caller has to map them
    // back to its own storage.
    std::vector<std::array<int64_t, 2>> out;
    out.reserve(order_.size());
    for (const auto &label : order_) {
      const Pair &pair = pairs_.at(label);
      // A label met on one side only is an error, not a dropped pair, so each entry of the result
      // holds two valid indexes.
      for (std::size_t side = 0; side < 2; ++side)
        if (pair.index[side] < 0)
          throw InputError(fmt::format("{}: pair '{}' has no row in group '{}'", Where(source, pair.line),
                                       Excerpt(label), Excerpt(groups[side])));
      out.push_back({pair.index[0], pair.index[1]});
    }
    return out;
  }

 private:
  struct Pair {
    std::size_t line;             // where the label was first met
    int64_t index[2] = {-1, -1};  // its row in each group
  };
  std::vector<std::string> order_;
  std::unordered_map<std::string, Pair> pairs_;
};

// Reads labels[0] and labels[1], so it may be called only once a third group has been met, which
// is what its callers' g >= 2 guarantees.
InputError ThirdGroup(const std::string &source, std::size_t line, const std::vector<std::string> &labels, int g) {
  return InputError(fmt::format("{}: a third group '{}' (besides '{}' and '{}'); paired rows need exactly two",
                                Where(source, line), Excerpt(labels[static_cast<std::size_t>(g)]), Excerpt(labels[0]),
                                Excerpt(labels[1])));
}

// A third group is already refused at its first row by ThirdGroup, so what gets here at the end of
// a table has fewer than two groups.
InputError NotTwoGroups(const std::string &source, const std::vector<std::string> &labels, const std::string &column) {
  return InputError(fmt::format("{}: {} groups in column '{}' ({}); paired rows need exactly two", source,
                                labels.size(), column, Some(labels, 20)));
}

// A screen of independent groups compares two or more.
InputError OneGroup(const std::string &source, const std::string &where, const std::string &label) {
  return InputError(
      fmt::format("{}: {} has one group, '{}'; a screen compares two groups or more (--one-sample "
                  "tests one)",
                  source, where, Excerpt(label)));
}

// Whether a row's (or sample's) label field is missing, and so names no
// group, block or pair: refused naming the line, unless missing values are
// kept (the caller then leaves the row out).
bool MissingLabel(const std::string &field, const std::string &column, const char *what, const std::string &source,
                  std::size_t line, MissingValues missing) {
  // An empty field counts as missing here, so a true result also covers rows where the label was
  // simply left blank.
  if (!IsMissing(field, true)) return false;
  if (missing == MissingValues::kRefuse)
    throw InputError(fmt::format("{}: {}{}", Where(source, line),
                                 column.empty() ? std::string() : fmt::format("column '{}': ", Excerpt(column)),
                                 MissingLabelMessage(field, what)));
  return true;
}

// Long format: a group column and a value column (and a pair column).
class LongCollector {
 public:
  // source and layout are held by reference and must outlive the collector, as the arguments of
  // ParseLongCsv do. Groups asked for are numbered before any row is read.
  LongCollector(const std::string &source, const LongLayout &layout, MissingValues missing)
      : source_(source), layout_(layout), missing_(missing), labels_(layout.groups, source) {}

  void Record(Fields &fields, std::size_t line);
  // To be called once, after the last record: it moves the collected values out in the plain case
  // and leaves the collector emptied.
  std::vector<LongGroup> Finish();
  int64_t unlabelled_ = 0;  // rows dropped for a missing group label

 private:
  const std::string &source_;
  const LongLayout &layout_;
  MissingValues missing_;
  // Indexed by group number, as values_, blocks_ and lines_ are; Record brings the four to the
  // same length whenever a new group appears.
  std::vector<int64_t> labelDropped_;  // a group's rows dropped for a missing block or pair label
  std::vector<std::string> header_;
  // pairIndex_ and blockIndex_ stay 0 when no such column is named, which is a valid column too,
  // so each use is guarded by a test that the layout names one.
  std::size_t groupIndex_ = 0, valueIndex_ = 0, pairIndex_ = 0, blockIndex_ = 0;
  bool haveHeader_ = false;
  GroupLabels labels_;
  std::vector<std::vector<double>> values_;      // a group's values, in the order of labels_
  std::vector<std::vector<int32_t>> blocks_;     // and their blocks
  std::vector<std::vector<std::size_t>> lines_;  // and their lines (complete blocks)
  std::map<std::string, int32_t> blockNumbers_;
  std::vector<std::string> blockLabels_;  // by number
  std::vector<std::size_t> blockLines_;   // the line each block was first met on
  std::vector<LongGroup> CompleteBlocks();
  Pairs pairs_;
};

void LongCollector::Record(Fields &fields, std::size_t line) {
  if (!haveHeader_) {
    // The first record is the header whatever it holds. The columns are looked up once here and
    // reached by index in every later row.
    header_ = HeaderNames(fields, source_, line);
    haveHeader_ = true;
    groupIndex_ = ColumnOf(header_, layout_.groupColumn, "--group", source_, line);
    valueIndex_ = ColumnOf(header_, layout_.valueColumn, "--value", source_, line);
    if (!layout_.pairColumn.empty()) pairIndex_ = ColumnOf(header_, layout_.pairColumn, "--pair", source_, line);
    if (!layout_.blockColumn.empty()) blockIndex_ = ColumnOf(header_, layout_.blockColumn, "--block", source_, line);
    return;
  }
  if (fields.size() != header_.size()) throw Ragged(source_, line, fields.size(), header_.size());
  // The group label is examined before the value, so under a policy that keeps missing values an
  // unlabelled row is counted and left without its number ever being read.
  if (MissingLabel(fields[groupIndex_], layout_.groupColumn, "group", source_, line, missing_)) {
    ++unlabelled_;
    return;
  }
  const int g = labels_.Of(std::string(TrimBlanks(fields[groupIndex_])));
  // A row of a group not asked for leaves before its value is parsed, so text or a missing value
  // in it cannot stop the run.
  if (g < 0) return;
  if (!layout_.pairColumn.empty() && g >= 2) throw ThirdGroup(source_, line, labels_.Labels(), g);
  const std::string &field = fields[valueIndex_];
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
  // Of may just have added a group, so the per-group vectors are extended to match the labels
  // before g is used as an index into them.
  if (values_.size() < labels_.Labels().size()) values_.resize(labels_.Labels().size());
  if (blocks_.size() < labels_.Labels().size()) blocks_.resize(labels_.Labels().size());
  if (lines_.size() < labels_.Labels().size()) lines_.resize(labels_.Labels().size());
  if (labelDropped_.size() < labels_.Labels().size()) labelDropped_.resize(labels_.Labels().size());
  // A row whose block or pair label is missing is counted against its group and dropped, value and
  // all. This comes after the value was checked, so a field that is no number is refused even on
  // such a row.
  if ((!layout_.blockColumn.empty() &&
       MissingLabel(fields[blockIndex_], layout_.blockColumn, "block", source_, line, missing_)) ||
      (!layout_.pairColumn.empty() &&
       MissingLabel(fields[pairIndex_], layout_.pairColumn, "pair", source_, line, missing_))) {
    ++labelDropped_[static_cast<std::size_t>(g)];
    return;
  }
  if (!layout_.blockColumn.empty()) {
    const std::string block(TrimBlanks(fields[blockIndex_]));
    // The number is taken before the insertion, so a new block gets the count of those already
    // known: the first is 0, the next 1. A block met before keeps its old number, and this one
    // goes unused.
    const auto number = static_cast<int32_t>(blockNumbers_.size());
    const auto [entry, fresh] = blockNumbers_.try_emplace(block, number);
    if (fresh) blockLabels_.push_back(block), blockLines_.push_back(line);
    blocks_[static_cast<std::size_t>(g)].push_back(entry->second);
    lines_[static_cast<std::size_t>(g)].push_back(line);
  }
  auto &values = values_[static_cast<std::size_t>(g)];
  // Must come before the push_back below: values.size() is then the position this row's value is
  // about to take, which is what Finish uses to find it again.
  if (!layout_.pairColumn.empty())
    pairs_.Add(std::string(TrimBlanks(fields[pairIndex_])), g, static_cast<int64_t>(values.size()), line,
               labels_.Labels(), source_);
  values.push_back(value);
}

std::vector<LongGroup> LongCollector::Finish() {
  if (!haveHeader_) throw InputError(fmt::format("{}: empty file (a header row is needed)", source_));
  // Besides giving the message, this makes the indexing below valid: a group with a member has
  // passed through Record, which sized the per-group vectors to include it.
  labels_.CheckFilled(source_, "rows", fmt::format("column '{}'", layout_.groupColumn));
  const auto &labels = labels_.Labels();
  std::vector<LongGroup> result;
  // Complete blocks are rebuilt in block order. Without pairs the values go out as read, each with
  // its block number, or with an empty block list when no block column is named.
  if (layout_.completeBlocks && !layout_.blockColumn.empty()) {
    result = CompleteBlocks();
  } else if (layout_.pairColumn.empty()) {
    for (std::size_t g = 0; g < labels.size(); ++g)
      result.push_back({labels[g], std::move(values_[g]), std::move(blocks_[g])});
  } else {
    if (labels.size() != 2) throw NotTwoGroups(source_, labels, layout_.groupColumn);
    result = {{labels[0], {}, {}}, {labels[1], {}, {}}};
    // Rearranges both groups so that position i holds the two values of the same pair, in the
    // order the pair labels were first met, wherever their rows stood in the file.
    for (const auto &pair : pairs_.Matched(labels, source_))
      for (std::size_t side = 0; side < 2; ++side)
        result[side].values.push_back(values_[side][static_cast<std::size_t>(pair[side])]);
  }
  if (!layout_.first.empty()) {
    // The labels are read from result, since that is the vector about to be rotated.
    const std::vector<std::string> order = [&] {
      std::vector<std::string> out;
      for (const auto &g : result) out.push_back(g.label);
      return out;
    }();
    const auto lead = result.begin() + static_cast<std::ptrdiff_t>(LeadIndex(order, layout_.first, source_));
    // Moves one group to the front and keeps the order of the others: with c leading, a, b, c, d
    // becomes c, a, b, d.
    std::rotate(result.begin(), lead, lead + 1);
  }
  for (auto &group : result) {
    // result may have been reordered while labels and labelDropped_ still use the original
    // numbers, so each count is found by its label and not by position.
    const auto at = std::find(labels.begin(), labels.end(), group.label) - labels.begin();
    if (static_cast<std::size_t>(at) < labelDropped_.size())
      group.labelDropped = labelDropped_[static_cast<std::size_t>(at)];
  }
  return result;
}

// Each group's values by block, one row of every group in every block.
std::vector<LongGroup> LongCollector::CompleteBlocks() {
  const auto &labels = labels_.Labels();
  const std::size_t blocks = blockLabels_.size();
  std::vector<LongGroup> result;
  for (std::size_t g = 0; g < labels.size(); ++g) {
    // Holds positions in values_[g], not line numbers; -1 marks a block in which this group has
    // had no row so far.
    std::vector<int64_t> row(blocks, -1);  // the group's row in each block
    for (std::size_t i = 0; i < blocks_[g].size(); ++i) {
      auto &at = row[static_cast<std::size_t>(blocks_[g][i])];
      if (at >= 0)
        throw InputError(
            fmt::format("{}: block '{}' has a second row of group '{}' (the first is on line {}); "
                        "complete blocks hold one value of each group",
                        Where(source_, lines_[g][i]), Excerpt(blockLabels_[blocks_[g][i]]), Excerpt(labels[g]),
                        lines_[g][static_cast<std::size_t>(at)]));
      // i serves for values_[g] as well, because Record appends to blocks_, lines_ and values_
      // together for each row it keeps.
      at = static_cast<int64_t>(i);
    }
    LongGroup group{labels[g], {}, {}};
    // Going by block number puts every group in the same order, so value b of each group belongs
    // to block b. A group read as block 1: 5, block 0: 7 comes out as 7, 5 with blocks 0, 1.
    for (std::size_t b = 0; b < blocks; ++b) {
      if (row[b] < 0)
        throw InputError(
            fmt::format("{}: block '{}' has no row of group '{}'; complete blocks hold one value of "
                        "each group",
                        Where(source_, blockLines_[b]), Excerpt(blockLabels_[b]), Excerpt(labels[g])));
      group.values.push_back(values_[g][static_cast<std::size_t>(row[b])]);
      group.blocks.push_back(static_cast<int32_t>(b));
    }
    result.push_back(std::move(group));
  }
  return result;
}

// What a column read as numbers held: where it first had a missing value
// and where a field that is not a number, with why.
struct NumberColumn {
  // Lines count from 1, so 0 stands for never. Only the first missing and the first bad field are
  // kept, as errors are raised later and name one line.
  std::size_t missingLine = 0, badLine = 0;
  std::string missingField, why;
  int64_t numbers = 0;
  bool counting = true;  // so far row r (from 1) holds r: a row number or ID, not a measurement
};

// Wide format: a row a subject, a column a variable.
class WideCollector {
 public:
  // source and layout are held by reference and must outlive the collector; ParseWide keeps both
  // for the whole read.
  WideCollector(const std::string &source, const WideLayout &layout, MissingValues missing)
      : source_(source), layout_(layout), missing_(missing), labels_(layout.groups, source) {}

  void Record(Fields &fields, std::size_t line);
  ScreenInput Finish();

 private:
  struct Row {
    std::size_t line;
    int group;
    // Left empty when the layout names no pair column.
    std::string pair;
  };
  void Header(Fields &fields, std::size_t line);
  // The value columns (indexes into candidates_), those left out described
  // in leftOut, or named in identifiers when they count the rows.
  std::vector<std::size_t> Chosen(std::vector<std::string> &leftOut, std::vector<std::string> &identifiers) const;
  // 1, 2, ..., n down a column of five rows or more numbers the rows
  // (runners, subjects) rather than measuring anything; a few rows' 1, 2, 3
  // may well be data.
  static constexpr int64_t kCountingRows = 5;

  const std::string &source_;
  const WideLayout &layout_;
  MissingValues missing_;
  std::vector<std::string> header_;
  std::size_t headerLine_ = 0;
  bool haveHeader_ = false, oneSample_ = false, paired_ = false;
  std::size_t groupIndex_ = 0, pairIndex_ = 0;
  GroupLabels labels_;
  std::vector<std::size_t> candidates_;  // columns read as numbers
  std::vector<NumberColumn> columns_;    // one a candidate
  // Filled row by row, so candidate c of kept row r stands at r * candidates_.size() + c; Finish
  // turns this into one run of values a variable.
  std::vector<double> cells_;            // rows x candidates
  std::vector<Row> rows_;
  // Rows dropped for a missing group or pair label.
  int64_t unlabelled_ = 0;
  int64_t dataRows_ = 0;  // rows below the header, whatever became of them
};

void WideCollector::Header(Fields &fields, std::size_t line) {
  header_ = HeaderNames(fields, source_, line);
  headerLine_ = line;
  haveHeader_ = true;
  oneSample_ = layout_.groupColumn.empty();
  paired_ = !layout_.pairColumn.empty();
  // Marks the columns that hold labels, so that they are never offered as variables even when
  // their labels are numbers.
  std::vector<char> other(header_.size(), 0);  // the group and pair columns
  if (!oneSample_) other[groupIndex_ = ColumnOf(header_, layout_.groupColumn, "--group", source_, line)] = 1;
  if (paired_) other[pairIndex_ = ColumnOf(header_, layout_.pairColumn, "--pair", source_, line)] = 1;
  if (!layout_.valuesFrom.empty()) {
    // Takes the named column and those to its right, passing over a group or pair column among
    // them. This choice goes before a list of value columns.
    for (std::size_t c = ColumnOf(header_, layout_.valuesFrom, "--values-from", source_, line); c < header_.size(); ++c)
      if (!other[c]) candidates_.push_back(c);
  } else if (layout_.valueColumns.empty()) {
    for (std::size_t c = 0; c < header_.size(); ++c)
      if (!other[c]) candidates_.push_back(c);
  } else {
    for (const auto &name : layout_.valueColumns) {
      const std::size_t c = ColumnOf(header_, name, "--values", source_, line);
      // When columns are named one by one, naming a label column is taken as a mistake and
      // refused, where the two other ways of choosing pass over it silently.
      if (other[c])
        throw InputError(fmt::format("{}: column '{}' is the {} column, not a value column", Where(source_, line),
                                     Excerpt(name), !oneSample_ && c == groupIndex_ ? "--group" : "--pair"));
      candidates_.push_back(c);
    }
  }
  // From here on columns_[c] describes the table's column candidates_[c]; both are indexed by
  // candidate, not by position in the file.
  columns_.resize(candidates_.size());
}

void WideCollector::Record(Fields &fields, std::size_t line) {
  if (!haveHeader_) return Header(fields, line);
  if (fields.size() != header_.size()) throw Ragged(source_, line, fields.size(), header_.size());
  // Counted before any row is dropped, because the test for row numbers compares a value with its
  // position in the file: with row 3 left out, a 4 in row 4 still matches.
  ++dataRows_;
  if ((!oneSample_ && MissingLabel(fields[groupIndex_], layout_.groupColumn, "group", source_, line, missing_)) ||
      (paired_ && MissingLabel(fields[pairIndex_], layout_.pairColumn, "pair", source_, line, missing_))) {
    ++unlabelled_;
    return;
  }
  const int g = oneSample_ ? 0 : labels_.Of(std::string(TrimBlanks(fields[groupIndex_])));
  if (g < 0) return;
  if (paired_ && g >= 2) throw ThirdGroup(source_, line, labels_.Labels(), g);
  // From this point the row is kept, and the loop below has to add one cell for each candidate
  // column.
  rows_.push_back({line, g, paired_ ? std::string(TrimBlanks(fields[pairIndex_])) : std::string()});
  std::string why;
  for (std::size_t c = 0; c < candidates_.size(); ++c) {
    const std::string &field = fields[candidates_[c]];
    NumberColumn &column = columns_[c];
    double value = std::numeric_limits<double>::quiet_NaN();
    // Neither a missing value nor bad text is thrown here: whether it matters depends on whether
    // the column is tested at all, which Chosen decides once the whole table has been seen.
    if (IsMissing(field, true)) {
      if (column.missingLine == 0) column.missingLine = line, column.missingField = field;
      column.counting = false;
    } else if (const auto parsed = ParseNumber(field, &why)) {
      value = *parsed;
      ++column.numbers;
      // Once false it stays false: a single value that differs from its row's position shows that
      // the column does not number the rows.
      column.counting = column.counting && value == static_cast<double>(dataRows_);
    } else if (column.badLine == 0) {
      // why is shared by all columns and overwritten by the next failure, so the column takes its
      // own copy.
      column.badLine = line, column.why = why;
    }
    // Text that is no number is stored as NaN to keep the grid rectangular; a column with such a
    // cell is refused or left out by Chosen and never reaches the result.
    cells_.push_back(value);
  }
}

std::vector<std::size_t> WideCollector::Chosen(std::vector<std::string> &leftOut,
                                               std::vector<std::string> &identifiers) const {
  std::vector<std::size_t> chosen;
  for (std::size_t c = 0; c < candidates_.size(); ++c) {
    const NumberColumn &column = columns_[c];
    const std::string &name = header_[candidates_[c]];
    // Columns the user chose are held to that choice: text in one is an error, and one that counts
    // the rows is still tested. The branches below apply only when every column was offered.
    if (!layout_.valueColumns.empty() || !layout_.valuesFrom.empty()) {  // chosen: each must be numeric
      if (column.badLine != 0)
        throw InputError(fmt::format("{}: column '{}': {}", Where(source_, column.badLine), Excerpt(name), column.why));
    } else if (column.badLine != 0 || column.numbers == 0) {
      // A column without a name is described by its position, counted from 1 as in a spreadsheet.
      const std::string label = name.empty() ? fmt::format("column {}", candidates_[c] + 1) : "'" + Excerpt(name) + "'";
      leftOut.push_back(column.badLine != 0 ? fmt::format("{} (line {}: {})", label, column.badLine, column.why)
                                            : fmt::format("{} (no numbers)", label));
      continue;
    } else if (name.empty()) {
      throw InputError(fmt::format("{}: column {} has no name; name it, or choose the value columns with --values",
                                   Where(source_, headerLine_), candidates_[c] + 1));
    } else if (column.counting && dataRows_ >= kCountingRows) {
      // A column holding 1 to 20 down twenty rows ends up here and is reported instead of tested;
      // naming it among the value columns overrides this.
      identifiers.push_back(name);
      continue;
    }
    // Reached only by a column that will be tested, so a missing value in one that is left out
    // does no harm.
    if (column.missingLine != 0 && missing_ == MissingValues::kRefuse)
      throw InputError(fmt::format("{}: column '{}': {}", Where(source_, column.missingLine), Excerpt(name),
                                   MissingMessage(column.missingField)));
    chosen.push_back(c);
  }
  if (chosen.empty()) {
    std::vector<std::string> why;
    // Says why nothing is left. The first part is skipped only when columns that number the rows
    // explain it alone; with no candidates at all it reads 'none'.
    if (!leftOut.empty() || identifiers.empty())
      why.push_back(fmt::format("left out as not numeric: {}", leftOut.empty() ? "none" : Joined(leftOut)));
    if (!identifiers.empty())
      why.push_back(fmt::format("left out as numbering the rows: {}, which --values tests", Some(identifiers)));
    throw InputError(fmt::format("{}: no numeric column to test ({})", source_, Joined(why)));
  }
  return chosen;
}

ScreenInput WideCollector::Finish() {
  if (!haveHeader_) throw InputError(fmt::format("{}: empty file (a header row is needed)", source_));
  // When groups were asked for, an empty table goes on to CheckFilled instead, whose message names
  // the group that has no rows.
  if (rows_.empty() && (oneSample_ || layout_.groups.empty()))
    throw InputError(fmt::format("{}: no rows below the header", source_));
  ScreenInput table;
  if (!oneSample_) {
    labels_.CheckFilled(source_, "rows", fmt::format("column '{}'", layout_.groupColumn));
    table.groups = labels_.Labels();
    if (paired_ && table.groups.size() != 2) throw NotTwoGroups(source_, table.groups, layout_.groupColumn);
    if (table.groups.size() == 1)
      throw OneGroup(source_, fmt::format("column '{}'", layout_.groupColumn), table.groups[0]);
    // Paired rows are spared this check because matching the pairs below makes its own demand: one
    // row in each group for each label.
    if (!paired_) labels_.CheckNoSingle(source_, "row", fmt::format("column '{}'", layout_.groupColumn));
  }
  const std::vector<std::size_t> chosen = Chosen(table.leftOut, table.identifiers);
  // Subjects: the rows in order, or the pairs' x and y rows pair by pair.
  std::vector<std::size_t> rowOf;
  if (paired_) {
    // Pairs numbers rows within their group, so each group's list leads from that number back to
    // the index in rows_.
    std::vector<std::vector<std::size_t>> byGroup(2);
    Pairs pairs;
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      auto &members = byGroup[static_cast<std::size_t>(rows_[r].group)];
      pairs.Add(rows_[r].pair, rows_[r].group, static_cast<int64_t>(members.size()), rows_[r].line, table.groups,
                source_);
      members.push_back(r);
    }
    for (const auto &pair : pairs.Matched(table.groups, source_))
      for (std::size_t side = 0; side < 2; ++side) {
        // The two rows of a pair go in side by side, so pair i takes places 2i and 2i + 1, with
        // groupOf running 0, 1, 0, 1.
        rowOf.push_back(byGroup[side][static_cast<std::size_t>(pair[side])]);
        table.groupOf.push_back(static_cast<int32_t>(side));
      }
  } else {
    for (std::size_t r = 0; r < rows_.size(); ++r) rowOf.push_back(r);
    if (!oneSample_)
      for (const auto &row : rows_) table.groupOf.push_back(row.group);
  }
  if (!layout_.first.empty() && !oneSample_) {
    const std::size_t lead = LeadIndex(table.groups, layout_.first, source_);
    std::rotate(table.groups.begin(), table.groups.begin() + static_cast<std::ptrdiff_t>(lead),
                table.groups.begin() + static_cast<std::ptrdiff_t>(lead) + 1);
    // Renumbers to follow the rotated labels: the leading group becomes 0, those before it move up
    // by one and those after it stay. With lead 2 of four groups, 0, 1, 2, 3 become 1, 2, 0, 3.
    for (auto &g : table.groupOf) g = g == static_cast<int32_t>(lead) ? 0 : g < static_cast<int32_t>(lead) ? g + 1 : g;
    // Paired: x and y swapped, so each pair's x comes first again.
    if (paired_ && lead == 1)
      for (std::size_t i = 0; i + 1 < rowOf.size(); i += 2)
        std::swap(rowOf[i], rowOf[i + 1]), std::swap(table.groupOf[i], table.groupOf[i + 1]);
  }
  // Counts rows, so a paired table has two for every pair.
  table.subjects = static_cast<int64_t>(rowOf.size());
  table.unlabelled = unlabelled_;
  // The values are laid out variable by variable, subjects side by side within each, whereas
  // cells_ runs row by row; the loop below transposes and applies the choice of columns and the
  // order of rows in one pass.
  table.values.resize(chosen.size() * rowOf.size());
  const std::size_t width = candidates_.size();
  for (std::size_t v = 0; v < chosen.size(); ++v) {
    table.variables.push_back(header_[candidates_[chosen[v]]]);
    for (std::size_t i = 0; i < rowOf.size(); ++i)
      table.values[v * rowOf.size() + i] = cells_[rowOf[i] * width + chosen[v]];
  }
  return table;
}

// A matrix: names in the first column and in the header row, numbers elsewhere.
class MatrixCollector {
 public:
  MatrixCollector(const std::string &source, bool transposed, MissingValues missing)
      : source_(source), transposed_(transposed), missing_(missing) {}

  void Record(Fields &fields, std::size_t line);
  void Finish() const {
    // No names at all means not even a header was read, since Record refuses a header that leaves
    // columns_ empty.
    if (columns_.empty() && rows_.empty())
      throw InputError(fmt::format("{}: empty file (a header row is needed)", source_));
    if (rows_.empty()) throw InputError(fmt::format("{}: no rows below the header", source_));
  }

  std::vector<std::string> columns_, rows_;  // the header's names (the first left out) and the first column's
  std::vector<double> cells_;                // rows x columns

 private:
  const std::string &source_;
  bool transposed_;
  MissingValues missing_;
  bool haveHeader_ = false;
  // The line each row name was first met on, kept so that a repeated name can be reported with
  // both places.
  std::unordered_map<std::string, std::size_t> rowLine_;
};

void MatrixCollector::Record(Fields &fields, std::size_t line) {
  // Only the wording depends on the orientation: cells are stored as they stand in the file, and
  // ParseMatrix swaps the roles of rows and columns when it copies them.
  const char *rowNoun = transposed_ ? "sample" : "variable", *columnNoun = transposed_ ? "variable" : "sample";
  if (!haveHeader_) {
    haveHeader_ = true;
    columns_ = HeaderNames(fields, source_, line, 1);
    // Drops the corner cell, so columns_[c] names the cell in field c + 1 of the rows below; the
    // column numbers in messages add 2, as they also count from 1.
    columns_.erase(columns_.begin());
    if (columns_.empty())
      throw InputError(
          fmt::format("{}: one column; a matrix has a column of names and one a {}", Where(source_, line), columnNoun));
    for (std::size_t c = 0; c < columns_.size(); ++c)
      if (columns_[c].empty())
        throw InputError(fmt::format("{}: column {} has no name (the header row names each {})", Where(source_, line),
                                     c + 2, columnNoun));
    return;
  }
  if (fields.size() != columns_.size() + 1) throw Ragged(source_, line, fields.size(), columns_.size() + 1);
  std::string name(TrimBlanks(fields[0]));
  if (name.empty()) throw InputError(fmt::format("{}: no {} name in the first column", Where(source_, line), rowNoun));
  const auto [seen, fresh] = rowLine_.try_emplace(name, line);
  if (!fresh)
    throw InputError(fmt::format("{}: {} '{}' appears twice (first on line {})", Where(source_, line), rowNoun,
                                 Excerpt(name), seen->second));
  std::string why;
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    const std::string &field = fields[c + 1];
    // Built as a function so that the text is formatted only for a cell that fails, not for every
    // cell of a large matrix.
    const auto where = [&] {
      return fmt::format("{}: {} '{}', {} '{}'", Where(source_, line), rowNoun, Excerpt(name), columnNoun,
                         Excerpt(columns_[c]));
    };
    if (IsMissing(field, true)) {
      if (missing_ == MissingValues::kRefuse) throw InputError(fmt::format("{}: {}", where(), MissingMessage(field)));
      cells_.push_back(std::numeric_limits<double>::quiet_NaN());
    } else if (const auto parsed = ParseNumber(field, &why)) {
      cells_.push_back(*parsed);
    } else {
      throw InputError(fmt::format("{}: {}", where(), why));
    }
  }
  // The name is moved away only after the loop, because where() still reads it for messages about
  // this row.
  rows_.push_back(std::move(name));
}

// Each sample's label, in the order of samples: one label a line in that
// order; or rows naming a sample and its label, matched by name. With
// labelColumn, a sheet whose header names its columns: the label column so
// named, the samples in whichever other column names them (batch and other
// columns are passed over). Without, two columns in either order, sample
// and label or label and sample, after an optional header naming no sample.
std::vector<std::string> SampleLabels(std::string_view text, const std::string &source,
                                      const std::vector<std::string> &samples, const std::string &matrixSource,
                                      MissingValues missing, const std::string &labelColumn) {
  // The keys are views of the strings in samples, which stays unchanged and alive throughout;
  // lookups by trimmed field then need no copy.
  std::unordered_map<std::string_view, std::size_t> sampleAt;
  sampleAt.reserve(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) sampleAt.emplace(samples[i], i);
  const auto isSample = [&](const std::string &field) { return sampleAt.contains(TrimBlanks(field)); };
  struct Record {
    Fields fields;
    std::size_t line;
  };
  std::vector<Record> records;
  // The records are all gathered before any is interpreted: which column holds the samples, and
  // whether the first row is a header, can be told only from the whole file.
  ReadRecords(text, source, [&](Fields &fields, std::size_t line) {
    if (!records.empty() && fields.size() != records.front().fields.size())
      throw InputError(fmt::format("{}: {} fields where the first row has {}", Where(source, line), fields.size(),
                                   records.front().fields.size()));
    records.push_back({std::move(fields), line});
  });
  if (records.empty()) throw InputError(fmt::format("{}: empty file (a label for each sample is needed)", source));
  const std::size_t width = records.front().fields.size();
  std::size_t labelAt = width - 1, sampleAt0 = 0, first = 0;  // first: the first row below a header
  bool byName = width > 1;
  if (!labelColumn.empty()) {
    const auto header = HeaderNames(records.front().fields, source, records.front().line);
    labelAt = ColumnOf(header, labelColumn, "--label-column", source, records.front().line);
    first = 1;
    byName = width > 1;
  } else if (width > 2) {
    throw InputError(
        fmt::format("{}: {} fields; a labels file has one (the label) or two (sample, label) columns, or "
                    "a header naming them: --label-column COL names the label column",
                    Where(source, records.front().line), width));
  }
  if (byName) {
    // The sample column: the one (not the label column) naming the most samples.
    std::vector<int64_t> named(width, 0);
    // Each candidate column scores one for every row whose field is a sample's name. A named label
    // column is not scored, so labels that happen to equal sample names cannot win.
    for (std::size_t r = first; r < records.size(); ++r)
      for (std::size_t c = 0; c < width; ++c)
        named[c] += (c != labelAt || labelColumn.empty()) && isSample(records[r].fields[c]);
    if (labelColumn.empty()) {
      // On a tie the first column is taken as the samples. For rows such as 'treated,s1' the
      // second column scores higher and the labels are read from the first.
      labelAt = named[1] > named[0] ? 0 : 1;  // label,sample when the first column holds the samples' names
      // Puts the label column below any real score, so that the search for the highest one cannot
      // pick it.
      named[labelAt] = -1;
    }
    sampleAt0 = static_cast<std::size_t>(std::max_element(named.begin(), named.end()) - named.begin());
    if (sampleAt0 == labelAt || named[sampleAt0] <= 0)
      throw InputError(fmt::format("{}: no column names the samples of {} (such as '{}')", source, matrixSource,
                                   samples.empty() ? std::string() : Excerpt(samples.front())));
    // Without a named label column a header is recognised only by its sample field naming no
    // sample. With one, first was already set to 1.
    if (labelColumn.empty() && !isSample(records.front().fields[sampleAt0])) first = 1;  // a header row
  }
  // Matched by name, the labels go into slots in the order of samples; matched by position, they
  // are appended and their number is checked after the loop.
  std::vector<std::string> labels(byName ? samples.size() : 0);
  std::vector<std::size_t> labelLine(samples.size(), 0);
  for (std::size_t r = first; r < records.size(); ++r) {
    const auto &[fields, line] = records[r];
    std::string label(TrimBlanks(fields[labelAt]));
    // A missing label stays empty: the sample is in no group.
    if (MissingLabel(label, labelColumn, "sample", source, line, missing)) label.clear();
    // In a file of one column there is no name to look up, so the order of the lines alone ties a
    // label to its sample.
    if (!byName) {
      labels.push_back(std::move(label));
      continue;
    }
    const std::string name(TrimBlanks(fields[sampleAt0]));
    const auto found = sampleAt.find(name);
    if (found == sampleAt.end())
      throw InputError(fmt::format("{}: no sample '{}' in {}", Where(source, line), Excerpt(name), matrixSource));
    const std::size_t i = found->second;
    if (labelLine[i] != 0)
      throw InputError(fmt::format("{}: sample '{}' is labelled twice (first on line {})", Where(source, line),
                                   Excerpt(name), labelLine[i]));
    // Set even when the label was missing and cleared, which tells a sample listed without a label
    // from one the file never mentions; only the latter is refused below.
    labelLine[i] = line;
    labels[i] = std::move(label);
  }
  // The hint about a header is added only when there is exactly one label too many and the first
  // row was read as a label, the pattern a header line leaves.
  if (!byName && labels.size() != samples.size())
    throw InputError(fmt::format("{}: {} labels for the {} samples of {} (one label a line, in their order{})", source,
                                 labels.size(), samples.size(), matrixSource,
                                 labels.size() == samples.size() + 1 && first == 0
                                     ? "; a one-column labels file has no header, unless --label-column names it"
                                     : ""));
  // A sample with no line at all is an error even when missing values are kept: leaving a sample
  // out has to be stated by a missing label.
  if (byName) {
    std::vector<std::string> unlabelled;
    for (std::size_t i = 0; i < samples.size(); ++i)
      if (labelLine[i] == 0) unlabelled.push_back(samples[i]);
    if (!unlabelled.empty())
      throw InputError(fmt::format("{}: no label for {} of the samples of {}: {}", source, unlabelled.size(),
                                   matrixSource, Some(unlabelled)));
  }
  return labels;
}

}  // namespace

std::vector<LongGroup> ParseLongCsv(std::string_view text, const std::string &source, const LongLayout &layout,
                                    MissingValues missing, int64_t *unlabelled) {
  LongCollector collector(source, layout, missing);
  ReadRecords(text, source, [&](Fields &fields, std::size_t line) { collector.Record(fields, line); });
  std::vector<LongGroup> groups = collector.Finish();
  // unlabelled may be null. Rows dropped for a missing block or pair label are not in this count;
  // each group carries its own in labelDropped.
  if (unlabelled != nullptr) *unlabelled = collector.unlabelled_;
  return groups;
}

ScreenInput ParseWide(std::string_view text, const std::string &source, const WideLayout &layout,
                      MissingValues missing) {
  // The collector refers to source and layout, and both stay alive until Finish has returned the
  // finished table.
  WideCollector collector(source, layout, missing);
  ReadRecords(text, source, [&](Fields &fields, std::size_t line) { collector.Record(fields, line); });
  return collector.Finish();
}

ScreenInput ParseMatrix(std::string_view matrix, const std::string &matrixSource, std::string_view labels,
                        const std::string &labelsSource, const MatrixLayout &layout, MissingValues missing) {
  MatrixCollector m(matrixSource, layout.transposed, missing);
  ReadRecords(matrix, matrixSource, [&](Fields &fields, std::size_t line) { m.Record(fields, line); });
  m.Finish();
  // In a transposed matrix the rows are the samples and the columns the variables. Nothing in m is
  // copied here, so m has to stay unchanged until the values are read.
  const std::vector<std::string> &samples = layout.transposed ? m.rows_ : m.columns_;
  const std::vector<std::string> sampleLabels = SampleLabels(labels, labelsSource, samples, matrixSource, missing,
                                                             layout.labelColumn);
  GroupLabels groups(layout.groups, labelsSource);
  ScreenInput table;
  // kept and groupOf grow together: subject i of the result is sample kept[i], in group
  // groupOf[i].
  std::vector<std::size_t> kept;  // the samples in a group asked for, in order
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // An empty label is SampleLabels' mark for a missing one. Such samples are counted, while
    // those of a group not asked for are passed over without a count.
    if (sampleLabels[i].empty()) {
      ++table.unlabelled;
      continue;
    }
    const int g = groups.Of(sampleLabels[i]);
    if (g < 0) continue;
    kept.push_back(i);
    table.groupOf.push_back(g);
  }
  groups.CheckFilled(labelsSource, "samples", "the labels file");
  table.groups = groups.Labels();
  // Happens only when no groups were asked for and every label was missing; otherwise CheckFilled
  // has already thrown or there is at least one label.
  if (table.groups.empty())
    throw InputError(fmt::format("{}: no sample of {} has a label ({} left out as missing)", labelsSource,
                                 matrixSource, table.unlabelled));
  if (table.groups.size() == 1) throw OneGroup(labelsSource, "the labels file", table.groups[0]);
  groups.CheckNoSingle(labelsSource, "sample", "the labels file");
  if (!layout.first.empty()) {
    const std::size_t lead = LeadIndex(table.groups, layout.first, labelsSource);
    std::rotate(table.groups.begin(), table.groups.begin() + static_cast<std::ptrdiff_t>(lead),
                table.groups.begin() + static_cast<std::ptrdiff_t>(lead) + 1);
    // Gives the samples the numbers of the rotated labels: with lead 1 of three groups, old 1
    // becomes 0, old 0 becomes 1, and 2 stays.
    for (auto &g : table.groupOf) g = g == static_cast<int32_t>(lead) ? 0 : g < static_cast<int32_t>(lead) ? g + 1 : g;
  }
  table.variables = layout.transposed ? m.columns_ : m.rows_;
  table.subjects = static_cast<int64_t>(kept.size());
  table.values.resize(table.variables.size() * kept.size());
  const std::size_t width = m.columns_.size();
  // Writes each variable's values side by side in either orientation. With three columns in the
  // file, variable 1 of sample 2 is read from cell 1 * 3 + 2 = 5 as given, or from 2 * 3 + 1 = 7
  // when transposed.
  for (std::size_t v = 0; v < table.variables.size(); ++v)
    for (std::size_t i = 0; i < kept.size(); ++i)
      table.values[v * kept.size() + i] = layout.transposed ? m.cells_[kept[i] * width + v]
                                                            : m.cells_[v * width + kept[i]];
  return table;
}

namespace {

// Collects the named columns of a table as its records end.
class ColumnCollector {
 public:
  // Holds source and columns by reference for as long as records arrive, and starts with one empty
  // vector for each column asked for.
  ColumnCollector(const std::string &source, const std::vector<std::string> &columns, MissingValues missing)
      : values(columns.size()), source_(source), columns_(columns), missing_(missing) {}

  std::vector<std::vector<double>> values;
  bool haveHeader = false;

  void Record(Fields &fields, std::size_t line) {
    if (!haveHeader) {
      haveHeader = true;
      // The record's fields are taken over untrimmed, so blanks are removed at each comparison and
      // the error can quote the header as it was written.
      header_ = std::move(fields);
      for (const auto &name : columns_) {
        const auto at = std::find_if(header_.begin(), header_.end(),
                                     [&](const std::string &h) { return TrimBlanks(h) == name; });
        if (at == header_.end()) {
          std::string known;
          for (const auto &h : header_) known += (known.empty() ? "" : ", ") + fmt::format("'{}'", Excerpt(h));
          throw InputError(
              fmt::format("{}: no column '{}' (the header has {})", Where(source_, 1), Excerpt(name), known));
        }
        // One entry for each requested column, in the order requested, which need not be the order
        // of the file.
        index_.push_back(static_cast<std::size_t>(at - header_.begin()));
      }
      return;
    }
    if (fields.size() != header_.size()) throw Ragged(source_, line, fields.size(), header_.size());
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      const std::string &field = fields[index_[c]];
      double value = std::numeric_limits<double>::quiet_NaN();
      if (IsMissing(field, true)) {
        if (missing_ == MissingValues::kRefuse)
          throw InputError(
              fmt::format("{}: column '{}': {}", Where(source_, line), Excerpt(columns_[c]), MissingMessage(field)));
      } else {
        std::string why;
        const auto parsed = ParseNumber(field, &why);
        if (!parsed)
          throw InputError(fmt::format("{}: column '{}': {}", Where(source_, line), Excerpt(columns_[c]), why));
        value = *parsed;
      }
      // Every row adds one entry to each column, NaN when missing, so the columns stay aligned row
      // by row.
      values[c].push_back(value);
    }
  }

 private:
  const std::string &source_;
  const std::vector<std::string> &columns_;
  MissingValues missing_;
  std::vector<std::string> header_;
  std::vector<std::size_t> index_;
};

}  // namespace

std::vector<std::vector<double>> ParseColumnsCsv(std::string_view text, const std::string &source,
                                                 const std::vector<std::string> &columns, MissingValues missing) {
  ColumnCollector collector(source, columns, missing);
  ReadRecords(text, source, [&](Fields &fields, std::size_t line) { collector.Record(fields, line); });
  if (!collector.haveHeader) throw InputError(fmt::format("{}: empty file (a header row is needed)", source));
  if (collector.values.empty() || collector.values[0].empty())
    throw InputError(fmt::format("{}: no rows below the header", source));
  // The move is needed because values is a member and not a local variable: returning it plainly
  // would copy all the columns.
  return std::move(collector.values);
}

// The first numeric names in columns must hold numbers; those after them may turn out categorical.
// Missing values are never refused here but marked, as NaN or as code -1, and lines lets later
// messages name a row's place in the file.
ModelTable ParseModelCsv(std::string_view text, const std::string &source, const std::vector<std::string> &columns,
                         std::size_t numeric) {
  // Fields first, as text: a column is numeric only once every present
  // field of it has read as a number.
  std::vector<std::size_t> index;
  std::vector<std::vector<std::string>> fieldsOf(columns.size());
  ModelTable table;
  std::size_t headerSize = 0;
  ReadRecords(text, source, [&](Fields &fields, std::size_t line) {
    // A header has at least one name, so a size of 0 means it has not been read yet.
    if (headerSize == 0) {
      const std::vector<std::string> header = HeaderNames(fields, source, line);
      headerSize = header.size();
      for (const auto &name : columns) index.push_back(ColumnOf(header, name, "the model", source, line));
      return;
    }
    if (fields.size() != headerSize) throw Ragged(source, line, fields.size(), headerSize);
    for (std::size_t c = 0; c < columns.size(); ++c) fieldsOf[c].push_back(std::string(TrimBlanks(fields[index[c]])));
    table.lines.push_back(static_cast<int64_t>(line));
  });
  if (headerSize == 0) throw InputError(fmt::format("{}: empty file (a header row is needed)", source));
  if (table.lines.empty()) throw InputError(fmt::format("{}: no rows below the header", source));
  for (std::size_t c = 0; c < columns.size(); ++c) {
    engine::ModelColumn col;
    col.name = columns[c];
    std::string why;
    // Starts one past the last field, meaning that no text was found; the test after the loop
    // relies on this.
    std::size_t text = fieldsOf[c].size();  // the first field that is not a number
    for (std::size_t i = 0; i < fieldsOf[c].size(); ++i) {
      const std::string &f = fieldsOf[c][i];
      double value = std::numeric_limits<double>::quiet_NaN();
      if (!IsMissing(f, true)) {
        const auto parsed = ParseNumber(f, &why);
        if (!parsed) {
          text = i;
          break;
        }
        value = *parsed;
      }
      col.numbers.push_back(value);
    }
    if (text < fieldsOf[c].size()) {
      // why still holds the reason for the field that ended the loop, and the loop breaks at the
      // first failure, so message and line belong together.
      if (c < numeric)
        throw InputError(fmt::format("{}: column '{}': {}", Where(source, static_cast<std::size_t>(table.lines[text])),
                                     Excerpt(columns[c]), why));
      col.categorical = true;
      // Drops the numbers read before the first text field: a column of 1, 2, x is categorical
      // throughout, with the levels '1', '2' and 'x'.
      col.numbers.clear();
      std::map<std::string, int32_t> codes;
      for (const std::string &f : fieldsOf[c]) {
        if (IsMissing(f, true)) {
          col.codes.push_back(-1);
          continue;
        }
        // Codes follow the order in which the levels first appear. Fields b, a, NA, b give the
        // levels b, a and the codes 0, 1, -1, 0. Levels are compared as text, so '1' and '1.0' are
        // two levels.
        const auto [at, fresh] = codes.emplace(f, static_cast<int32_t>(col.levels.size()));
        if (fresh) col.levels.push_back(f);
        col.codes.push_back(at->second);
      }
    }
    table.columns.push_back(std::move(col));
  }
  return table;
}

// Standard input, regular files and other sources such as pipes are read in three different ways,
// but the same limit on size holds for each.
std::string ReadSource(const std::string &path) {
  const auto tooLarge = [](const std::string &name) {
    return InputError(fmt::format("{}: larger than {} MiB, the most quibrel reads from one source", name,
                                  engine::kMaxInputBytes >> 20));
  };
  std::string text;
  if (path == "-") {
    char buffer[1 << 16];
    // The last block is usually short, which makes read fail although bytes did arrive; gcount
    // keeps them. The following read delivers none and ends the loop.
    while (std::cin.read(buffer, sizeof buffer) || std::cin.gcount() > 0) {
      text.append(buffer, static_cast<std::size_t>(std::cin.gcount()));
      // Tested after every block, so a stream that never ends is refused shortly past the limit
      // instead of filling the memory.
      if (text.size() > engine::kMaxInputBytes) throw tooLarge("standard input");
    }
    return text;
  }
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) throw InputError(fmt::format("{}: {}", path, std::strerror(errno)));
  if (S_ISDIR(info.st_mode)) throw InputError(fmt::format("{}: is a directory", path));
  // The size is known beforehand only for a regular file, so one that is too large is refused
  // before it is opened or any memory is set aside.
  if (S_ISREG(info.st_mode) && static_cast<std::size_t>(info.st_size) > engine::kMaxInputBytes) throw tooLarge(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(fmt::format("{}: {}", path, std::strerror(errno)));
  if (S_ISREG(info.st_mode)) {
    // One read of the whole file: a hundred megabytes in a blink, where
    // copying it character by character takes seconds.
    text.resize(static_cast<std::size_t>(info.st_size));
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // The file may have shrunk since stat, so the text is cut to the bytes that actually came;
    // otherwise it would end in NUL bytes.
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad()) throw InputError(fmt::format("{}: read error", path));
    return text;
  }
  // A pipe or device reports no usable size, so it is read to its end and measured afterwards.
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) throw InputError(fmt::format("{}: read error", path));
  if (text.size() > engine::kMaxInputBytes) throw tooLarge(path);
  return text;
}

std::vector<Record> ParseRecords(std::string_view text, const std::string &source) {
  std::vector<Record> records;
  // The fields are moved, not copied, into the result. The first record gets no special treatment
  // and rows may differ in length, so telling a header apart and checking widths are left to the
  // caller.
  ReadRecords(text, source, [&](Fields &fields, std::size_t line) { records.push_back({std::move(fields), line}); });
  return records;
}

}  // namespace quibrel::tool
