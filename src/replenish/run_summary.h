// The figures of one replenishment run, for the line a run in the
// foreground (--once) ends with:
//
//   4 products, 6 rules, 3 batches stored (1500 serial numbers), 1 failed
//
// "failed" counts the error entries the run logged (a product, a request or
// a batch that failed), so it is 0 exactly when the run went through
// without one. Answers that held fewer or more numbers than asked for add
// ", 2 short answers" and ", 1 answer over its size" before it.
//
// A RunTally lives for one run inside Apply and leaves its figures as
// lastRunSummary() when the run ends, however it ends, and hands them to
// whoever registered to hear of runs (setRunObserver(): the metrics). Runs
// never overlap; lastRunSummary() may be read from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"

namespace snstock {

struct RunSummary {
  int32_t products = 0;  // products whose turn started
  int32_t rules = 0;     // rules whose turn started
  int32_t batches = 0;   // batches committed
  int64_t serials = 0;   // serial numbers in the committed batches
  int64_t failed = 0;    // error entries logged by the run
  int32_t requests = 0;        // requests sent to the serial-number service
  int32_t requestsFailed = 0;  // of those, the ones that gave no serial numbers
  int64_t serialsAsked = 0;    // serial numbers asked for by the answered requests
  int64_t serialsReceived = 0; // serial numbers their answers held
  int32_t shortAnswers = 0;    // answers with fewer numbers than asked for
  int32_t excessAnswers = 0;   // answers with more numbers than asked for
  bool lockBusy = false;       // another instance held the run lock
  bool stopped = false;        // the run stopped asking before its end
  bool stopRequested = false;  // a stop request from outside came during the run
  // Why the run could do nothing, when the next runs will fail the same way
  // until someone acts (the database refused the login); empty otherwise.
  // Several reasons of one run stand one after the other, "; " between.
  std::string blockedBy{};
  // Every reason in blockedBy leaves the runs doing their work (the last
  // good configuration stands in for a file that no longer reads): it
  // needs a person, but nothing has stopped yet.
  bool runsGoOn = false;

  // The stock of one code as the run left it: the free amount it read plus
  // what it stored after, and the threshold in force.
  struct CodeStock {
    std::string code;  // resCode
    int32_t type = 0;  // the rule's Type
    int64_t free = 0;
    int32_t threshold = 0;
    // What the consumption history takes from the run (consumption/):
    // the free amount as read, when, and what the run stored after.
    int64_t read = 0;
    int64_t readAt = 0;  // seconds since the epoch
    int64_t stored = 0;
    // What it made of them: consumed since the last run (-1: no figure
    // yet) and the seconds until the code runs out at its peak rate
    // (+infinity while it consumes nothing).
    int64_t consumed = -1;
    double runoutSeconds = 0;
  };
  std::vector<CodeStock> stock{};  // one entry per code and type, last reading wins
  std::vector<int32_t> answerMs{};  // how long each answered request took

  std::string text() const;
};

class RunTally {
 public:
  RunTally();   // counts the run's error entries from here on
  ~RunTally();  // leaves the figures as lastRunSummary()
  RunTally(const RunTally&) = delete;
  RunTally& operator=(const RunTally&) = delete;

  void product() { ++s_.products; }
  void rule() { ++s_.rules; }
  void stored(const std::string& resCode, size_t serials);
  void stock(const std::string& resCode, int32_t type, int32_t freeAmount, int32_t threshold);
  void requested(bool answered, int32_t answerMs = -1) {
    ++s_.requests;
    if (!answered) ++s_.requestsFailed;
    else if (answerMs >= 0) s_.answerMs.push_back(answerMs);
  }
  // An answer with `received` numbers to a request for `asked`.
  void answered(int32_t asked, size_t received) {
    s_.serialsAsked += asked;
    s_.serialsReceived += static_cast<int64_t>(received);
    if (static_cast<int64_t>(received) < asked) ++s_.shortAnswers;
    if (static_cast<int64_t>(received) > asked) ++s_.excessAnswers;
  }
  // Why the last request that gave no serial numbers failed: when no
  // request of the run gave any, the serial-number service's refusal or
  // silence is the run's problem (blockedBy) as it ends.
  void requestError(std::string why) { lastRequestError_ = std::move(why); }
  void lockBusy() { s_.lockBusy = true; }
  void stopped() { s_.stopped = true; }
  // A reason that persists until someone acts; a reason already given in
  // this run is not repeated. `runsGoOn`: it does not stop the runs.
  void blockedBy(std::string reason, bool runsGoOn = false);
  // The figures so far, for the steps that add to what the run hands over.
  RunSummary& figures() { return s_; }

 private:
  RunSummary s_;
  // Where each code's entries are in s_.stock: a run over a thousand codes
  // would otherwise search the list a thousand times.
  std::unordered_map<std::string, std::vector<size_t>> entriesOf_;
  std::string lastRequestError_;
  int64_t errorsBefore_;
  int uncaughtBefore_;  // an exception ending the run is a failed run
  platform::WallTime startedAt_;
  std::chrono::steady_clock::time_point started_;
};

// The figures of the last run that ended in this process; all zero before
// the first.
RunSummary lastRunSummary();

// Told of every run as it starts and ends (however it ends: `threw` when an
// exception ended it), from the run's thread. Neither may throw or log.
struct RunObserver {
  void (*started)(platform::WallTime at) noexcept = nullptr;
  void (*ended)(const RunSummary& run, bool threw, platform::WallTime startedAt,
                std::chrono::nanoseconds took) noexcept = nullptr;
};
// Replaces the observer; call it before runs start.
void setRunObserver(RunObserver observer);

}  // namespace snstock
