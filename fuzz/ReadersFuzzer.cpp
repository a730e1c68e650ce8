// The command-line tool's input readers on arbitrary bytes: each input gives
// values or one clear error naming the source, never a crash or a hang, and
// never a silent loss: every value line of a number list is a value, or
// NaN for a missing one where those are kept.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Readers.h"

namespace {

#define Require(ok) ((ok) ? void() : Fail(#ok, __LINE__))
[[noreturn]] void Fail(const char *check, int line) {
  std::fprintf(stderr, "check failed at line %d: %s\n", line, check);
  std::abort();
}

// Lines that must each give one value, counted independently of the reader.
size_t ValueLines(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  size_t count = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const size_t first = line.find_first_not_of(" \t\r");
    if (first != std::string_view::npos && line[first] != '#') ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the reader and its settings.
  const bool csv = bytes[0] & 1, keepMissing = bytes[0] & 2, paired = bytes[0] & 4;
  // 0: long or number list; 1: wide; 2: matrix (its labels after a NUL); 3: columns x and y
  const int table = bytes[0] >> 3 & 3;
  const auto missing = keepMissing ? quibrel::tool::MissingValues::kKeep : quibrel::tool::MissingValues::kRefuse;
  const std::string_view text(reinterpret_cast<const char *>(bytes) + 1, size - 1);
  // A value is finite, or NaN standing for a missing value when those are kept.
  const auto valid = [&](double v) { return std::isfinite(v) || (keepMissing && std::isnan(v)); };
  // A screen's input holds whole variables of its subjects, a group for
  // each subject (none for one sample), finite or missing values.
  const auto screen = [&](const quibrel::tool::ScreenInput &in) {
    Require(in.subjects > 0 && !in.variables.empty());
    Require(in.values.size() == in.variables.size() * static_cast<std::size_t>(in.subjects));
    Require(in.groupOf.empty() || in.groupOf.size() == static_cast<std::size_t>(in.subjects));
    for (int32_t g : in.groupOf) Require(g >= 0 && static_cast<std::size_t>(g) < in.groups.size());
    for (double v : in.values) Require(valid(v));
  };
  try {
    if (table == 1) {
      const quibrel::tool::WideLayout layout{csv ? "g" : "", paired && csv ? "p" : "", {}, {}, ""};
      screen(quibrel::tool::ParseWide(text, "input", layout, missing));
    } else if (table == 2) {
      const std::size_t split = std::min(text.find('\0'), text.size());
      const quibrel::tool::MatrixLayout layout{paired, {}, ""};
      screen(quibrel::tool::ParseMatrix(text.substr(0, split), "input", text.substr(std::min(split + 1, text.size())),
                                        "input labels", layout, missing));
    } else if (table == 3) {
      const auto columns = quibrel::tool::ParseColumnsCsv(text, "input", {"x", "y"}, missing);
      Require(columns.size() == 2 && !columns[0].empty() && columns[0].size() == columns[1].size());
      for (const auto &column : columns)
        for (double v : column) Require(valid(v));
    } else if (!csv) {
      const auto values = quibrel::tool::ParseNumberList(text, "input", missing);
      Require(values.size() == ValueLines(text));
      for (double v : values) Require(valid(v));
    } else {
      // Unpaired long files are read with a block column ("b") half the time,
      // as complete blocks (one row of every group a block) half of that.
      const bool blocked = !paired && (text.size() & 1) != 0, complete = blocked && (text.size() & 2) != 0;
      const quibrel::tool::LongLayout layout{"g", "v", paired ? "p" : "", blocked ? "b" : "", {}, "", complete};
      const auto groups = quibrel::tool::ParseLongCsv(text, "input", layout, missing);
      Require(!paired || (groups.size() == 2 && groups[0].values.size() == groups[1].values.size()));
      for (const auto &g : groups) Require(!complete || g.values.size() == groups[0].values.size());
      for (std::size_t i = 0; i < groups.size(); ++i) {
        Require(!groups[i].values.empty());
        Require(groups[i].blocks.size() == (blocked ? groups[i].values.size() : 0));
        for (std::size_t j = 0; j < i; ++j) Require(groups[i].label != groups[j].label);
        for (double v : groups[i].values) Require(valid(v));
      }
    }
  } catch (const quibrel::tool::InputError &e) {
    Require(std::string_view(e.what()).starts_with("input"));  // "input labels" too
  }
  return 0;
}
