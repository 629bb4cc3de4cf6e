// Start-up settings of the snstock process: the command line, with the
// environment as a fallback for the three configuration settings.
//
//   --config-file NAME   | SNSTOCK_CONFIG_FILE      configuration file name
//   --config-dir DIR     | SNSTOCK_CONFIG_DIR       the one folder searched
//   --no-config-reports  | SNSTOCK_CONFIG_REPORTS=off  silence the reader
//   --once                 one replenishment run in the foreground, then exit
//                          with the run's status (see the exit statuses below)
//   --check                validate the setup without side effects, then exit
//   --report [--json]      what a run would request now, then exit
//   --recover              store the journaled answers still pending, then exit
//   --export-history       the consumption history as CSV on stdout, then exit
//   --simulate TRACE       replay a consumption trace against both policies
//   --service              the Windows service, as the Service Control Manager
//                          starts it
//   --install-service      register the Windows service, then exit
//   --uninstall-service    remove the Windows service, then exit
//   --help, --version
//
// A command-line option wins over its environment variable. Values may also
// be written --config-file=NAME. Plain functions, safe from any thread.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "config/reader.h"
#include "operator/inspect.h"
#include "platform/clock.h"
#include "replenish/run_summary.h"

namespace snstock::cli {

enum class Action {
  Schedule,  // the service: run on the schedule until the process is ended
  Once,      // one run now, then exit
  Check,     // validate the setup, then exit
  Report,    // preview a run, then exit
  Recover,   // one recovery pass over the pending answers, then exit
  ExportHistory,  // the consumption history as CSV, then exit
  Simulate,       // replay a consumption trace, then exit
  Service,           // the scheduled service under the Windows Service Control Manager
  InstallService,    // register the Windows service (no other option goes with it)
  UninstallService,  // remove the Windows service
  Help,
  Version,
  Invalid,   // unknown option, missing value, stray argument
};

struct Options {
  Action action = Action::Schedule;
  std::optional<std::string> configFile;
  std::optional<std::string> configDir;
  bool configReports = true;
  bool json = false;    // --report --json
  std::string trace;    // --simulate TRACE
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
inline constexpr int kExitOk = 0;           // --once: the run logged no error entry
inline constexpr int kExitSetupFailed = 1;  // --once: the run could not be set up
inline constexpr int kExitUsage = 2;        // also: the job could not be registered
inline constexpr int kExitRunFailed = 3;    // --once: the run logged an error entry
// --once: another instance held the run lock, so this one stood back and did
// nothing; neither a success (no run happened) nor a failure (nothing is
// wrong): a caller may simply try again later.
inline constexpr int kExitStoodBack = 4;

// The text of whatever a run threw: its reason for not getting set up.
std::string reasonOf(std::exception_ptr failure);

// The one line that says why a run could not be set up, the same in the
// foreground and in the service: "snstock: run could not be set up: <reason>".
std::string setupFailureLine(std::string_view reason);
// The line for a run that got set up but could do nothing for a reason that
// persists (RunSummary::blockedBy): "snstock: runs fail until this is put
// right: <reason> (snstock --check tells more)".
std::string blockedLine(std::string_view reason);

// Runs `run` once in the foreground and ends with one line on `err`: the
// summary ("snstock: run ended: <summary>") and kExitOk, or kExitRunFailed
// when the run logged an error entry (and, when the run was blocked, the
// blocked line with its fix); a run that stood back for another instance
// says so ("snstock: run stood back: another instance holds the run lock
// ...") and gives kExitStoodBack unless it logged an error; when the run
// throws (it could not be set up), the set-up failure line and
// kExitSetupFailed.
int runOnce(const std::function<RunSummary()>& run, std::ostream& err);

// The line --once and --recover begin with on standard error: the folders
// they work in, absolute, so that one started in the wrong working directory
// shows at once. "snstock: archive …; journal …/pending, …/failed".
std::string foldersLine(const inspect::JournalView& journal);

// What a recovery pass reports, and one line for the operator.
struct RecoveryOutcome {
  bool journalFound = true;    // false: no journal in the working directory; nothing was done
  bool settled = false;        // nothing is left pending
  int32_t movedToFailed = 0;   // answers moved to failed/ in this pass: each needs a person
  std::string summary;
};
// --recover: answers are still pending, or some were moved to failed/.
inline constexpr int kExitNeedsAttention = kExitRunFailed;
// --recover: no journal here, most likely the wrong working directory.
inline constexpr int kExitNoJournal = kExitSetupFailed;

// The summary of a recovery that found no journal folder in `journal`.
std::string noJournalText(const inspect::JournalView& journal);

// Runs the recovery pass `pass` in the foreground and writes
// "snstock: recovery: " and its summary to `err`: kExitOk when nothing is
// left pending and nothing was moved to failed/, kExitNeedsAttention
// otherwise, kExitNoJournal when there was no journal to look at; when it
// throws (it could not be set up), the set-up failure line and
// kExitSetupFailed.
int runRecovery(const std::function<RecoveryOutcome()>& pass, std::ostream& err);

}  // namespace snstock::cli
