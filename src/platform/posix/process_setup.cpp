#include "platform/process_setup.h"

#include "platform/freetds_config.h"

#include <pthread.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <csignal>
#include <cstdlib>
#include <thread>

namespace snstock::platform {

void prepareProcess() {
  std::signal(SIGPIPE, SIG_IGN);
  // Archive, journal, log, metrics file and state hold issued serial numbers
  // and who may log in: no world access, whoever starts the process and with
  // whatever umask (the unit sets the same).
  ::umask(::umask(0) | 0027);
  // It sets an environment variable: before any other thread runs.
  prepareFreeTdsConfig();
#ifdef __linux__
  // No core dump, whatever the limits say: one would hold the database and
  // service passwords in the clear (a watchdog's SIGABRT would write one).
  // It also keeps other processes of the same user from reading its memory.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void watchStopRequests(std::function<void()> onStop) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  // Every thread started from here on inherits the mask, so the signals
  // reach only the thread below.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::thread([stops, onStop = std::move(onStop)] {
    bool asked = false;
    for (;;) {
      int signal = 0;
      if (sigwait(&stops, &signal) != 0) continue;
      if (!asked) {
        asked = true;
        onStop();
        continue;
      }
      // The second one: what the signal does to any process.
      std::signal(signal, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
      std::raise(signal);
      std::_Exit(128 + signal);
    }
  }).detach();
}

void requestStop() {
  std::raise(SIGTERM);
  // Only where SIGTERM is blocked or ignored by whoever started us.
  std::_Exit(128 + SIGTERM);
}

}  // namespace snstock::platform
