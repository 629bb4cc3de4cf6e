/*
 * Both commands change nothing on the system: each writes one line to `err`, ignores `out` and
 * returns 1.
 */
#include "platform/service_install.h"

namespace snstock::platform {

int installService(std::ostream&, std::ostream& err) {
  err << "snstock: --install-service is not available in this build\n";
  return 1;
}

int uninstallService(std::ostream&, std::ostream& err) {
  err << "snstock: --uninstall-service is not available in this build\n";
  return 1;
}

}  // namespace snstock::platform
