// Start-up settings of the snstock process: the command line, with the
// environment as a fallback for the three configuration settings.
//
//   --config-file NAME   | SNSTOCK_CONFIG_FILE      configuration file name
//   --config-dir DIR     | SNSTOCK_CONFIG_DIR       the one folder searched
//   --no-config-reports  | SNSTOCK_CONFIG_REPORTS=off  silence the reader
//   --once                 one replenishment run in the foreground, then exit
//   --recover              store the journaled answers still pending, then exit
//   --help, --version
//
// A command-line option wins over its environment variable. Values may also
// be written --config-file=NAME. Plain functions, safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "config/reader.h"

namespace snstock::cli {

enum class Action {
  Schedule,  // the service: run on the schedule until the process is ended
  Once,      // one run now, then exit
  Recover,   // one recovery pass over the pending answers, then exit
  Help,
  Version,
  Invalid,   // unknown option, missing value, stray argument
};

struct Options {
  Action action = Action::Schedule;
  std::optional<std::string> configFile;
  std::optional<std::string> configDir;
  bool configReports = true;
  std::string problem;  // what is wrong, for Action::Invalid

  // The settings of the process-wide configuration reader.
  config::Options configOptions() const;
};

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// `args` excludes the program name.
Options parse(const std::vector<std::string>& args, const EnvLookup& env);

std::string usage();
std::string versionText();

// Exit statuses of the process.
inline constexpr int kExitOk = 0;
inline constexpr int kExitRunFailed = 1;  // --once: the run ended by a set-up failure
inline constexpr int kExitUsage = 2;      // also: the job could not be registered

// Runs `job` once in the foreground: kExitOk when it returns; when it throws,
// writes "snstock: " and the failure's text to `err` and gives kExitRunFailed.
int runOnce(const std::function<void()>& job, std::ostream& err);

// What a recovery pass reports: whether nothing is left pending, and one
// line for the operator.
struct RecoveryOutcome {
  bool settled = false;
  std::string summary;
};
inline constexpr int kExitLeftPending = 3;  // --recover: answers are still pending

// Runs the recovery pass `pass` in the foreground and writes
// "snstock: recovery: " and its summary to `err`: kExitOk when nothing is
// left pending, kExitLeftPending when something is; when it throws, as
// runOnce.
int runRecovery(const std::function<RecoveryOutcome()>& pass, std::ostream& err);

}  // namespace snstock::cli
