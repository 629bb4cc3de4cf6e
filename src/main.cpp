// snstock: keeps the stock of product serial numbers topped up.
//
// The entry registers the replenishment run with the process-wide scheduler
// and then only waits; configuration, database and log are first touched by
// the first run, so a missing or broken configuration never keeps the
// process from starting; the start-up line only says where the file is. A
// stop request from outside (a signal, Ctrl-C) lets the batch under way
// finish first (replenish/stop.h) where numbers are asked for or stored; a
// second one, and any in the other commands, ends the process at once, and
// nothing is cleaned up or flushed then (platform/process_setup.h).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "cli/options.h"
#include "cli/problem_tracker.h"
#include "cli/startup.h"
#include "config/reader.h"
#include "replenish/apply.h"
#include "replenish/request_guard.h"
#include "replenish/run_summary.h"
#include "replenish/stop.h"
#include "operator/check.h"
#include "operator/inspect.h"
#include "operator/history_export.h"
#include "operator/report.h"
#include "operator/simulate_command.h"
#include "replenish/recovery.h"
#include "log/config_reports.h"
#include "metrics/metrics.h"
#include "platform/clock.h"
#include "common/path.h"
#include "platform/process.h"
#include "platform/process_setup.h"
#include "replenish/run_watch.h"
#include "platform/service_host.h"
#include "platform/service_install.h"
#include "platform/state_folder.h"
#include "platform/service_notify.h"
#include "schedule/scheduler.h"

namespace snstock {
namespace {

// The first step of a run, until it knows its settings: reading the
// configuration and building the database handle, local work only.
constexpr std::chrono::seconds kFirstStepLimit{60};

// systemd's status line while runs can be set up.
constexpr std::string_view kScheduledStatus = "scheduled: a run at seconds 0 and 30";

// Ends the process at once, for when the scheduler's timer is running: the
// static destructors of a normal exit would pull the clock from under it.
[[noreturn]] void quit(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

// Arms the scheduled service: the start line on `info`; from then on, a
// run that cannot be set up says why on `problems` (standard error, the
// journal under systemd; the event log of a Windows service), once per
// reason rather than every half minute.
std::optional<platform::StartFailure> armSchedule(std::ostream& info, std::ostream& problems) {
  info << cli::startupLine(config::reader(), platform::clock().now(), platform::clock()) << std::flush;
  // The process never ends normally, so the reporter outlives every run.
  // Its problem also goes to systemd's status line (nothing on Windows,
  // where `problems` are the event log's warnings and `info` its
  // information entries).
  static cli::ProblemTracker setupFailures(
      problems,
      {&info, [](std::string_view status) { (void)platform::serviceNotifier().status(status); },
       [] { return lastRunSummary().blockedBy; }, &platform::clock(), [] { return lastRunSummary().runsGoOn; }},
      std::string(kScheduledStatus));
  metrics::serveListener(true);  // metrics.listen is served by the scheduled service only
  // Each run is watched: one stuck past the limit of its step (see
  // replenish/run_steps.h) is no longer reported alive. A service being
  // stopped starts no run.
  auto entry = schedule::scheduler().add(
      "*/30 * * * * *",
      [] {
        const stop::Run run;  // before the look, so that a stop cannot miss it
        if (RequestGuard::allStopped()) return;
        const RunWatch::Run watched(runWatch(), kFirstStepLimit);
        setupFailures.run(Apply);
      },
      /*singleton=*/true, schedule::kUnlimited);
  if (entry.error) return platform::StartFailure{cli::kExitUsage, entry.error.text()};
  // Under systemd (Type=notify, WatchdogSec=): ready once the schedule
  // stands; then the timer thread feeds the watchdog while the run under
  // way (if any) is within the limit of its step, so a process whose timer
  // has stopped, or whose run is stuck, is restarted. Without NOTIFY_SOCKET
  // both do nothing.
  (void)platform::serviceNotifier().ready(kScheduledStatus);
  if (const auto watchdog = platform::serviceNotifier().watchdogInterval()) {
    // A third of the interval: WATCHDOG=1 goes out every second call at the
    // latest, well within the interval.
    schedule::scheduler().setTickHook(
        [] {
          if (runWatch().alive()) platform::serviceNotifier().keepAlive();
        },
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(*watchdog / 3),
                 std::chrono::milliseconds(1)));
  }
  return std::nullopt;
}

// The commands that need no configuration; nullopt for the others.
std::optional<int> runWithoutConfiguration(const cli::Options& options) {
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
    case cli::Action::InstallService:
      return platform::installService(config::fileNames(), std::cout, std::cerr);
    case cli::Action::UninstallService:
      return platform::uninstallService(std::cout, std::cerr);
    case cli::Action::Service:
    case cli::Action::Schedule:
    case cli::Action::Once:
    case cli::Action::Check:
    case cli::Action::Report:
    case cli::Action::Recover:
    case cli::Action::ExportHistory:
    case cli::Action::Simulate:
      break;
  }
  return std::nullopt;
}

// The Windows service manager's start: the service until it is stopped.
[[noreturn]] void serveService() {
  const platform::ServiceCalls service{
      armSchedule,
      [] { stop::asked(nullptr, quit); },
      [] { return !stop::settled(); },
      [] { return stop::waitLimit() + stop::kSettle + std::chrono::seconds(5); },
      [] { return stop::waitUntilStopped() == stop::Ending::Drained ? cli::kExitOk : 1; },
  };
  const platform::ServiceRun ran = platform::runService(service);
  if (!ran.problem.empty()) std::cerr << "snstock: " << ran.problem << '\n';
  quit(ran.status);
}

// --once and --recover: both work on the archive and the journal under the
// working directory, and say first which ones. An ordinary exit after the
// one run, so that whatever the run wrote is flushed on the way out.
int runInForeground(cli::Action action) {
  const inspect::JournalView journal = inspect::viewJournal();
  std::cerr << cli::foldersLine(journal) << std::flush;
  int status = 0;
  if (action == cli::Action::Once) {
    status = cli::runOnce(
        [] {
          {
            const stop::Run run;
            Apply();
          }
          RunSummary summary = lastRunSummary();
          summary.stopRequested = stop::wasAsked();
          return summary;
        },
        std::cerr);
  } else {
    status = cli::runRecovery(
        [&journal] {
          if (!journal.exists) return cli::RecoveryOutcome{false, false, 0, cli::noJournalText(journal)};
          const stop::Run run;
          const RecoveryResult r = Recover();
          std::string summary = describe(r);
          if (r.failed > 0) summary += "; each answer moved to " + pathText(journal.failed) + " needs a person";
          return cli::RecoveryOutcome{true, r.leftPending == 0 && !r.error, r.failed, std::move(summary)};
        },
        std::cerr);
  }
  // A stop asked meanwhile has its last word in the log before the exit.
  if (stop::wasAsked()) (void)stop::waitUntilStopped();
  return status;
}

// The scheduled service (systemd's, or started by hand): until a stop
// request, when the run under way (if any) finishes its batch; a stop that
// did not have to cut it short is a clean one.
[[noreturn]] void serveSchedule() {
  if (const auto failed = armSchedule(std::cerr, std::cerr)) {
    std::cerr << failed->reason << '\n';
    quit(failed->status);
  }
  quit(stop::waitUntilStopped() == stop::Ending::Drained ? cli::kExitOk : 1);
}

}  // namespace
}  // namespace snstock

