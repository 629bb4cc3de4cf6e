/*
 * Turns the command line and the environment into one Options value, and runs the foreground
 * passes whose result becomes the exit status. parse() has readWords() collect the words into a
 * Words first, and only then weighs them against each other and lets the environment fill the
 * gaps. A mistake travels as Action::Invalid with its text in `problem`, not as an exception.
 * runOnce() and runRecovery() wrap their pass in a lambda that yields a status and a text, and
 * share runForeground(), which turns a throw into the set-up failure. No state is kept between
 * calls.
 */
#include "cli/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <tuple>
#include <utility>

#include "common/path.h"
#include "platform/file_access.h"
#include "platform/state_folder.h"

namespace snstock::cli {
namespace {

// Takes its argument by value so that the ASCII letters can be lowered in place: "OFF" and "No"
// count as off. Other text, such as "disabled", leaves the reports on.
bool isOff(std::string value) {
  for (char& c : value) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return value == "off" || value == "false" || value == "no" || value == "0";
}

Options invalid(std::string problem) {
  Options o;
  o.action = Action::Invalid;
  o.problem = std::move(problem);
  return o;
}

}  // namespace

// Copies the name and the folder only when one was given, so that the defaults of config::Options
// stay in force otherwise.
config::Options Options::configOptions() const {
  config::Options c;
  if (configFile) c.fileName = *configFile;
  if (configDir) c.directory = toPath(*configDir);
  c.reports = configReports;
  return c;
}

namespace {

// The command line word by word, before the commands are weighed against
// each other and the environment fills in what it left open.
struct Words {
  std::optional<std::string> file, dir;
  bool noReports = false;
  bool once = false;
  bool check = false;
  bool report = false;
  bool json = false;
  bool recover = false;
  bool exportHistory = false;
  std::optional<std::string> trace;  // --simulate
  std::optional<Action> service;     // --service, --install-service, --uninstall-service
  // A view into the `args` handed to readWords(), so it must not be used after that vector is
  // gone; parse() formats it into a string while `args` still lives.
  std::string_view serviceOption;
  std::optional<Action> early;  // --help or --version: the words after it are not read
};

// Reads `args` into `w`; what is wrong with a word, if anything.
std::optional<std::string> readWords(const std::vector<std::string>& args, Words& w) {
  // Counts by index because value() below moves `i` on when it takes the next word as an option's
  // value.
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::optional<std::string> inlineValue;
    if (arg.starts_with("--")) {
      // Splits at the first '=' only, so "--config-file=a=b" gives the name "--config-file" and
      // the value "a=b". A word that starts with a single dash is not split.
      if (size_t eq = arg.find('='); eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        inlineValue = std::string(arg.substr(eq + 1));
      }
    }
    // Fetches the value of the current option, from after the '=' or from the next word, which is
    // then consumed. False means missing or empty: "--config-dir=" is refused just as
    // "--config-dir" at the end of the line is.
    auto value = [&](std::optional<std::string>& into) -> bool {
      if (inlineValue) {
        into = *inlineValue;
      } else if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
        // "--config-dir --once" is a forgotten value, not a folder named
        // "--once"; such a name can still be given as --config-dir=--once.
        into = args[++i];
      } else {
        return false;
      }
      return !into->empty();
    };

    // Compares `name` and not `arg`, so that both spellings, with '=' and with a space, end up
    // here.
    if (name == "--config-file" || name == "--config-dir") {
      if (!value(name == "--config-file" ? w.file : w.dir)) {
        return fmt::format("option {} needs a value", name);
      }
    } else if (name == "--simulate") {
      if (!value(w.trace)) return "option --simulate needs a trace file";
    } else if (inlineValue) {
      // Must stand after the options that take a value and before the plain ones: "--once=1" is
      // told that it takes no value instead of being called unknown. Past this branch `arg` holds
      // no inline value, so the comparisons below can use the whole word.
      return fmt::format("option {} takes no value", name);
    } else if (arg == "--no-config-reports") {
      w.noReports = true;
    } else if (arg == "--once") {
      w.once = true;
    } else if (arg == "--check") {
      w.check = true;
    } else if (arg == "--report") {
      w.report = true;
    } else if (arg == "--json") {
      w.json = true;
    } else if (arg == "--recover") {
      w.recover = true;
    } else if (arg == "--export-history") {
      w.exportHistory = true;
    } else if (arg == "--service" || arg == "--install-service" || arg == "--uninstall-service") {
      // A later service option replaces an earlier one here, which has no effect in the end
      // because parse() refuses a service option beside any other word.
      w.service = arg == "--service"           ? Action::Service
                  : arg == "--install-service" ? Action::InstallService
                                               : Action::UninstallService;
      w.serviceOption = arg;
    } else if (arg == "--help" || arg == "-h") {
      // Stops reading at once, so "--help --bogus" shows the help, while "--bogus --help" has
      // already failed on its first word.
      w.early = Action::Help;
      return std::nullopt;
    } else if (arg == "--version") {
      w.early = Action::Version;
      return std::nullopt;
    } else if (arg.starts_with("-")) {
      return fmt::format("unknown option {}", arg);
    } else {
      return fmt::format("unexpected argument \"{}\"", arg);
    }
  }
  return std::nullopt;
}

}  // namespace

