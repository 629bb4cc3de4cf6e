// Windows has no systemd and no notification socket: the notifier is always
// off (enabled() is false) and every call does nothing. A Windows service
// tells the service control manager how it is doing through its own API.
#include "platform/service_notify.h"

#include <limits>
#include <memory>

namespace snstock::platform {

ServiceNotifier::ServiceNotifier(std::string socket, std::optional<std::chrono::microseconds> watchdog,
                                 const Clock& clock)
    : socket_(std::move(socket)),
      watchdog_(watchdog),
      clock_(clock),
      lastKeepAlive_(std::numeric_limits<int64_t>::min()) {}

std::optional<std::chrono::microseconds> ServiceNotifier::watchdogFromEnvironment() { return std::nullopt; }

Error ServiceNotifier::send(std::string_view) const { return {}; }

Error ServiceNotifier::ready(std::string_view) { return {}; }

void ServiceNotifier::keepAlive() { (void)clock_; }  // nothing to pace

ServiceNotifier& serviceNotifier() {
  static const SystemClock systemClock;
  static ServiceNotifier* const instance =
      std::make_unique<ServiceNotifier>(std::string(), std::nullopt, systemClock).release();
  return *instance;
}

}  // namespace snstock::platform
