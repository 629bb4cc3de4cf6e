// CronPattern: a six-field cron pattern with seconds first, read into one
// set of allowed values per field:
//
//   second 0-59, minute 0-59, hour 0-23, day of month 1-31, month 1-12,
//   day of week 0-6 (0 = Sunday)
//
// Fields are separated by single blanks. Each field is a comma-separated list
// of items; an item is "*", "*/n", a value "a", a range "a-b" or a stepped
// range "a-b/n". A time matches when each of its six components lies in the
// set of its field (all six: the day-of-month and day-of-week fields are not
// or-ed as in classic cron).
//
// An immutable value once read; safe to share between threads.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/clock.h"

namespace snstock::schedule {

enum class CronField : int { Second = 0, Minute, Hour, DayOfMonth, Month, DayOfWeek };
inline constexpr int kCronFields = 6;

class CronPattern {
 public:
  struct Parsed;
  // Reads `text`; the error names the pattern, the field and what is wrong.
  static Parsed parse(std::string_view text);

  bool allows(CronField field, int value) const;
  // The allowed values of `field`, ascending.
  std::vector<int> values(CronField field) const;
  // Whether every component of `t` lies in its field's set.
  bool matches(const platform::LocalTime& t) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::array<uint64_t, kCronFields> sets_{};  // bit v set: value v allowed
};

struct CronPattern::Parsed {
  CronPattern pattern;
  Error error;
};

}  // namespace snstock::schedule
