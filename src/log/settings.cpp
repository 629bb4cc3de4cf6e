/*
 * Turns a logger's settings table into a plain Settings value by starting from the defaults and
 * overwriting one field for each recognised key. parseSettings drives it: keyOf folds a spelling
 * to a Key, and the switch hands the value to the reader for its kind, such as asBool, asDuration,
 * parseSize or levelMaskFromName. The text readers return nullopt for input they cannot read, and
 * the caller decides what that means: a bad level or size throws SetupError, while a bad duration
 * becomes zero. Nothing changes after start-up but the result being built, since the key map is
 * constant.
 */
#include "log/settings.h"

#include <fmt/format.h>

#include <cctype>
#include <algorithm>
#include <cmath>
#include <limits>

#include "common/convert.h"
#include "log/logger.h"

namespace snstock::log {

// Tags for panic (1024) and fatal (2048) are present although the Level enum stops at 512, because
// the default mask includes those bits.
Settings::Settings()
    : levelPrefixes{{16, "DEBU"}, {32, "INFO"}, {64, "NOTI"},  {128, "WARN"},
                    {256, "ERRO"}, {512, "CRIT"}, {1024, "PANI"}, {2048, "FATA"}} {}

namespace {

// Truth the way operators write it in any of the file formats: a boolean, a
// number other than 0, or any text but "", "0", "n", "no", "off", "false".
bool asBool(const config::Value& v) {
  if (v.isBool()) return v.boolean();
  if (v.isNumber()) return v.number() != 0;
  if (v.isText()) {
    std::string t = asciiLower(trimSpace(v.text()));
    return !(t.empty() || t == "0" || t == "n" || t == "no" || t == "off" || t == "false");
  }
  // Null, a table and other kinds count as false rather than as an error.
  return false;
}

std::chrono::nanoseconds asDuration(const config::Value& v) {
  if (v.isNumber()) {
    double d = v.number();
    // The bound lies just under the int64_t maximum of about 9.22e18, so the cast below is always
    // defined; converting an infinite, NaN or larger double would not be.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(static_cast<int64_t>(d));
  }
  // A duration that cannot be read leaves the feature off, as its default.
  return parseDuration(v.asText()).value_or(std::chrono::nanoseconds(0));
}

// A path of one character is kept, so "/" stays the root, while "/var/log//" becomes "/var/log".
std::string dropTrailingSeparators(std::string p) {
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  return p;
}

enum class Key {
  Path, File, Level, Stdout, Header, Prefix, Flags, StSkip, StStatus, StFilter,
  CtxKeys, LevelPrefixes, RotateSize, RotateExpire, RotateBackupLimit,
  RotateBackupExpire, RotateBackupCompress, RotateCheckInterval, WriterColorEnable, Language,
};

std::optional<Key> keyOf(std::string_view name) {
  // Entries must be spelled as looseKey leaves them, lower case with letters and digits only, or
  // they can never match. Short and long names share one Key, so when a table holds both, the one
  // visited later wins.
  static const std::map<std::string, Key, std::less<>> keys = {
      {"path", Key::Path},
      {"file", Key::File},
      {"level", Key::Level},
      {"stdout", Key::Stdout},
      {"stdoutprint", Key::Stdout},
      {"header", Key::Header},
      {"headerprint", Key::Header},
      {"prefix", Key::Prefix},
      {"flags", Key::Flags},
      {"stskip", Key::StSkip},
      {"ststatus", Key::StStatus},
      {"stfilter", Key::StFilter},
      {"ctxkeys", Key::CtxKeys},
      {"levelprefixes", Key::LevelPrefixes},
      {"rotatesize", Key::RotateSize},
      {"rotateexpire", Key::RotateExpire},
      {"rotatebackuplimit", Key::RotateBackupLimit},
      {"rotatebackupexpire", Key::RotateBackupExpire},
      {"rotatebackupcompress", Key::RotateBackupCompress},
      {"rotatecheckinterval", Key::RotateCheckInterval},
      {"writercolorenable", Key::WriterColorEnable},
      {"language", Key::Language},
  };
  auto it = keys.find(looseKey(name));
  if (it == keys.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<int> levelMaskFromName(std::string_view name) {
  // Only letter case is folded here; surrounding blanks make the name unknown, so the caller trims
  // first.
  std::string n = asciiUpper(name);
  int lowest = 0;
  if (n == "ALL" || n == "DEV" || n == "DEVELOP" || n == "DEBU" || n == "DEBUG") lowest = 16;
  else if (n == "INFO") lowest = 32;
  else if (n == "NOTI" || n == "NOTICE") lowest = 64;
  else if (n == "WARN" || n == "WARNING" || n == "PROD" || n == "PRODUCT") lowest = 128;
  else if (n == "ERRO" || n == "ERROR") lowest = 256;
  else if (n == "CRIT" || n == "CRITICAL") lowest = 512;
  else return std::nullopt;
  int mask = 0;
  // A name selects its own level and everything more severe: "WARN" starts at 128 and gives
  // 128+256+512+1024+2048 = 3968.
  for (int bit = lowest; bit <= 2048; bit <<= 1) mask |= bit;
  return mask;
}

std::optional<int64_t> parseSize(std::string_view text) {
  std::string_view s = trimSpace(text);
  size_t i = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  // A sign or a leading point ends up here too, so "-5" is refused.
  if (i == 0) return std::nullopt;
  // Digits beyond what fits are a typo, not a size.
  if (i > 18) return std::nullopt;
  // Eighteen digits stay below 1e18, so this sum cannot overflow.
  int64_t n = 0;
  for (size_t k = 0; k < i; ++k) n = n * 10 + (s[k] - '0');
  std::string rest = asciiLower(trimSpace(s.substr(i)));
  int shift = 0;
  if (!rest.empty()) {
    static constexpr std::string_view units = "kmgtpe";
    auto u = units.find(rest[0]);
    if (u != std::string_view::npos) {
      // The position in the unit list gives the power of 1024: for "10M", m is at index 1, the
      // shift is 20 and the result is 10485760.
      shift = static_cast<int>(10 * (u + 1));
      rest.erase(0, 1);
    }
    // The i is accepted only behind a unit letter: "1KiB" is 1024, but "5iB" fails the leftover
    // check below.
    if (!rest.empty() && rest[0] == 'i' && shift > 0) rest.erase(0, 1);
    if (!rest.empty() && rest[0] == 'b') rest.erase(0, 1);
    if (!rest.empty()) return std::nullopt;
  }
  // Checked before shifting, since the shift itself could overflow: "7E" fits, "8E" does not.
  if (shift > 0 && n > (std::numeric_limits<int64_t>::max() >> shift)) return std::nullopt;
  return n << shift;
}

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '-' || s.front() == '+') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Digits only (with an inner point): nanoseconds.
  bool plain = true;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') plain = false;
  }
  if (plain) {
    double v = std::strtod(std::string(s).c_str(), nullptr);
    // A run of digits too long for a double reads as infinity and is refused here as well.
    if (!(v < 9.2e18)) return std::nullopt;
    return std::chrono::nanoseconds(static_cast<int64_t>(negative ? -v : v));
  }
  long double total = 0;
  size_t i = 0;
  // Each round takes one number and its unit and adds them up: "1h30m" is 3600e9 + 1800e9 = 5400e9
  // nanoseconds.
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == start) return std::nullopt;
    long double v = std::strtold(std::string(s.substr(start, i - start)).c_str(), nullptr);
    size_t ustart = i;
    while (i < s.size() && !std::isdigit(static_cast<unsigned char>(s[i])) && s[i] != '.') ++i;
    // The unit is everything up to the next digit or point, compared exactly, so "1H", "1h 30m"
    // and "1h30" (no unit at the end) are all refused.
    std::string_view unit = s.substr(ustart, i - ustart);
    long double scale = 0;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") scale = 1e3L;
    else if (unit == "ms") scale = 1e6L;
    else if (unit == "s") scale = 1e9L;
    else if (unit == "m") scale = 60e9L;
    else if (unit == "h") scale = 3600e9L;
    else if (unit == "d") scale = 86400e9L;
    else return std::nullopt;
    total += v * scale;
  }
  if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  auto ns = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

