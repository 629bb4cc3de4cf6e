#include "platform/process_setup.h"

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>

namespace snstock::platform {

void prepareProcess() {
  std::signal(SIGPIPE, SIG_IGN);
  // Archive, journal, log, metrics file and state hold issued serial numbers
  // and who may log in: no world access, whoever starts the process and with
  // whatever umask (the unit sets the same).
  ::umask(::umask(0) | 0027);
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void requestStop() {
  std::raise(SIGTERM);
  // Only where SIGTERM is blocked or ignored by whoever started us.
  std::_Exit(128 + SIGTERM);
}

}  // namespace snstock::platform
