#include "platform/process_setup.h"

#include <csignal>
#include <cstdlib>

namespace snstock::platform {

void prepareProcess() { std::signal(SIGPIPE, SIG_IGN); }

void requestStop() {
  std::raise(SIGTERM);
  // Only where SIGTERM is blocked or ignored by whoever started us.
  std::_Exit(128 + SIGTERM);
}

}  // namespace snstock::platform
