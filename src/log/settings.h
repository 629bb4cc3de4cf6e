// The settings of one logger: the built-in defaults overlaid with a settings
// table (the `logger` section, or the statement-trace keys of the database
// section). Keys match loosely (letter case and every character other than an
// ASCII letter or digit ignored), each under its short and its long name.
//
// Plain values; parsing is a pure function and may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/value.h"

namespace snstock::log {

// The `flags` bits.
inline constexpr int kFlagAsync = 1;
inline constexpr int kFlagLongFile = 2;
inline constexpr int kFlagShortFile = 4;
inline constexpr int kFlagDate = 8;
inline constexpr int kFlagTime = 16;
inline constexpr int kFlagTimeMs = 32;
inline constexpr int kFlagFunction = 64;
inline constexpr int kDefaultFlags = kFlagDate | kFlagTimeMs;  // 40

// The shortest interval of the background rotation check; shorter settings
// count as this.
inline constexpr std::chrono::seconds kMinRotateCheckInterval{1};

// Every level bit from debug up (panic and fatal included).
inline constexpr int kAllLevels = 16 | 32 | 64 | 128 | 256 | 512 | 1024 | 2048;

struct Settings {
  std::string path;  // separators at the end already dropped
  std::string file = "{Y-m-d}.log";
  int levelMask = kAllLevels;
  bool stdoutPrint = true;
  bool headerPrint = true;
  std::string prefix;
  int flags = kDefaultFlags;
  int stSkip = 0;
  int stStatus = 1;
  std::string stFilter;
  std::map<int, std::string> levelPrefixes;  // level number -> tag word
  int64_t rotateSize = 0;                    // bytes; 0: off
  std::chrono::nanoseconds rotateExpire{0};
  int rotateBackupLimit = 0;
  std::chrono::nanoseconds rotateBackupExpire{0};
  int rotateBackupCompress = 0;
  std::chrono::nanoseconds rotateCheckInterval = std::chrono::hours(1);  // >= 1 s
  bool writerColorEnable = false;
  // `language = "en"`: catalogue entries in English, behind their key; the
  // default (no key, or "zh") is the catalogue as it stands.
  bool english = false;

  Settings();
  bool rotationOn() const {
    return rotateSize > 0 || rotateExpire.count() > 0;
  }
};

// Applies `table` (nullptr or a non-table: the defaults) over the defaults.
// Throws SetupError for a bad `level`, `rotateSize` or `language`; does not touch the
// file system (the logger creates `path`).
Settings parseSettings(const config::Value* table);

// "ALL", "warning", ... (any letter case) -> level mask; nullopt otherwise.
std::optional<int> levelMaskFromName(std::string_view name);

// A byte count, or a number with a unit K, M, G, T, P or E (powers of 1024,
// any case, optionally followed by B or i/iB): "10M", "1KiB", "2GB".
std::optional<int64_t> parseSize(std::string_view text);

// A duration with units ("24h", "7d", "30s", "1m", "1h30m", "500ms"); a text
// of digits only (optional leading minus, inner point) counts nanoseconds.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace snstock::log
