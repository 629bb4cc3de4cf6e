// Number conversions shared by the configuration reader and the database
// records: both read text as an integer the same loose way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace snstock {

// Clamps a wide value into the signed 32-bit range.
int32_t saturate32(int64_t v);
int32_t saturate32(double v);  // truncates toward zero; NaN gives 0

// Text as an integer: an optional sign, then the rest read as a whole number,
// trying hexadecimal ("0x"/"0X" prefix), octal (leading "0") and decimal in
// turn, the first that reads the whole rest winning; failing all, the text
// read as a decimal fraction truncated toward zero; failing that, 0.
// "0x10" -> 16, "010" -> 8, "09" -> 9, "12.9" -> 12, "12abc" -> 0.
// Values beyond the 32-bit range saturate to the nearest bound.
int32_t parseIntLoose(std::string_view text);

// Shortest decimal notation of a double without exponent
// (300000 -> "300000", 2.5 -> "2.5", -0.001 -> "-0.001").
std::string formatNumber(double v);

// Lower-cases ASCII letters and drops every character that is not an ASCII
// letter or digit: "max_idle", "MAXIDLE" and "maxIdle" all give "maxidle".
std::string looseKey(std::string_view key);

// ASCII letter case conversion (other bytes unchanged) and trimming of
// ASCII white space at both ends.
std::string asciiUpper(std::string_view s);
std::string asciiLower(std::string_view s);
std::string_view trimSpace(std::string_view s);

}  // namespace snstock
