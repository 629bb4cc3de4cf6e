// snstock: keeps the stock of product serial numbers topped up.
//
// The entry registers the replenishment run with the process-wide scheduler
// and then only waits; configuration, database and log are first touched by
// the first run, so a missing or broken configuration never keeps the
// process from starting; the start-up line only says where the file is. No
// signal handler is installed: the operating system ends the process, and
// nothing is cleaned up or flushed then.
//
// The one signal set aside is SIGPIPE: with the log piped into a reader that
// went away (`snstock --once | head -1`), a write would otherwise end the
// process wherever it is, possibly inside a batch's transaction. Ignored, the
// write fails instead and the log drops the line, as it drops any console
// line it cannot write.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/startup.h"
#include "config/reader.h"
#include "lib/apply/apply.h"
#include "lib/apply/run_summary.h"
#include "lib/apply/check.h"
#include "lib/apply/report.h"
#include "lib/apply/recovery.h"
#include "log/config_reports.h"
#include "metrics/metrics.h"
#include "platform/clock.h"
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

#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif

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
    case cli::Action::Check:
    case cli::Action::Report:
    case cli::Action::Recover:
      break;
  }

  config::Options configOptions = options.configOptions();
  // --check and --report say what is wrong with the file in their own words.
  if (options.action == cli::Action::Check || options.action == cli::Action::Report)
    configOptions.reports = false;
  config::setProcessOptions(configOptions);
  // The configuration reader reports in the log's line layout, on stdout.
  config::setProcessReporter(log::configReporter());

  if (options.action == cli::Action::Check) return runCheck(std::cout);
  if (options.action == cli::Action::Report) return runReport(std::cout, std::cerr, options.json);

  // An ordinary exit after the one run, so that whatever the run wrote is
  // flushed on the way out.
  if (options.action == cli::Action::Once) {
    return cli::runOnce(
        [] {
          Apply();
          return lastRunSummary();
        },
        std::cerr);
  }
  if (options.action == cli::Action::Recover) {
    return cli::runRecovery(
        [] {
          const RecoveryResult r = Recover();
          return cli::RecoveryOutcome{r.leftPending == 0 && !r.error, describe(r)};
        },
        std::cerr);
  }

  std::cerr << cli::startupLine(config::reader(), platform::clock().now(), platform::clock()) << std::flush;
  // A service whose runs cannot be set up says why on standard error (the
  // journal under systemd), once per reason rather than every half minute.
  // main never returns, so the reporter outlives every run.
  cli::SetupFailureReporter setupFailures(std::cerr);
  metrics::serveListener(true);  // metrics.listen is served by the scheduled service only
  auto entry = schedule::scheduler().add(
      "*/30 * * * * *", [&setupFailures] { setupFailures.run(Apply); }, /*singleton=*/true,
      schedule::kUnlimited);
  if (entry.error) {
    std::cerr << entry.error.text() << '\n';
    quit(cli::kExitUsage);
  }
  // Under systemd (Type=notify, WatchdogSec=): ready once the schedule
  // stands; then the timer thread feeds the watchdog, so a process whose
  // timer has stopped is restarted. Without NOTIFY_SOCKET both do nothing.
  (void)platform::serviceNotifier().ready("scheduled: a run at seconds 0 and 30");
  if (const auto watchdog = platform::serviceNotifier().watchdogInterval()) {
    // A third of the interval: WATCHDOG=1 goes out every second call at the
    // latest, well within the interval.
    schedule::scheduler().setTickHook(
        [] { platform::serviceNotifier().keepAlive(); },
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(*watchdog / 3),
                 std::chrono::milliseconds(1)));
  }

  // Wait for ever: the process ends only when the operating system ends it.
  std::promise<void> never;
  never.get_future().wait();
  return 0;
}