int main(int argc, char** argv) {
  using namespace snstock;

  platform::prepareProcess();

  const cli::Options options =
      cli::parse(platform::commandLineArguments(argc, argv), [](const char* name) { return platform::getEnv(name); });
  if (const std::optional<int> status = runWithoutConfiguration(options)) return *status;
  if (options.action != cli::Action::Check && options.action != cli::Action::Report) {
    // Before any other thread starts. The foreground commands also say on
    // standard error what the stop waits for.
    const bool foreground = options.action == cli::Action::Once || options.action == cli::Action::Recover;
    platform::watchStopRequests([foreground] { stop::asked(foreground ? &std::cerr : nullptr, quit); });
  }

  config::Options configOptions = options.configOptions();
  // --check and --report say what is wrong with the file in their own words.
  if (options.action == cli::Action::Check || options.action == cli::Action::Report ||
      options.action == cli::Action::Simulate || options.action == cli::Action::ExportHistory)
    configOptions.reports = false;
  // The service keeps working with the configuration it last read when the
  // file is saved broken, made unreadable or deleted under it; the other
  // commands read the file as it is.
  configOptions.keepLastGood = options.action == cli::Action::Schedule || options.action == cli::Action::Service;
  config::setProcessOptions(configOptions);
  // The configuration reader reports in the log's line layout, on stdout.
  config::setProcessReporter(log::configReporter());
  // The figures count every log entry and every run of this process.
  metrics::attach();

  if (options.action == cli::Action::Service) serveService();
  // Started from a console (an administrator's opens in System32) or by
  // systemd.
  if (const std::string problem = platform::enterStateFolder(false); !problem.empty())
    std::cerr << "snstock: " << problem << '\n';
  switch (options.action) {
    case cli::Action::Check:
      return runCheck(std::cout, configOptions.directory);
    case cli::Action::Report:
      return runReport(std::cout, std::cerr, options.json, configOptions.directory);
    case cli::Action::ExportHistory:
      return runExportHistory(std::cout, std::cerr);
    case cli::Action::Simulate:
      return runSimulate(std::cout, std::cerr, options.trace);
    case cli::Action::Once:
    case cli::Action::Recover:
      return runInForeground(options.action);
    default:
      serveSchedule();
  }
}
