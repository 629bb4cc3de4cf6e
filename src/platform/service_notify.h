// ServiceNotifier: tells the service manager (systemd, Type=notify) how the
// process is doing, over the manager's notification socket: one datagram of
// "KEY=value" lines to the AF_UNIX socket named by NOTIFY_SOCKET (a path, or
// an abstract name written with a leading '@'). This is the whole protocol
// that sd_notify(3) speaks; no library is needed for it. Windows has no such
// manager: there the notifier is always off.
//
// ready() says the service is up (READY=1); keepAlive() feeds the watchdog
// (WATCHDOG=1) at most once per half of the interval that WATCHDOG_USEC
// grants, so a caller may invoke it as often as it likes. Without
// NOTIFY_SOCKET (started by hand, by a test, by another manager) every call
// does nothing. A failed send is dropped: the manager restarting a process
// it cannot hear from is the right outcome, and nothing else can be done.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/clock.h"

namespace snstock::platform {

class ServiceNotifier {
 public:
  // `socket` empty: notifications are off. `watchdog`: the interval within
  // which the manager wants to hear WATCHDOG=1; none when it watches nothing.
  // `clock` must outlive the notifier.
  ServiceNotifier(std::string socket, std::optional<std::chrono::microseconds> watchdog,
                  const Clock& clock);
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // From NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID (the interval counts
  // only when WATCHDOG_PID is absent or names this process, as systemd
  // intends for processes that fork).
  static std::optional<std::chrono::microseconds> watchdogFromEnvironment();

  bool enabled() const { return !socket_.empty(); }
  std::optional<std::chrono::microseconds> watchdogInterval() const { return watchdog_; }

  // Sends `state` (newline-separated assignments) as one datagram.
  Error send(std::string_view state) const;
  // READY=1 with a STATUS line for `systemctl status`.
  Error ready(std::string_view status);
  // A new STATUS line (one line: line breaks become spaces).
  Error status(std::string_view text) const {
    std::string line = "STATUS=";
    for (const char c : text) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
    return send(line);
  }
  // WATCHDOG=1 when half the watchdog interval has passed since the last one
  // (or none was sent yet); nothing otherwise, or when no watchdog is set.
  void keepAlive();

 private:
  const std::string socket_;
  const std::optional<std::chrono::microseconds> watchdog_;
  const Clock& clock_;
  // Monotonic time of the last WATCHDOG=1, in nanoseconds; min() for never.
  std::atomic<int64_t> lastKeepAlive_;
};

// The process-wide notifier, from the environment at its first use.
ServiceNotifier& serviceNotifier();

}  // namespace snstock::platform
