/*
 * Answers both service commands with a refusal on the error stream and status 2; their other
 * arguments are ignored.
 */
#include "platform/service_install.h"

namespace snstock::platform {

namespace {

// The returned 2 becomes the result of either command.
int notHere(std::ostream& err, const char* option) {
  err << "snstock: " << option
      << " is for Windows; on Linux the package's systemd unit runs the service (systemctl enable --now snstock)\n";
  return 2;
}

}  // namespace

int installService(std::span<const char* const>, std::ostream&, std::ostream& err) { return notHere(err, "--install-service"); }

int uninstallService(std::ostream&, std::ostream& err) { return notHere(err, "--uninstall-service"); }

}  // namespace snstock::platform
