#include "platform/wall_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace snstock::platform {

namespace {

// Arms `fd` (a CLOCK_REALTIME timerfd) so that reading it fails with
// ECANCELED once the wall clock has been set; it expires on its own only a
// year from now. It stays armed between waits, so a set of the clock while
// nobody waits ends the next wait.
bool armClockSetTimer(int fd) {
  itimerspec spec{};
  if (::clock_gettime(CLOCK_REALTIME, &spec.it_value) != 0) return false;
  spec.it_value.tv_sec += 365L * 24 * 3600;
  return ::timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) == 0;
}

}  // namespace

struct WallWait::Impl {
  // -1 where the system had none to give; then waits end within a second.
  int wakeFd = -1;
  int clockSetFd = -1;
};

WallWait::WallWait() : impl_(std::make_unique<Impl>()) {
  impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl_->clockSetFd = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  if (impl_->clockSetFd >= 0 && !armClockSetTimer(impl_->clockSetFd)) {
    ::close(impl_->clockSetFd);
    impl_->clockSetFd = -1;
  }
}

WallWait::~WallWait() {
  if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
  if (impl_->clockSetFd >= 0) ::close(impl_->clockSetFd);
}

void WallWait::wake() {
  if (impl_->wakeFd < 0) return;  // the waiter looks again within a second
  const uint64_t one = 1;
  // A full counter already wakes the waiter; nothing else can fail here.
  (void)!::write(impl_->wakeFd, &one, sizeof one);
}

WallWait::Outcome WallWait::waitUntil(WallTime at) {
  using namespace std::chrono;
  Impl& m = *impl_;
  auto left = std::max(at - system_clock::now(), WallTime::duration::zero());
  // Without its descriptors the wait cannot be cut short: it ends every second.
  if (m.wakeFd < 0 || m.clockSetFd < 0) left = std::min<WallTime::duration>(left, seconds(1));
  pollfd fds[2] = {{m.wakeFd, POLLIN, 0}, {m.clockSetFd, POLLIN, 0}};
  const auto secs = duration_cast<seconds>(left);
  const timespec timeout{static_cast<time_t>(secs.count()),
                         static_cast<long>(duration_cast<nanoseconds>(left - secs).count())};
  // The time has come, or a signal arrived: either way the caller looks again.
  if (::ppoll(fds, 2, &timeout, nullptr) <= 0) return Outcome::TimeReached;
  const bool woken = (fds[0].revents & POLLIN) != 0;
  if (woken) {
    uint64_t count = 0;
    (void)!::read(m.wakeFd, &count, sizeof count);
  }
  if (!(fds[1].revents & POLLIN)) return woken ? Outcome::Woken : Outcome::TimeReached;
  uint64_t expirations = 0;
  const bool clockSet = ::read(m.clockSetFd, &expirations, sizeof expirations) < 0 && errno == ECANCELED;
  if (!armClockSetTimer(m.clockSetFd)) {
    ::close(m.clockSetFd);
    m.clockSetFd = -1;
  }
  if (clockSet) return Outcome::ClockSet;
  return woken ? Outcome::Woken : Outcome::TimeReached;
}

}  // namespace snstock::platform
