#include "platform/wall_wait.h"

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <windows.h>

#include <algorithm>
#include <cstdint>

namespace snstock::platform {

namespace {

using namespace std::chrono;

// A move of the wall clock against the monotonic one larger than this is a
// set of the clock; smaller ones are the jitter of reading two clocks and
// the slewing of a time service, which the scheduler's margin absorbs.
constexpr milliseconds kSetThreshold{50};

// Windows' FILETIME counts 100 ns steps from 1601-01-01 (UTC).
constexpr int64_t kFileTimeAtUnixEpoch = 116444736000000000LL;

nanoseconds wallAhead() {
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()) -
         duration_cast<nanoseconds>(steady_clock::now().time_since_epoch());
}

}  // namespace

struct WallWait::Impl {
  // Null where the system had none to give; then waits end within a second.
  HANDLE timer = nullptr;  // absolute: fires by the wall clock
  HANDLE wakeEvent = nullptr;  // auto-reset
  // How far the wall clock was ahead of the monotonic one when the last wait
  // ended (or at construction): a set between two waits ends the next one.
  nanoseconds offset{};
};

WallWait::WallWait() : impl_(std::make_unique<Impl>()) {
  impl_->timer = ::CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
  impl_->wakeEvent = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  impl_->offset = wallAhead();
}

WallWait::~WallWait() {
  if (impl_->timer) ::CloseHandle(impl_->timer);
  if (impl_->wakeEvent) ::CloseHandle(impl_->wakeEvent);
}

void WallWait::wake() {
  if (impl_->wakeEvent) ::SetEvent(impl_->wakeEvent);  // else the waiter looks within a second
}

WallWait::Outcome WallWait::waitUntil(WallTime at) {
  Impl& m = *impl_;
  auto movedSince = [&m] {
    const nanoseconds now = wallAhead();
    const nanoseconds moved = now - m.offset;
    m.offset = now;
    return moved >= kSetThreshold || moved <= -kSetThreshold;
  };
  if (movedSince()) return Outcome::ClockSet;

  auto left = std::max(at - system_clock::now(), WallTime::duration::zero());
  bool timerSet = false;
  if (m.timer) {
    // A positive due time is absolute, in FILETIME units: the timer follows
    // any set of the clock and fires when the wall clock reads `at`.
    LARGE_INTEGER due;
    due.QuadPart = duration_cast<duration<int64_t, std::ratio<1, 10'000'000>>>(at.time_since_epoch()).count() +
                   kFileTimeAtUnixEpoch;
    timerSet = ::SetWaitableTimer(m.timer, &due, 0, nullptr, nullptr, FALSE) != 0;
  }
  // Without the timer or the event the wait cannot be cut short: it ends every second.
  if (!timerSet || !m.wakeEvent) left = std::min<WallTime::duration>(left, seconds(1));
  // Also bounded by the monotonic clock: a wall clock set backwards does not
  // stretch the wait beyond the moment it stood for.
  const auto ms = duration_cast<milliseconds>(left + milliseconds(1) - nanoseconds(1));
  const DWORD timeout = static_cast<DWORD>(std::min<int64_t>(ms.count(), 0x7fffffff));
  HANDLE handles[2];
  DWORD count = 0;
  if (m.wakeEvent) handles[count++] = m.wakeEvent;
  if (timerSet) handles[count++] = m.timer;
  const DWORD r = count ? ::WaitForMultipleObjects(count, handles, FALSE, timeout)
                        : (::Sleep(timeout), WAIT_TIMEOUT);
  if (timerSet) ::CancelWaitableTimer(m.timer);
  if (movedSince()) return Outcome::ClockSet;
  return m.wakeEvent && r == WAIT_OBJECT_0 ? Outcome::Woken : Outcome::TimeReached;
}

}  // namespace snstock::platform
