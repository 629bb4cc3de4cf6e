// snstock: keeps the stock of product serial numbers topped up.
//
// The entry registers the replenishment run with the process-wide scheduler
// and then only waits; configuration, database and log are first touched by
// the first run, so a missing or broken configuration never keeps the
// process from starting; the start-up line only says where the file is. No signal handler is installed: the operating
// system ends the process, and nothing is cleaned up or flushed then.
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
#include "lib/apply/check.h"
#include "lib/apply/report.h"
#include "log/config_reports.h"
#include "platform/clock.h"
#include "platform/process.h"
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
    case cli::Action::Check:
    case cli::Action::Report:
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
  if (options.action == cli::Action::Once) return cli::runOnce(Apply, std::cerr);

  std::cerr << cli::startupLine(config::reader(), platform::clock().now(), platform::clock()) << std::flush;
  auto entry = schedule::scheduler().add("*/30 * * * * *", Apply, /*singleton=*/true,
                                         schedule::kUnlimited);
  if (entry.error) {
    std::cerr << entry.error.text() << '\n';
    quit(cli::kExitUsage);
  }

  // Wait for ever: the process ends only when the operating system ends it.
  std::promise<void> never;
  never.get_future().wait();
  return 0;
}
