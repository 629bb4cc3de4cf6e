/*
 * Lenient conversions between text and numbers, and ASCII-only helpers for keys and text. Numbers
 * too large for 32 bits are clamped by saturate32() instead of wrapping, and parseIntLoose()
 * builds on it by trying one notation after another. The functions share no state, and letters are
 * compared by range, so the locale plays no part in it.
 */
#include "common/convert.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace snstock {

int32_t saturate32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

int32_t saturate32(double v) {
  // NaN compares false with both limits and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(std::trunc(v));
}

namespace {

// Reads all of `digits` in `base`; saturates on overflow. False when any
// character is not a digit of the base or the text is empty.
bool wholeNumber(std::string_view digits, int base, bool negative, int32_t& out) {
  if (digits.empty()) return false;
  uint64_t acc = 0;
  bool overflow = false;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    if (d >= base) return false;
    if (!overflow) {
      acc = acc * base + d;
      // Stopping at 2^40 keeps the next multiplication by at most 16 well inside 64 bits. The loop
      // goes on, since a later character may still make the text invalid.
      if (acc > (uint64_t{1} << 40)) overflow = true;
    }
  }
  // Half the maximum is far beyond 32 bits and can be negated, so saturate32() gives the limit on
  // either side.
  int64_t v = overflow ? std::numeric_limits<int64_t>::max() / 2 : static_cast<int64_t>(acc);
  out = saturate32(negative ? -v : v);
  return true;
}

}  // namespace

// Tries hexadecimal, octal, decimal and then a fraction: "0x1F" gives 31 and "010" gives 8, while
// "08" is no octal number and falls through to decimal 8. Text that fits none gives 0.
int32_t parseIntLoose(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  int32_t out = 0;
  if (rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X') &&
      wholeNumber(rest.substr(2), 16, negative, out))
    return out;
  if (rest.size() > 1 && rest[0] == '0' && wholeNumber(rest.substr(1), 8, negative, out))
    return out;
  if (wholeNumber(rest, 10, negative, out)) return out;
  // A decimal fraction (digits, one point, optional exponent) after the sign.
  if (rest.empty() || rest[0] == '+' || rest[0] == '-') return 0;
  double d = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), d,
                                   std::chars_format::general);
  // The whole text must be used up, so "12.9" gives 12 but "12.9x" gives 0.
  if (ec == std::errc() && ptr == rest.data() + rest.size() && std::isfinite(d))
    return saturate32(negative ? -d : d);
  if (ec == std::errc::result_out_of_range) return negative ? std::numeric_limits<int32_t>::min()
                                                            : std::numeric_limits<int32_t>::max();
  return 0;
}

std::string formatNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Below 1e18 the cast to int64_t cannot overflow; 7.0 comes out as "7".
  if (v == std::trunc(v) && std::fabs(v) < 1e18) {
    char buf[32];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    (void)ec;
    return std::string(buf, p);
  }
  // Shortest round-trip digits, then written out without exponent.
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  // Very small values need more digits than the buffer holds and take the fallback below, which
  // may use an exponent.
  if (ec == std::errc()) return std::string(buf, p);
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Drops everything but ASCII letters and digits, so "Low_Level" and "low.level" both become
// "lowlevel".
std::string looseKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The result points into the caller's text and lives no longer than that; text of blanks alone
// gives an empty view.
std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace snstock