Settings parseSettings(const config::Value* table) {
  Settings s;
  if (table == nullptr || !table->isTable()) return s;
  for (const auto& [name, v] : table->table()) {
    auto key = keyOf(name);
    if (!key) continue;  // unknown keys are ignored
    switch (*key) {
      case Key::Path: s.path = dropTrailingSeparators(v.asText()); break;
      case Key::File: s.file = v.asText(); break;
      case Key::Level: {
        // A number is not a level name, even when it reads like one.
        std::optional<int> mask;
        if (v.isText()) mask = levelMaskFromName(trimSpace(v.text()));
        if (!mask) throw SetupError(fmt::format("invalid level string: {}", v.asText()));
        s.levelMask = *mask;
        break;
      }
      case Key::Stdout: s.stdoutPrint = asBool(v); break;
      case Key::Header: s.headerPrint = asBool(v); break;
      case Key::Prefix: s.prefix = v.asText(); break;
      // The number replaces the default 40 instead of adding to it: 4 alone drops date and time,
      // 44 keeps them.
      case Key::Flags: s.flags = v.asInt(); break;
      case Key::StSkip: s.stSkip = v.asInt(); break;
      case Key::StStatus: s.stStatus = v.asInt(); break;
      case Key::StFilter: s.stFilter = v.asText(); break;
      case Key::CtxKeys: break;  // catalogue entries carry no request context
      case Key::LevelPrefixes:
        if (v.isTable()) {
          for (const auto& [level, word] : v.table()) {
            // Entries overlay the defaults one by one, so levels not named keep their tag; a level
            // that does not parse to a positive number is skipped.
            int n = parseIntLoose(level);
            if (n > 0) s.levelPrefixes[n] = word.asText();
          }
        }
        break;
      case Key::RotateSize: {
        std::optional<int64_t> size;
        if (v.isNumber()) {
          // Negative, NaN or oversized numbers leave `size` unset and so reach the throw below; a
          // fraction is cut off.
          if (v.number() >= 0 && v.number() < 9.2e18) size = static_cast<int64_t>(v.number());
        } else if (v.isText()) {
          size = parseSize(v.text());
        }
        if (!size) throw SetupError(fmt::format("invalid rotate size: {}", v.asText()));
        s.rotateSize = *size;
        break;
      }
      case Key::RotateExpire: s.rotateExpire = asDuration(v); break;
      case Key::Language: {
        const std::string language = asciiLower(trimSpace(v.asText()));
        if (language == "en") s.english = true;
        else if (language.empty() || language == "zh") s.english = false;
        else throw SetupError(fmt::format("invalid language: {} (\"en\" for English, or leave it out)", v.asText()));
        break;
      }
      case Key::RotateBackupLimit: s.rotateBackupLimit = v.asInt(); break;
      case Key::RotateBackupExpire: s.rotateBackupExpire = asDuration(v); break;
      case Key::RotateBackupCompress: s.rotateBackupCompress = v.asInt(); break;
      case Key::RotateCheckInterval: {
        // A zero interval would spin, and so would one of a few nanoseconds
        // (a bare number such as 3600 counts nanoseconds): the check runs at
        // most once a second.
        auto d = asDuration(v);
        // Zero, negative and unreadable values keep the default hour. The template argument is
        // spelled out because the two operands have different duration types.
        if (d.count() > 0) s.rotateCheckInterval = std::max<std::chrono::nanoseconds>(d, kMinRotateCheckInterval);
        break;
      }
      case Key::WriterColorEnable: s.writerColorEnable = asBool(v); break;
    }
  }
  return s;
}

}  // namespace snstock::log
