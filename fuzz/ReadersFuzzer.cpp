// The command-line tool's input readers on arbitrary bytes: each input gives
// values or one clear error naming the source, never a crash or a hang, and
// never a silent loss: every value line of a number list is a value.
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
  const bool csv = bytes[0] & 1;
  const std::string_view text(reinterpret_cast<const char *>(bytes) + 1, size - 1);
  try {
    if (!csv) {
      const auto values = quibrel::host::ParseNumberList(text, "input");
      Require(values.size() == ValueLines(text));
      for (double v : values) Require(std::isfinite(v));
    } else {
      const auto sample = quibrel::host::ParseLongCsv(text, "input", "g", "v", std::nullopt);
      Require(!sample.group1.empty() && !sample.group2.empty() && sample.label1 != sample.label2);
      Require(sample.group1.size() + sample.group2.size() <= quibrel::host::kMaxValues);
      for (double v : sample.group1) Require(std::isfinite(v));
      for (double v : sample.group2) Require(std::isfinite(v));
    }
  } catch (const quibrel::host::InputError &e) {
    Require(std::string_view(e.what()).starts_with("input"));
  }
  return 0;
}
