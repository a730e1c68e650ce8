// Reading samples from text: number lists (one value per line) and long-format
// CSV (a group column and a value column). Every error names the source and,
// where there is one, the line; nothing is returned from a source that has
// an error anywhere.
#ifndef QUIBREL_HOST_READERS_H
#define QUIBREL_HOST_READERS_H

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quibrel::host {

// Text larger than this is refused before parsing: a valid sample holds at
// most 2001 values, so no honest input comes near it.
inline constexpr std::size_t kMaxInputBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxValues = 2001;

class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A finite double from a whole field: optional sign, decimal digits, optional
// fraction and exponent, surrounding blanks allowed; rounded to nearest. On
// failure returns nothing and says why in *why.
std::optional<double> ParseNumber(std::string_view field, std::string *why);

// Values one per line. Blank lines and lines whose first non-blank character
// is '#' are skipped; CRLF line ends and a leading UTF-8 byte-order mark are
// accepted. Refuses more than kMaxValues values.
std::vector<double> ParseNumberList(std::string_view text, const std::string &source);

struct LongSample {
  std::string label1, label2;
  std::vector<double> group1, group2;
};

// RFC 4180 CSV with a header row; groupColumn and valueColumn name header
// fields. Exactly two distinct labels; group 1 is firstLabel when given, else
// the label seen first.
LongSample ParseLongCsv(std::string_view text, const std::string &source, const std::string &groupColumn,
                        const std::string &valueColumn, const std::optional<std::string> &firstLabel);

// Whole contents of a file, or of standard input for "-". Refuses
// directories, unreadable files and files over kMaxInputBytes.
std::string ReadSource(const std::string &path);

}  // namespace quibrel::host

#endif