Options parse(const std::vector<std::string>& args, const EnvLookup& env) {
  Words w;
  if (std::optional<std::string> problem = readWords(args, w)) return invalid(std::move(*problem));
  Options o;
  // Comes before the exclusion checks, so "--once --check --help" still shows the help.
  if (w.early) {
    o.action = *w.early;
    return o;
  }

  // The service is registered with no option of its own: it finds its
  // configuration in its state folder, as every command run there does.
  if (w.service) {
    // Counts words, not distinct options, so a repeated "--service --service" is refused too. The
    // environment has not been looked at by then, and the configuration settings keep their
    // defaults.
    if (args.size() > 1) return invalid(fmt::format("option {} goes with no other option", w.serviceOption));
    o.action = *w.service;
    return o;
  }

  // The environment fills in what the command line left open; an empty
  // variable counts as unset.
  auto fromEnv = [&](const char* var) -> std::optional<std::string> {
    // An empty EnvLookup is allowed and means that no variable is set; calling it would throw
    // std::bad_function_call.
    auto v = env ? env(var) : std::nullopt;
    if (v && v->empty()) return std::nullopt;
    return v;
  };
  // A value from the command line is never empty here, since readWords() refuses empty ones; it
  // therefore wins whenever it is present.
  o.configFile = w.file ? w.file : fromEnv("SNSTOCK_CONFIG_FILE");
  o.configDir = w.dir ? w.dir : fromEnv("SNSTOCK_CONFIG_DIR");
  // The option settles the matter without a look at the variable. Without either, configReports
  // keeps its default of true.
  if (w.noReports) {
    o.configReports = false;
  } else if (auto v = fromEnv("SNSTOCK_CONFIG_REPORTS")) {
    o.configReports = !isOff(*v);
  }
  // The flags add up as 0 or 1 each, so "--once --check" gives 2 and is refused, while "--once
  // --once" sets one flag twice and passes as 1.
  if (w.once + w.check + w.report + w.recover > 1)
    return invalid("--once, --check, --report and --recover exclude each other");
  // The same count with the two remaining commands added: "--simulate t.csv --report" gives 2.
  // --json is not part of it, as it is no command; the next check deals with it.
  if (w.exportHistory + w.trace.has_value() + w.once + w.check + w.report + w.recover > 1 &&
      (w.exportHistory || w.trace))
    return invalid("--export-history and --simulate go with no other command");
  if (w.json && !w.report) return invalid("option --json goes with --report");
  // At most one of these is set after the checks above, so the order of the chain does not decide
  // anything. With none set the process runs on its schedule.
  o.action = w.trace           ? Action::Simulate
             : w.exportHistory ? Action::ExportHistory
             : w.recover       ? Action::Recover
             : w.once          ? Action::Once
             : w.check         ? Action::Check
             : w.report        ? Action::Report
                               : Action::Schedule;
  o.json = w.json;
  o.trace = w.trace.value_or("");
  return o;
}

// The exit statuses quoted in this text are the values of the kExit constants in options.h and
// have to change together with them.
std::string usage() {
  return "Usage: snstock [options]\n"
         "\n"
         "Keeps the stock of product serial numbers topped up: one replenishment run\n"
         "at second 0 and second 30 of every minute until the process is ended.\n"
         "\n"
         "Options:\n"
         "  --config-file NAME   configuration file name (default config.toml);\n"
         "                       environment: SNSTOCK_CONFIG_FILE\n"
         "  --config-dir DIR     search only DIR and DIR/config for the file, instead of\n"
         "                       the working and the program's folder;\n"
         "                       environment: SNSTOCK_CONFIG_DIR\n"
         "  --no-config-reports  do not print the configuration reader's reports;\n"
         "                       environment: SNSTOCK_CONFIG_REPORTS=off\n"
         "  --once               make one replenishment run now and exit: status 0 when it\n"
         "                       logged no error, 3 when it did (a product, request or\n"
         "                       batch failed, or a key it needs is missing) or an answer\n"
         "                       held fewer or more numbers than asked for, 4 when\n"
         "                       another instance held the run lock and nothing was\n"
         "                       done, 1 when it could not be set up\n"
         "  --check              check the configuration, the database, the serial-number\n"
         "                       service, the folders and the journal of answers not yet\n"
         "                       stored without requesting numbers or writing rows; exit\n"
         "                       status 0 when nothing failed, else 1\n"
         "  --report [--json]    show, per active product and rule, the free amount, the\n"
         "                       answers waiting in the journal, the threshold in force\n"
         "                       and the batches a run would request now; requests and\n"
         "                       writes nothing\n"
         "  --recover            store the answers received but not yet stored (after a\n"
         "                       crash or a database outage) and exit: status 0 when\n"
         "                       none is left pending, 3 when some are or one was moved\n"
         "                       to failed/ (it needs a person), 1 when it could not be\n"
         "                       set up or the working directory holds no journal\n"
         "  --export-history     write the consumption history (doc/request/\n"
         "                       consumption.json) as CSV to standard output: one line\n"
         "                       per code and hour, time,code,type,free,consumed,stored\n"
         "  --simulate TRACE     replay a consumption trace (CSV as --export-history\n"
         "                       writes it) against apply.threshold and against\n"
         "                       apply.mode = \"forecast\"; prints stock-out minutes,\n"
         "                       numbers not served, average held, requests and numbers\n"
         "                       held by codes idle for 30 days of each\n"
         "  --service            Windows: run as the service; the Service Control Manager\n"
         "                       starts snstock.exe so (see --install-service)\n"
         "  --install-service    Windows: register snstock as a service (least-privilege\n"
         "                       account, delayed automatic start, restart on failure),\n"
         "                       create its state folder %ProgramData%\\snstock, and start\n"
         "                       it when a configuration is there\n"
         "  --uninstall-service  Windows: stop and remove the service; its state folder\n"
         "                       (configuration, archive, journal, log) stays\n"
         "  --help               show this text and exit\n"
         "  --version            show the version and exit\n"
         "\n"
         "An option on the command line wins over its environment variable.\n";
}

