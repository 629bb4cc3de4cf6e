// A clock the test sets by hand, whose local time is UTC, so that time
// stamps and file names in tests do not depend on the machine's time zone.
// Thread-safe: the time may be set while other threads read it.
#pragma once

#include <atomic>
#include <chrono>

#include "platform/clock.h"

namespace snstock::testing {

class UtcClock : public platform::Clock {
 public:
  explicit UtcClock(platform::WallTime t = {}) { set(t); }
  void set(platform::WallTime t) { ns_ = t.time_since_epoch().count(); }
  platform::WallTime now() const override {
    return platform::WallTime(platform::WallTime::duration(ns_.load()));
  }
  platform::LocalTime local(platform::WallTime t) const override;
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::now();
  }
  void sleepFor(platform::Duration) const override {}

 private:
  std::atomic<platform::WallTime::rep> ns_{0};
};

}  // namespace snstock::testing
