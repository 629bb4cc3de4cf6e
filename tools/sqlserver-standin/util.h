// Small helpers of the stand-in: text encodings, letter case, values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

// UTF-16LE bytes to UTF-8 (unpaired surrogates become U+FFFD).
std::string utf16leToUtf8(const uint8_t* p, size_t bytes);
// Appends the UTF-16LE form of UTF-8 text; returns the number of code units.
size_t appendUtf16le(std::vector<uint8_t>& out, std::string_view utf8);
size_t utf16Units(std::string_view utf8);
// Windows code page 1252 to UTF-8 and back ('?' for what 1252 lacks).
std::string cp1252ToUtf8(const uint8_t* p, size_t n);
std::string utf8ToCp1252(std::string_view utf8);
// Number of code points of UTF-8 text.
size_t utf8Length(std::string_view s);

std::string lower(std::string_view s);
std::string upper(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
std::string trim(std::string_view s);

// A value handed between the wire and SQLite.
struct Value {
  enum class Kind { Null, Int, Real, Text, Blob };
  Kind kind = Kind::Null;
  int64_t i = 0;
  double d = 0;
  std::string s;  // text (UTF-8) or bytes

  static Value null() { return {}; }
  static Value integer(int64_t v) {
    Value x;
    x.kind = Kind::Int;
    x.i = v;
    return x;
  }
  static Value real(double v) {
    Value x;
    x.kind = Kind::Real;
    x.d = v;
    return x;
  }
  static Value text(std::string v) {
    Value x;
    x.kind = Kind::Text;
    x.s = std::move(v);
    return x;
  }
  static Value blob(std::string v) {
    Value x;
    x.kind = Kind::Blob;
    x.s = std::move(v);
    return x;
  }
  bool isNull() const { return kind == Kind::Null; }
  // As T-SQL would print it in a log line: N'text', 12, NULL, 0x0A0B.
  std::string literal() const;
};

// A broken or unsupported client message: the connection is closed.
struct ProtocolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A statement error reported to the client as an ERROR token.
struct SqlError : std::runtime_error {
  SqlError(int number, std::string message, int state = 1, int severity = 16)
      : std::runtime_error(message), number(number), state(state), severity(severity) {}
  int number;
  int state;
  int severity;
};

// Calendar helpers: days since 0001-01-01 of a civil date and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d);
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

// A date and time read from text such as 2024-05-01 10:11:12.1234567,
// 2024-05-01T10:11:12, 2024-05-01 or 10:11:12. False when it is none.
struct DateTime {
  int64_t days = 0;        // since 0001-01-01
  int64_t nanos = 0;       // since midnight, in units of 100 ns
  bool hasDate = false;
  bool hasTime = false;
};
bool parseDateTime(std::string_view text, DateTime& out);
std::string formatDateTime(const DateTime& dt, int fractionDigits, bool withDate, bool withTime);

}  // namespace standin
