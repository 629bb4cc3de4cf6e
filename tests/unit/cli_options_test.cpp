/*
 * Checks the command line from its arguments to its exit status: how options and environment
 * variables become an action with settings, how those settings reach the configuration reader, and
 * what a single run or a recovery pass prints and returns. It also follows the tracker that
 * reports a service's problems over a series of runs. Most checks go through tables of cases, with
 * injected functions in place of real runs and string streams in place of the log. The tracker
 * keeps state between runs, so the order of its steps is part of what is tested.
 */
#include "cli/options.h"
#include "cli/problem_tracker.h"

#include "test_clock.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>

namespace snstock::cli {
namespace {

using Env = std::map<std::string, std::string>;

// Parses with a map in place of the process environment, so cases neither depend on nor change
// real variables. A missing key gives nullopt while an empty value stays an empty string, which
// lets the table tell the two apart.
Options parseWith(const std::vector<std::string>& args, const Env& env) {
  return parse(args, [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(CliOptions, CommandLineAndEnvironment) {
  using S = std::optional<std::string>;
  // In the rows, {} for file or dir means no value at all, not an empty text. For Invalid, Help,
  // Version and the three service actions the last three columns are not compared, so their values
  // there prove nothing.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    Action action;
    S file;
    S dir;
    bool reports;
  };
  const Case cases[] = {
      {"nothing: the scheduled service", {}, {}, Action::Schedule, {}, {}, true},
      {"all three options",
       {"--config-file", "prod.yaml", "--config-dir", "/etc/snstock", "--no-config-reports"},
       {},
       Action::Schedule,
       "prod.yaml",
       "/etc/snstock",
       false},
      {"values after =", {"--config-file=a.toml", "--config-dir=d"}, {}, Action::Schedule, "a.toml", "d", true},
      {"environment only",
       {},
       {{"SNSTOCK_CONFIG_FILE", "e.json"}, {"SNSTOCK_CONFIG_DIR", "/srv"}, {"SNSTOCK_CONFIG_REPORTS", "off"}},
       Action::Schedule,
       "e.json",
       "/srv",
       false},
      {"command line wins over environment",
       {"--config-file", "cli.toml", "--config-dir", "cli"},
       {{"SNSTOCK_CONFIG_FILE", "env.toml"}, {"SNSTOCK_CONFIG_DIR", "env"}},
       Action::Schedule,
       "cli.toml",
       "cli",
       true},
      {"reports switched off in any case", {}, {{"SNSTOCK_CONFIG_REPORTS", "OFF"}}, Action::Schedule, {}, {}, false},
      {"reports: other words keep them on", {}, {{"SNSTOCK_CONFIG_REPORTS", "on"}}, Action::Schedule, {}, {}, true},
      {"empty variables count as unset",
       {},
       {{"SNSTOCK_CONFIG_FILE", ""}, {"SNSTOCK_CONFIG_DIR", ""}, {"SNSTOCK_CONFIG_REPORTS", ""}},
       Action::Schedule,
       {},
       {},
       true},
      {"once with settings", {"--once", "--config-dir", "x"}, {}, Action::Once, {}, "x", true},
      {"help", {"--help"}, {}, Action::Help, {}, {}, true},
      {"help wins when first", {"--help", "--bogus"}, {}, Action::Help, {}, {}, true},
      {"version", {"--version"}, {}, Action::Version, {}, {}, true},
      {"unknown option", {"--bogus"}, {}, Action::Invalid, {}, {}, true},
      {"unknown option after a good one", {"--once", "-x"}, {}, Action::Invalid, {}, {}, true},
      {"stray argument", {"config.toml"}, {}, Action::Invalid, {}, {}, true},
      {"missing value at the end", {"--config-file"}, {}, Action::Invalid, {}, {}, true},
      {"missing value before an option", {"--config-dir", "--once"}, {}, Action::Invalid, {}, {}, true},
      {"empty value", {"--config-file="}, {}, Action::Invalid, {}, {}, true},
      {"value on a switch", {"--once=yes"}, {}, Action::Invalid, {}, {}, true},
      {"single-dash long option", {"-once"}, {}, Action::Invalid, {}, {}, true},
      {"check with settings", {"--check", "--config-file", "c.toml"}, {}, Action::Check, "c.toml", {}, true},
      {"report", {"--report"}, {}, Action::Report, {}, {}, true},
      {"report as JSON", {"--json", "--report"}, {}, Action::Report, {}, {}, true},
      {"JSON without report", {"--check", "--json"}, {}, Action::Invalid, {}, {}, true},
      {"two commands", {"--once", "--check"}, {}, Action::Invalid, {}, {}, true},
      {"recover", {"--recover"}, {}, Action::Recover, {}, {}, true},
      {"recover and once together", {"--recover", "--once"}, {}, Action::Invalid, {}, {}, true},
      {"the Windows service", {"--service"}, {}, Action::Service, {}, {}, true},
      {"the Windows service with an option", {"--service", "--once"}, {}, Action::Invalid, {}, {}, true},
      {"install the service", {"--install-service"}, {}, Action::InstallService, {}, {}, true},
      {"remove the service", {"--uninstall-service"}, {}, Action::UninstallService, {}, {}, true},
      {"install with another option", {"--install-service", "--config-dir", "x"}, {}, Action::Invalid, {}, {}, true},
      {"install and remove together", {"--uninstall-service", "--install-service"}, {}, Action::Invalid, {}, {}, true},
  };
  // The trace names the row in each failure message, since all rows share the same checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = parseWith(c.args, c.env);
    EXPECT_EQ(o.action, c.action) << o.problem;
    // A refused command line must carry an explanation; its settings are not compared, because
    // parsing may have stopped part way.
    if (c.action == Action::Invalid) {
      EXPECT_FALSE(o.problem.empty());
      continue;
    }
    if (c.action == Action::Help || c.action == Action::Version || c.action == Action::Service ||
        c.action == Action::InstallService || c.action == Action::UninstallService)
      continue;
    // JSON output is expected only where the row's first argument is --json, so a new report row
    // must put it first to expect it. The action is tested before front(), which keeps the rows
    // with no arguments from reading an empty vector.
    EXPECT_EQ(o.json, c.action == Action::Report && c.args.front() == "--json");
    EXPECT_EQ(o.configFile, c.file);
    EXPECT_EQ(o.configDir, c.dir);
    EXPECT_EQ(o.configReports, c.reports);
  }
}

TEST(CliOptions, BecomeTheReaderSettings) {
  // With nothing given, the file name falls back to config.toml, the directory stays unset rather
  // than empty, and reports stay on.
  auto plain = parseWith({}, {}).configOptions();
  EXPECT_EQ(plain.fileName, "config.toml");
  EXPECT_FALSE(plain.directory.has_value());
  EXPECT_TRUE(plain.reports);

  auto set = parseWith({"--config-file", "x.ini", "--config-dir", "cfg", "--no-config-reports"}, {})
                 .configOptions();
  EXPECT_EQ(set.fileName, "x.ini");
  EXPECT_EQ(set.directory, std::filesystem::path("cfg"));
  EXPECT_FALSE(set.reports);
}

// The exit status and the exact line are checked together. The RunSummary values stand in the
// order of the printed line: {4, 6, 3, 1500, 1} reads as 4 products, 6 rules, 3 batches, 1500
// serial numbers and 1 failed, and that one failure is enough for kExitRunFailed.
TEST(CliOptions, RunOnceEndsWithOneLineAndTheRunsStatus) {
  struct Case {
    const char* name;
    // A function rather than a ready summary, so that a row can also throw. runOnce has to turn
    // even a thrown int into a line and a status; an exception that escaped it would fail the
    // test.
    std::function<RunSummary()> run;
    int status;
    const char* line;
  };
  const Case cases[] = {
      {"clean run", [] { return RunSummary{4, 6, 3, 1500, 0}; }, kExitOk,
       "snstock: run ended: 4 products, 6 rules, 3 batches stored (1500 serial numbers), 0 failed\n"},
      {"an error entry", [] { return RunSummary{4, 6, 3, 1500, 1}; }, kExitRunFailed,
       "snstock: run ended: 4 products, 6 rules, 3 batches stored (1500 serial numbers), 1 failed\n"},
      {"ones are singular", [] { return RunSummary{1, 1, 1, 1, 2}; }, kExitRunFailed,
       "snstock: run ended: 1 product, 1 rule, 1 batch stored (1 serial number), 2 failed\n"},
      {"nothing to do", [] { return RunSummary{}; }, kExitOk,
       "snstock: run ended: 0 products, 0 rules, 0 batches stored (0 serial numbers), 0 failed\n"},
      {"set-up failure",
       []() -> RunSummary { throw std::runtime_error("the configuration has no database section"); },
       kExitSetupFailed, "snstock: run could not be set up: the configuration has no database section\n"},
      {"anything else thrown", []() -> RunSummary { throw 7; }, kExitSetupFailed,
       "snstock: run could not be set up: an unknown failure\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream err;
    EXPECT_EQ(runOnce(c.run, err), c.status);
    EXPECT_EQ(err.str(), c.line);
  }
}

// The service says why its runs cannot be set up once per reason, not at
// every firing; a run that got set up in between makes the next failure new.
TEST(CliOptions, TheServiceReportsEachSetUpFailureOnce) {
  std::ostringstream err;
  ProblemTracker reporter(err);
  // Seven runs, six of them failing, give three lines: the first "no file", the first "parse
  // error", and the last "parse error", which counts as new because the nullptr run before it
  // succeeded.
  const char* runs[] = {"no file", "no file", "no file", "parse error", "parse error", nullptr, "parse error"};
  for (const char* reason : runs) {
    auto job = [reason] {
      if (reason) throw std::runtime_error(reason);
    };
    if (reason) {
      // Reporting must not swallow the exception: run rethrows it even when the repeated reason
      // adds no line to the log.
      EXPECT_THROW(reporter.run(job), std::runtime_error) << "the scheduler still sees the failure";
    } else {
      EXPECT_NO_THROW(reporter.run(job));
    }
  }
  // The whole text is compared, so a line for a repeated reason, or for the successful run, would
  // fail here too.
  EXPECT_EQ(err.str(),
            "snstock: run could not be set up: no file\n"
            "snstock: run could not be set up: parse error\n"
            "snstock: run could not be set up: parse error\n");
}

// The service's current problem, wherever it comes from (a run that cannot
// be set up, a run blocked by a refused login): the log hears it when it
// appears, when it changes and once an hour while it lasts; the status line
// when it appears and changes; both when runs can be set up again.
TEST(CliOptions, TheServiceTellsItsCurrentProblemUntilItIsGone) {
  testing::TestClock clock({}, testing::TestClock::Monotonic::stepped);
  std::ostringstream err, recovered;
  std::vector<std::string> statuses;
  // The tracker reads these two through callbacks that capture them by reference, so a step
  // changes what it sees by assigning them before the run.
  std::string blocked;
  bool goesOn = false;
  // The final argument is the status text sent once the problem is gone; the sixth step expects
  // exactly "scheduled".
  ProblemTracker reporter(err,
                          {&recovered, [&](std::string_view s) { statuses.emplace_back(s); },
                           [&] { return blocked; }, &clock, [&] { return goesOn; }},
                          "scheduled");
  auto fails = [](const char* reason) { return [reason] { throw std::runtime_error(reason); }; };
  auto works = [] {};
  // One run and all it may tell. The steps share one tracker and build on each other: the same
  // failure is logged at minute 0, silent at 59 and logged again at 60, without a second status. A
  // job that works can still leave a problem through blockedBy, and goesOn changes the wording
  // from "not working" to "needs attention".
  struct Step {
    std::function<void()> job;
    std::string blockedBy;
    std::chrono::minutes after;
    std::string line;    // what the log hears
    std::string status;  // the status line sent, if any
    std::string back;    // the recovered line
    bool goesOn = false;  // the runs go on despite it (the last good configuration)
  } steps[] = {
      {fails("cannot read /etc/snstock/config.toml"), "", std::chrono::minutes(0),
       "snstock: run could not be set up: cannot read /etc/snstock/config.toml\n",
       "not working: cannot read /etc/snstock/config.toml — run snstock --check as ", ""},
      {fails("cannot read /etc/snstock/config.toml"), "", std::chrono::minutes(59), "", "", ""},
      {fails("cannot read /etc/snstock/config.toml"), "", std::chrono::minutes(1),
       "snstock: run could not be set up: cannot read /etc/snstock/config.toml\n", "", ""},
      {works, "Login failed; the password comes from passFile (/etc/snstock/db-pass)", std::chrono::minutes(0),
       "snstock: runs fail until this is put right: Login failed; the password comes from passFile "
       "(/etc/snstock/db-pass) (snstock --check tells more)\n",
       "not working: Login failed; the password comes from passFile (/etc/snstock/db-pass) — run snstock "
       "--check as ",
       ""},
      {works, "Cannot parse configuration file \"/etc/snstock/config.toml\": oops (line 2, column 18)",
       std::chrono::minutes(0),
       "snstock: runs go on, but this needs a person: Cannot parse configuration file "
       "\"/etc/snstock/config.toml\": oops (line 2, column 18) (snstock --check tells more)\n",
       "needs attention: Cannot parse configuration file \"/etc/snstock/config.toml\": oops (line 2, column 18) — "
       "run snstock --check as ",
       "", true},
      {works, "", std::chrono::minutes(0), "", "scheduled", "snstock: runs can be set up again\n"},
      {works, "", std::chrono::minutes(0), "", "", ""},
  };
  for (const Step& s : steps) {
    // Time and the callbacks' values must be in place before the run, and the outputs emptied, so
    // that the checks below see this step alone.
    clock.advance(s.after);
    blocked = s.blockedBy;
    goesOn = s.goesOn;
    err.str("");
    recovered.str("");
    statuses.clear();
    // A failing job's exception comes back out of run; it is caught here so that the remaining
    // steps still follow.
    try {
      reporter.run(s.job);
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(err.str(), s.line);
    EXPECT_EQ(recovered.str(), s.back);
    // An empty status means that none may be sent. The message after << is evaluated only on
    // failure, so front() is not called on an empty vector.
    if (s.status.empty()) {
      EXPECT_TRUE(statuses.empty()) << statuses.front();
    } else {
      // ASSERT leaves the test when the count is wrong, which protects the index on the next line.
      ASSERT_EQ(statuses.size(), 1u);
      // rfind with position 0 tests for a prefix: the expected texts stop at "--check as ", and
      // what follows is left open.
      EXPECT_EQ(statuses[0].rfind(s.status, 0), 0u) << statuses[0];
    }
  }
}

// --recover exits 0 only when every answer is settled and none needs a
// person; a working directory without a journal is not a clean result.
TEST(CliOptions, RecoveryExitsZeroOnlyWhenNothingIsLeftForAPerson) {
  struct Case {
    const char* name;
    std::function<RecoveryOutcome()> pass;
    int status;
    const char* line;
  };
  // Only {true, true, 0} exits with kExitOk. A false second value or a count above 0 gives
  // kExitNeedsAttention, and a false first value gives kExitNoJournal, although its count is 0 as
  // well.
  const Case cases[] = {
      {"all stored", [] { return RecoveryOutcome{true, true, 0, "2 batches stored"}; }, kExitOk,
       "snstock: recovery: 2 batches stored\n"},
      {"some left pending", [] { return RecoveryOutcome{true, false, 0, "1 left pending"}; },
       kExitNeedsAttention, "snstock: recovery: 1 left pending\n"},
      {"one moved to failed/",
       [] { return RecoveryOutcome{true, true, 1, "1 moved to failed/"}; },
       kExitNeedsAttention, "snstock: recovery: 1 moved to failed/\n"},
      {"no journal here", [] { return RecoveryOutcome{false, false, 0, "no journal here"}; },
       kExitNoJournal, "snstock: recovery: no journal here\n"},
      {"could not be set up", []() -> RecoveryOutcome { throw std::runtime_error("no database section"); },
       kExitSetupFailed, "snstock: run could not be set up: no database section\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream err;
    // The outcome's own text is printed after "snstock: recovery: ", whereas a thrown error gets
    // the same set-up line and status as in runOnce.
    EXPECT_EQ(runRecovery(c.pass, err), c.status);
    EXPECT_EQ(err.str(), c.line);
  }
}

}  // namespace
}  // namespace snstock::cli
