/*
 * Breaks a wall time down into local calendar fields and sub-second parts, and holds the
 * process-wide clock. Replacing that clock swaps a shared pointer without a lock, so a reference
 * got from clock() must not be kept across a swap.
 */
#include "platform/clock.h"

#include <ctime>
#include <thread>

namespace snstock::platform {

LocalTime Clock::local(WallTime t) const {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // The cast truncates towards zero: 0.25 s before the epoch becomes 0, which is later than t.
  // Stepping back to -1 leaves sub at 750000, so the millisecond is 750 and not negative.
  if (secs > t) secs -= seconds(1);  // floor for times before the epoch
  std::time_t tt = system_clock::to_time_t(secs);
  const std::tm tm = localCalendar(tt);
  auto sub = duration_cast<microseconds>(t - secs).count();
  LocalTime lt;
  lt.year = tm.tm_year + 1900;
  lt.month = tm.tm_mon + 1;
  lt.day = tm.tm_mday;
  lt.hour = tm.tm_hour;
  lt.minute = tm.tm_min;
  lt.second = tm.tm_sec;
  lt.weekday = tm.tm_wday;
  lt.millisecond = static_cast<int>(sub / 1000);
  lt.microsecond = static_cast<int>(sub % 1000);
  return lt;
}

WallTime SystemClock::now() const { return std::chrono::system_clock::now(); }

std::chrono::steady_clock::time_point SystemClock::monotonic() const {
  return std::chrono::steady_clock::now();
}

void SystemClock::sleepFor(Duration d) const { std::this_thread::sleep_for(d); }

namespace {
// A function-local static is built on first use, so the clock also works during the static
// initialisation of other files.
std::shared_ptr<const Clock>& current() {
  static std::shared_ptr<const Clock> c = std::make_shared<SystemClock>();
  return c;
}
}  // namespace

const Clock& clock() { return *current(); }

void setClockForTesting(std::shared_ptr<const Clock> c) {
  current() = c ? std::move(c) : std::make_shared<SystemClock>();
}

}  // namespace snstock::platform
