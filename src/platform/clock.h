// Clock: the one seam to time. The scheduler, the pause between batches,
// archive names and log time stamps all take their time from a Clock so that
// tests can run them at any speed. Implementations must be thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>

namespace snstock::platform {

using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// Broken-down local time.
struct LocalTime {
  int year = 0;     // four digits
  int month = 0;    // 1..12
  int day = 0;      // 1..31
  int hour = 0;     // 0..23
  int minute = 0;   // 0..59
  int second = 0;   // 0..60
  int weekday = 0;  // 0..6, 0 = Sunday
  int millisecond = 0;
  int microsecond = 0;  // 0..999 within the millisecond
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
  // Local wall-clock time, in the process's time zone.
  virtual LocalTime local(WallTime t) const;
  LocalTime localNow() const { return local(now()); }
  // Monotonic time for measuring intervals.
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
  virtual void sleepFor(Duration d) const = 0;
};

// The real clock.
class SystemClock final : public Clock {
 public:
  WallTime now() const override;
  std::chrono::steady_clock::time_point monotonic() const override;
  void sleepFor(Duration d) const override;
};

// The calendar fields of `t` in the process's time zone (localtime_r on
// POSIX, localtime_s on Windows); thread-safe, unlike std::localtime.
std::tm localCalendar(std::time_t t);

// The process-wide clock (the system clock unless a test installs another).
const Clock& clock();
// Installs `c` as the process-wide clock; nullptr restores the system clock.
// For tests; not to be called while other threads read the clock.
void setClockForTesting(std::shared_ptr<const Clock> c);

}  // namespace snstock::platform
