// snstock: keeps the stock of product serial numbers topped up.
//
// The entry registers the replenishment run with the process-wide scheduler
// and then only waits; configuration, database and log are first touched by
// the first run, so a missing or broken configuration never keeps the
// process from starting. No signal handler is installed: the operating
// system ends the process, and nothing is cleaned up or flushed then.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "cli/options.h"
#include "config/reader.h"
#include "lib/apply/apply.h"
#include "log/config_reports.h"
#include "platform/process.h"
#include "platform/service_notify.h"
#include "schedule/scheduler.h"

namespace {

// Ends the process at once, for when the scheduler's timer is running: the
// static destructors of a normal exit would pull the clock from under it.
[[noreturn]] void quit(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace snstock;

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  cli::Options options = cli::parse(args, [](const char* name) { return platform::getEnv(name); });
  switch (options.action) {
    case cli::Action::Help:
      std::cout << cli::usage();
      return cli::kExitOk;
    case cli::Action::Version:
      std::cout << cli::versionText();
      return cli::kExitOk;
    case cli::Action::Invalid:
      std::cerr << "snstock: " << options.problem << "\n\n" << cli::usage();
      return cli::kExitUsage;
    case cli::Action::Schedule:
    case cli::Action::Once:
      break;
  }

  config::setProcessOptions(options.configOptions());
  // The configuration reader reports in the log's line layout, on stdout.
  config::setProcessReporter(log::configReporter());

  // An ordinary exit after the one run, so that whatever the run wrote is
  // flushed on the way out.
  if (options.action == cli::Action::Once) return cli::runOnce(Apply, std::cerr);

  auto entry = schedule::scheduler().add("*/30 * * * * *", Apply, /*singleton=*/true,
                                         schedule::kUnlimited);
  if (entry.error) {
    std::cerr << entry.error.text() << '\n';
    quit(cli::kExitUsage);
  }
  // Under systemd (Type=notify, WatchdogSec=): ready once the schedule
  // stands; then the timer thread feeds the watchdog, so a process whose
  // timer has stopped is restarted. Without NOTIFY_SOCKET both do nothing.
  (void)platform::serviceNotifier().ready("scheduled: a run at seconds 0 and 30");
  schedule::scheduler().setTickHook([] { platform::serviceNotifier().keepAlive(); });

  // Wait for ever: the process ends only when the operating system ends it.
  std::promise<void> never;
  never.get_future().wait();
  return 0;
}
