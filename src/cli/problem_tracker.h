// The service's one tracker of its current problem: whatever keeps its runs
// from doing their work (a run that cannot be set up, or one that leaves a
// reason that persists until someone acts) is told once in the log, on the
// service manager's status line and, on Windows, in the event log, and
// cleared by the next run that works.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace snstock::cli {

// Where the service's current problem is told besides the log (all
// optional): the line when runs can be set up again (Windows: an
// information event), the manager's status line (systemd's STATUS=), what
// a run that did not throw leaves as a reason that persists
// (RunSummary::blockedBy: a refused login, the database out of reach, a
// key missing, the configuration file broken...; empty when there is none),
// and whether the runs still do their work despite it
// (RunSummary::runsGoOn: the last good configuration stands in).
struct ProblemOutlets {
  std::ostream* recovered = nullptr;
  std::function<void(std::string_view)> status{};
  std::function<std::string()> blockedBy{};
  const platform::Clock* clock = nullptr;  // for the hourly repeat; none: never repeated
  std::function<bool()> runsGoOn{};
};

// The status line for a problem: "not working: <reason> — run snstock
// --check as <user>", on one line; for one that leaves the runs working,
// "needs attention: <reason> — …".
std::string problemStatus(std::string_view reason, std::string_view user, bool runsGoOn = false);

// The log's line for a problem that leaves the runs working:
// "snstock: runs go on, but this needs a person: <reason> (snstock --check
// tells more)".
std::string attentionLine(std::string_view reason);

// The service's one tracker of its current problem, so that a service that
// cannot work never looks healthy: run() runs the job; when it throws (the
// run could not be set up) or leaves a reason that persists, that problem
// is written to `err` (the journal; a Windows service's warning events) the
// first time, whenever the reason changes and once an hour while it lasts,
// and the status line names it when it first appears and when it changes;
// the job's exception is rethrown to the scheduler. A run that gets set up
// without such a reason ends the problem: one line to `recovered` and the
// status cleared to `workingStatus`. A run that got set up in between makes
// the next failure new. Thread-safe; streams and clock must outlive it.
class ProblemTracker {
 public:
  explicit ProblemTracker(std::ostream& err, ProblemOutlets outlets = {},
                          std::string workingStatus = {});
  ProblemTracker(const ProblemTracker&) = delete;
  ProblemTracker& operator=(const ProblemTracker&) = delete;

  void run(const std::function<void()>& job);

  // How often a lasting problem is written again.
  static constexpr std::chrono::hours kRepeat{1};

 private:
  void failed(const std::string& line, const std::string& reason, bool runsGoOn = false);
  void worked();

  std::ostream& err_;
  const ProblemOutlets outlets_;
  const std::string workingStatus_;
  std::mutex mu_;
  std::optional<std::string> lastReason_;
  std::chrono::steady_clock::time_point lastWritten_{};
};

}  // namespace snstock::cli
