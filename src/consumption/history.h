// What each code consumes, measured from the free amounts the runs read.
// Nothing marks a serial number used through this service, but whatever
// does lowers freeAmount, and a run knows what it stored itself, so between
// two readings of a code:
//
//   consumed = free left by the last run + numbers stored since − free now
//
// (never below 0: numbers stored by another host or a recovery only hide
// consumption, they never make it negative). A code read for the first time
// has no figure yet.
//
// The history is bounded: per code the 5-minute slots of the last hour and
// hourly buckets (consumed, stored, the free amount last read and the
// busiest 5 minutes) of the last week, at most kMaxCodes codes (the longest
// unread ones go first), and the answer times of the last kLeadSamples
// requests (the lead time of a batch). That is enough for the rates over the
// last hour, day and week, the peak over 5-minute windows and the forecast
// (forecast.h); it is a few KiB per code once encoded.
//
// Times are whole seconds since the Unix epoch (UTC).
//
// Thread-safety: a History is a plain value; guard it like one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace snstock::consumption {

inline constexpr int64_t kSlotSeconds = 300;            // the peak's window
inline constexpr int64_t kHourSeconds = 3600;
inline constexpr int64_t kDaySeconds = 24 * kHourSeconds;
inline constexpr int64_t kWeekSeconds = 7 * kDaySeconds;
inline constexpr size_t kMaxCodes = 5000;
inline constexpr size_t kLeadSamples = 256;
inline constexpr size_t kRunTimes = 16;
// A gap between two readings longer than this says nothing about a rate:
// the consumption across it is not counted.
inline constexpr int64_t kMaxGapSeconds = kWeekSeconds;

// One hour of a code's history.
struct HourBucket {
  int64_t start = 0;     // a multiple of kHourSeconds
  int64_t consumed = 0;
  int64_t stored = 0;
  int64_t free = 0;      // the free amount last read in the hour
  int64_t peakSlot = 0;  // the most consumed in one 5-minute slot of the hour

  friend bool operator==(const HourBucket&, const HourBucket&) = default;
};

struct Slot {
  int64_t start = 0;  // a multiple of kSlotSeconds
  int64_t consumed = 0;

  friend bool operator==(const Slot&, const Slot&) = default;
};

struct CodeHistory {
  std::string code;  // resCode
  int32_t type = 0;  // the rule's Type
  int64_t since = 0;      // the first reading: consumption is measured from here
  int64_t lastAt = 0;     // the last reading
  int64_t lastFree = 0;   // the free amount the last run left (read + stored after)
  int64_t consumedTotal = 0;
  std::vector<Slot> slots;        // oldest first, the last hour
  std::vector<HourBucket> hours;  // oldest first, the last week

  friend bool operator==(const CodeHistory&, const CodeHistory&) = default;
};

// One code as one run saw it.
struct Reading {
  std::string code;
  int32_t type = 0;
  int64_t at = 0;      // when its free amount was read
  int64_t free = 0;    // the free amount read
  int64_t stored = 0;  // numbers the run stored for it after the reading
};

struct History {
  using Key = std::pair<std::string, int32_t>;  // code, type
  std::map<Key, CodeHistory> codes;
  std::vector<int32_t> leadMs;   // answer times of the last requests, oldest first
  std::vector<int64_t> runs;     // the times of the last runs, oldest first

  friend bool operator==(const History&, const History&) = default;
};

// The clock's time (platform/clock.h) in the history's seconds.
int64_t nowSeconds();

// Takes in one reading; returns what the code consumed since its last
// reading, nullopt for a code seen for the first time (or after a gap over
// kMaxGapSeconds, or a reading older than the last).
std::optional<int64_t> observe(History& history, const Reading& reading);
// A request's answer time (a successful one: its batch could be stored).
void addLeadTime(History& history, int32_t ms);
// A run that read stock at `at`.
void noteRun(History& history, int64_t at);

// Numbers per second.
struct Rates {
  double lastHour = 0;
  double lastDay = 0;
  double lastWeek = 0;
  double peak = 0;  // the busiest 5 minutes of the last week
};
Rates rates(const CodeHistory& code, int64_t now);

// The `percent` percentile (nearest rank) of the answer times in seconds; 0
// with no answer time yet.
double leadSeconds(const History& history, double percent);
// The longest gap between the last runs, in seconds (0 with fewer than two).
int64_t runInterval(const History& history);

// The history as its file holds it (JSON), and back. decode() fails on
// anything it cannot take whole; `out` is then left empty.
std::string encode(const History& history);
Error decode(std::string_view text, History& out);

// The history as CSV, one line per code and hour, oldest first:
//   time,code,type,free,consumed,stored
// time is the hour's start in UTC (YYYY-MM-DDTHH:MM:SSZ).
std::string csv(const History& history);
// A code as a CSV field: as it is, or quoted when it holds a comma, a quote
// or a line break.
std::string csvField(std::string_view text);

}  // namespace snstock::consumption
