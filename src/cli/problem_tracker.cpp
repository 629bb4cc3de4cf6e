/*
 * Runs the service's job and tells a lasting problem without repeating it at every run. run()
 * sorts the outcome into failed() or worked(), which share lastReason_ under the mutex: it holds a
 * reason while a problem lasts and is empty otherwise. The job itself runs outside the lock.
 */
#include "cli/problem_tracker.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "cli/options.h"
#include "platform/file_access.h"

namespace snstock::cli {

std::string problemStatus(std::string_view reason, std::string_view user, bool runsGoOn) {
  std::string status = fmt::format("{}: {} — run snstock --check as {}", runsGoOn ? "needs attention" : "not working",
                                   reason, user);
  // A status line has to stay on one line, but a reason may contain line breaks.
  std::replace(status.begin(), status.end(), '\n', ' ');
  return status;
}

ProblemTracker::ProblemTracker(std::ostream& err, ProblemOutlets outlets, std::string workingStatus)
    : err_(err), outlets_(std::move(outlets)), workingStatus_(std::move(workingStatus)) {}

void ProblemTracker::run(const std::function<void()>& job) {
  try {
    job();
  } catch (...) {
    const std::string reason = reasonOf(std::current_exception());
    failed(setupFailureLine(reason), reason);
    // The scheduler still has to see the failure, so telling it does not swallow it.
    throw;
  }
  if (outlets_.blockedBy) {
    if (const std::string reason = outlets_.blockedBy(); !reason.empty()) {
      const bool goesOn = outlets_.runsGoOn && outlets_.runsGoOn();
      failed(goesOn ? attentionLine(reason) : blockedLine(reason), reason, goesOn);
      return;
    }
  }
  worked();
}

std::string attentionLine(std::string_view reason) {
  return fmt::format("snstock: runs go on, but this needs a person: {} (snstock --check tells more)\n", reason);
}

void ProblemTracker::failed(const std::string& line, const std::string& reason, bool runsGoOn) {
  std::lock_guard lock(mu_);
  // An empty lastReason_ differs from every reason, so the first failure counts as a change.
  const bool changed = lastReason_ != reason;
  const auto now = outlets_.clock ? outlets_.clock->monotonic() : std::chrono::steady_clock::time_point{};
  // The same reason written at 10:00:00 stays silent at 10:00:30 and is written again from
  // 11:00:00 on.
  if (!changed && !(outlets_.clock && now - lastWritten_ >= kRepeat)) return;
  lastReason_ = reason;
  lastWritten_ = now;
  err_ << line;
  err_.flush();
  if (changed && outlets_.status) outlets_.status(problemStatus(reason, platform::processUser(), runsGoOn));
}

void ProblemTracker::worked() {
  std::lock_guard lock(mu_);
  if (!lastReason_) return;
  lastReason_.reset();
  if (outlets_.recovered) {
    *outlets_.recovered << "snstock: runs can be set up again\n";
    outlets_.recovered->flush();
  }
  if (outlets_.status) outlets_.status(workingStatus_);
}

}  // namespace snstock::cli
