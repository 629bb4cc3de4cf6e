/*
 * Sends state messages to the service manager over the datagram socket named in the environment.
 * ready() and keepAlive() both go through send(), which does nothing when no socket is set.
 * keepAlive() may be called as often as wanted from several threads: an atomic time stamp limits
 * it to about one message per half watchdog period.
 */
#include "platform/service_notify.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#include "platform/posix/fd.h"
#include "platform/process.h"

namespace snstock::platform {

namespace {

// Stands for no message sent yet. It must be tested before subtracting, since now minus this value
// would overflow.
constexpr int64_t kNever = std::numeric_limits<int64_t>::min();

int64_t nanosSinceEpoch(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::optional<int64_t> positiveNumber(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  int64_t value = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, value);
  // The whole text must be a number above zero: "30s" is refused because parsing stops before the
  // end.
  if (ec != std::errc() || ptr != end || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

ServiceNotifier::ServiceNotifier(std::string socket,
                                 std::optional<std::chrono::microseconds> watchdog,
                                 const Clock& clock)
    : socket_(std::move(socket)), watchdog_(watchdog), clock_(clock), lastKeepAlive_(kNever) {}

std::optional<std::chrono::microseconds> ServiceNotifier::watchdogFromEnvironment() {
  auto usec = positiveNumber(getEnv("WATCHDOG_USEC"));
  if (!usec) return std::nullopt;
  // Meant for another process of the same service (one that forked us).
  if (auto pid = getEnv("WATCHDOG_PID"); pid && !pid->empty()) {
    auto value = positiveNumber(pid);
    // A pid that cannot be parsed counts as another process's, so the watchdog stays off.
    if (!value || *value != static_cast<int64_t>(::getpid())) return std::nullopt;
  }
  return std::chrono::microseconds(*usec);
}

Error ServiceNotifier::send(std::string_view state) const {
  if (socket_.empty()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly shorter than sun_path, which leaves room for a path's terminating zero. The empty
  // case has returned above, so socket_[0] exists.
  if (socket_.size() >= sizeof(addr.sun_path) || (socket_[0] != '/' && socket_[0] != '@')) {
    return Error::of(fmt::format("NOTIFY_SOCKET \"{}\" is not a socket address", socket_));
  }
  std::memcpy(addr.sun_path, socket_.data(), socket_.size());
  // An abstract socket's name starts with a zero byte and is not terminated.
  if (socket_[0] == '@') addr.sun_path[0] = '\0';
  // A path counts its terminating zero, an abstract name does not: with sun_path at offset 2,
  // "/run/x" gives 2 + 6 + 1 = 9 and "@x" gives 2 + 2 = 4.
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size() + (socket_[0] == '/'));

  Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    return Error::of(fmt::format("notification socket: {}", std::strerror(errno)));
  }
  // Never wait on a manager whose queue is full: the message is dropped.
  ssize_t sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                          reinterpret_cast<const sockaddr*>(&addr), length);
  if (sent < 0) {
    return Error::of(fmt::format("notify {}: {}", socket_, std::strerror(errno)));
  }
  return {};
}

Error ServiceNotifier::ready(std::string_view status) {
  return send(fmt::format("READY=1\nSTATUS={}", status));
}

void ServiceNotifier::keepAlive() {
  if (socket_.empty() || !watchdog_) return;
  const int64_t now = nanosSinceEpoch(clock_.monotonic());
  // Half the period leaves a margin before the time-out: with 30 s, a call 14 s after the last
  // message returns without sending.
  const int64_t half = std::chrono::nanoseconds(*watchdog_).count() / 2;
  int64_t last = lastKeepAlive_.load();
  if (last != kNever && now - last < half) return;
  // One caller wins the slot; a concurrent one sees the new time and stays quiet.
  if (!lastKeepAlive_.compare_exchange_strong(last, now)) return;
  (void)send("WATCHDOG=1");
}

ServiceNotifier& serviceNotifier() {
  // Its own system clock: a test's clock must not decide when systemd hears.
  static const SystemClock systemClock;
  // The environment is read once, on the first call. The instance is released and never deleted,
  // so no destructor ends it at exit.
  static ServiceNotifier* const instance =
      std::make_unique<ServiceNotifier>(getEnv("NOTIFY_SOCKET").value_or(""),
                                        ServiceNotifier::watchdogFromEnvironment(), systemClock)
          .release();
  return *instance;
}

}  // namespace snstock::platform
