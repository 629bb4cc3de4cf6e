/*
 * Declines to run as a service: ignores the callbacks and returns status 2.
 */
#include "platform/service_host.h"

namespace snstock::platform {

ServiceRun runService(const ServiceCalls&) {
  return {2, "--service is for Windows; on Linux the package's systemd unit runs the service "
             "(systemctl enable --now snstock)"};
}

}  // namespace snstock::platform
