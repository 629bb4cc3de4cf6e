/*
 * Gathers one run's figures in a RunTally and publishes them when it is destroyed. The constructor
 * takes baselines of the error count, the uncaught exceptions and the clocks; the run's calls then
 * add to the summary, and the destructor works out the differences, keeps a copy under the mutex
 * and tells the observer. A code's stock must be read before stored() for its batches to show in
 * that stock.
 */
#include "replenish/run_summary.h"

#include <fmt/format.h>

#include <exception>
#include <mutex>

#include "consumption/history.h"
#include "messages/message.h"

namespace snstock {

namespace {

std::mutex gLastMu;
RunSummary gLast;
RunObserver gObserver;

std::string counted(int64_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

void setRunObserver(RunObserver observer) { gObserver = observer; }

std::string RunSummary::text() const {
  return fmt::format("{}, {}, {} stored ({}), {}{}{} failed", counted(products, "product", "products"),
                     counted(rules, "rule", "rules"), counted(batches, "batch", "batches"),
                     counted(serials, "serial number", "serial numbers"),
                     shortAnswers > 0 ? counted(shortAnswers, "short answer", "short answers") + ", " : "",
                     excessAnswers > 0 ? counted(excessAnswers, "answer over its size", "answers over their size") + ", "
                                       : "",
                     failed);
}

RunTally::RunTally()
    : errorsBefore_(errorEntryCount()),
      uncaughtBefore_(std::uncaught_exceptions()),
      startedAt_(platform::clock().now()),
      started_(platform::clock().monotonic()) {
  if (gObserver.started) gObserver.started(startedAt_);
}

RunTally::~RunTally() {
  s_.failed = errorEntryCount() - errorsBefore_;
  // Applies only when every request failed: 3 of 3 counts, 2 of 3 does not. It comes before the
  // copy below so that the reason reaches both lastRunSummary() and the observer.
  if (s_.requests > 0 && s_.requestsFailed == s_.requests && !lastRequestError_.empty()) {
    try {
      blockedBy(fmt::format("the serial-number service gave no serial numbers to any of the run's {}: {}",
                            counted(s_.requests, "request", "requests"), lastRequestError_));
    } catch (...) {
      // Out of memory while wording it: the figures still go out.
    }
  }
  {
    std::lock_guard lock(gLastMu);
    gLast = s_;
  }
  // Called with the mutex released, so the observer may itself call lastRunSummary().
  if (gObserver.ended)
    gObserver.ended(s_, std::uncaught_exceptions() > uncaughtBefore_, startedAt_,
                    platform::clock().monotonic() - started_);
}

void RunTally::blockedBy(std::string reason, bool runsGoOn) {
  if (reason.empty() || s_.blockedBy.find(reason) != std::string::npos) return;
  // One reason that stops the runs settles it: true then false gives false, and a later true
  // cannot raise it again.
  s_.runsGoOn = (s_.blockedBy.empty() || s_.runsGoOn) && runsGoOn;
  if (!s_.blockedBy.empty()) s_.blockedBy += "; ";
  s_.blockedBy += reason;
}

void RunTally::stored(const std::string& resCode, size_t serials) {
  ++s_.batches;
  s_.serials += static_cast<int64_t>(serials);
  // All entries of a code share one pool, so each grows: 200 free plus 500 stored makes 700, while
  // read stays 200.
  if (auto it = entriesOf_.find(resCode); it != entriesOf_.end())
    for (size_t i : it->second) {
      s_.stock[i].free += static_cast<int64_t>(serials);
      s_.stock[i].stored += static_cast<int64_t>(serials);
    }
}

void RunTally::stock(const std::string& resCode, int32_t type, int32_t freeAmount, int32_t threshold) {
  std::vector<size_t>& entries = entriesOf_[resCode];
  const int64_t at = consumption::nowSeconds();
  bool found = false;
  for (size_t i : entries) {
    RunSummary::CodeStock& c = s_.stock[i];
    c.free = c.read = freeAmount;  // the same pool, whatever the rule's Type
    c.readAt = at;
    c.stored = 0;
    if (c.type == type) {
      c.threshold = threshold;
      found = true;
    }
  }
  if (found) return;
  // Taken before push_back, the size is the new entry's index.
  entries.push_back(s_.stock.size());
  s_.stock.push_back({resCode, type, freeAmount, threshold, freeAmount, at});
}

RunSummary lastRunSummary() {
  std::lock_guard lock(gLastMu);
  return gLast;
}

}  // namespace snstock
