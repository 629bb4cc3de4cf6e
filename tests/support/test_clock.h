// A clock the test sets by hand, so that time stamps, file names and
// intervals in tests depend neither on the machine's time zone nor on how
// fast the test runs.
//
// - Wall time: what set() gave (the epoch at first). Its local time is UTC,
//   or the fixed time setLocal() gave, whatever the wall time.
// - Monotonic time: the real steady clock plus what advance() added; with
//   Monotonic::stepped it moves only by advance().
// - sleepFor() returns at once.
//
// Thread-safety: the test may set and advance it while other threads read it.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "platform/clock.h"

namespace snstock::testing {

class TestClock : public platform::Clock {
 public:
  enum class Monotonic { real, stepped };

  explicit TestClock(platform::WallTime t = {}, Monotonic mode = Monotonic::real) : mode_(mode) { set(t); }
  void set(platform::WallTime t) { ns_ = t.time_since_epoch().count(); }
  // Every wall time reads as `t` in local time.
  void setLocal(const platform::LocalTime& t) {
    std::lock_guard lock(mu_);
    local_ = t;
  }
  void advance(std::chrono::nanoseconds d) { offset_ += d.count(); }

  platform::WallTime now() const override {
    return platform::WallTime(platform::WallTime::duration(ns_.load()));
  }
  platform::LocalTime local(platform::WallTime t) const override;
  std::chrono::steady_clock::time_point monotonic() const override {
    const std::chrono::nanoseconds offset(offset_.load());
    if (mode_ == Monotonic::stepped) return std::chrono::steady_clock::time_point(offset);
    return std::chrono::steady_clock::now() + offset;
  }
  void sleepFor(platform::Duration) const override {}

 private:
  const Monotonic mode_;
  std::atomic<platform::WallTime::rep> ns_{0};
  // A stepped clock starts a second after its epoch, so that no reading is
  // the zero time point.
  std::atomic<int64_t> offset_{mode_ == Monotonic::stepped ? 1'000'000'000 : 0};
  mutable std::mutex mu_;
  std::optional<platform::LocalTime> local_;
};

}  // namespace snstock::testing
