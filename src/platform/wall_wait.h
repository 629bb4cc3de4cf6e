// WallWait: waits until the wall clock reads a given time, and ends the wait
// early when another thread wakes it or when the wall clock is set (by an
// operator or a time service), so that a waiter that planned by the wall
// clock can plan again from the new time.
//
// POSIX: a CLOCK_REALTIME timerfd armed at the time with TFD_TIMER_ABSTIME
// and TFD_TIMER_CANCEL_ON_SET, which reports a set of the clock at once, and
// an eventfd for wake-ups. Windows: an absolute waitable timer, which fires
// by the wall clock whatever it is set to, and an event for wake-ups; a set
// of the clock is recognised afterwards, when the wall clock has moved
// against the monotonic one during the wait. A clock set backwards is
// therefore noticed on Windows when the wait ends, at the latest when the
// monotonic time the wait stood for has passed, not at once.
//
// Any wait may end a little early, or (where the system gave no means to be
// woken) after at most a second: a caller looks at the time again and waits
// anew when its time has not come.
//
// Thread-safety: wake() may be called from any thread, also while another
// thread waits; waitUntil() from one thread at a time.
#pragma once

#include <memory>

#include "platform/clock.h"

namespace snstock::platform {

class WallWait {
 public:
  enum class Outcome {
    TimeReached,  // the time came (or the wait ended early, see above)
    Woken,        // wake() was called since the last wait began
    ClockSet,     // the wall clock was set during the wait
  };

  WallWait();
  ~WallWait();
  WallWait(const WallWait&) = delete;
  WallWait& operator=(const WallWait&) = delete;

  Outcome waitUntil(WallTime at);
  // Ends the wait under way, or the next one, at once.
  void wake();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace snstock::platform