// SNSTOCK_VERSION has to be a string literal, because the text is joined from adjacent literals
// when it is compiled.
std::string versionText() { return "snstock " SNSTOCK_VERSION "\n"; }

// Rethrows because an exception_ptr gives no other access to what it holds. `failure` must not be
// null. The text is copied into the returned string, so it outlives the exception.
std::string reasonOf(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown failure";
  }
}

std::string setupFailureLine(std::string_view reason) {
  return fmt::format("snstock: run could not be set up: {}\n", reason);
}

std::string blockedLine(std::string_view reason) {
  return fmt::format("snstock: runs fail until this is put right: {} (snstock --check tells more)\n", reason);
}

namespace {

// Runs a foreground pass that gives its exit status and its line; a pass
// that throws could not be set up. The line goes to `err` either way.
int runForeground(const std::function<std::pair<int, std::string>()>& pass, std::ostream& err) {
  // Starts as the set-up failure, so that a pass that throws leaves the right status behind
  // without the handler having to set it.
  int status = kExitSetupFailed;
  std::string line;
  try {
    // Both variables are assigned only after pass() has returned.
    std::tie(status, line) = pass();
  } catch (...) {
    line = setupFailureLine(reasonOf(std::current_exception()));
  }
  err << line;
  err.flush();
  return status;
}

}  // namespace

// The wording and the status are chosen separately. A run that was stopped by request but logged
// no error, with no odd answers and the lock free, still gives kExitOk.
int runOnce(const std::function<RunSummary()>& run, std::ostream& err) {
  return runForeground([&run] {
    const RunSummary summary = run();
    const char* how = summary.stopRequested ? "stopped by a stop request"
                      : summary.lockBusy
                          ? "stood back: another instance holds the run lock for this database, so nothing was done"
                          : "ended";
    std::string lines = fmt::format("snstock: run {}: {}\n", how, summary.text());
    // Adds a second line with the lasting reason. It does not alter the status, which depends on
    // the counts and the lock below.
    if (!summary.blockedBy.empty()) lines += blockedLine(summary.blockedBy);
    const bool answersOff = summary.shortAnswers > 0 || summary.excessAnswers > 0;
    // Errors come before the lock: with failed = 1 and lockBusy set, the line says that the run
    // stood back but the status is 3. An answer of the wrong size is enough as well: failed = 0
    // with shortAnswers = 1 also gives 3.
    const int status = summary.failed > 0 || answersOff ? kExitRunFailed
                       : summary.lockBusy                ? kExitStoodBack
                                                         : kExitOk;
    return std::pair{status, std::move(lines)};
  }, err);
}

std::string foldersLine(const inspect::JournalView& journal) {
  return fmt::format("snstock: {}\n", inspect::foldersText(journal));
}

std::string noJournalText(const inspect::JournalView& journal) {
  // Where the platform layer names no state folder, the message falls back to the folder of the
  // package.
  const std::filesystem::path state = platform::stateFolder();
  return fmt::format(
      "no journal here: neither {} nor {} exists, so no answer was ever received in this working "
      "directory; nothing was done. Run --recover in the service's working directory ({})",
      pathText(journal.pending), pathText(journal.failed),
      state.empty() ? "/var/lib/snstock for the package" : pathText(state));
}

int runRecovery(const std::function<RecoveryOutcome()>& pass, std::ostream& err) {
  return runForeground([&pass] {
    const RecoveryOutcome outcome = pass();
    // journalFound is asked first, because without a journal the other two fields say nothing.
    // Success then needs both conditions: a settled pass with movedToFailed = 2 leaves nothing
    // pending but still gives kExitNeedsAttention.
    const int status = !outcome.journalFound                               ? kExitNoJournal
                       : outcome.settled && outcome.movedToFailed == 0 ? kExitOk
                                                                           : kExitNeedsAttention;
    return std::pair{status, fmt::format("snstock: recovery: {}\n", outcome.summary)};
  }, err);
}

}  // namespace snstock::cli
