// snstock --report: what a run would do now, without doing it. For every
// active product and rule: the product code, resCode, the free amount, the
// threshold in force and where it comes from (apply.threshold, the rule
// itself, or an earlier rule whose threshold carries over), the batch size
// and the batches a run would request. It walks the products exactly as a
// run does (the run's own walk, walk.h), counting first the answers
// waiting in the journal's pending/ (a run stores them before it reads the
// stock) and then the batches an earlier rule of the same resCode would
// store; it requests nothing and writes nothing.
//
// Thread-safety: runReport uses the process-wide configuration reader; call
// it from one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "operator/inspect.h"

namespace snstock {

struct ReportRow {
  std::string productCode;
  int32_t rule = 0;         // 1-based position in packageRules; 0: the product as a whole
  std::string resCode;
  int32_t freeAmount = 0;   // sum of freeAmount in sn_record
  int32_t pending = 0;      // serial numbers in pending answers for resCode, stored before the stock is read
  int32_t pendingAnswers = 0;  // those answers, with the ones whose numbers are not known
  int32_t plannedBefore = 0;  // stored by earlier rules of this run for the same resCode
  int32_t threshold = 0;
  std::string thresholdFrom;  // "apply.threshold", "this rule", "rule N of P"
  bool carried = false;       // the threshold came from an earlier rule
  int32_t level = 0;
  int32_t batchSize = 0;
  int32_t batches = 0;
  std::string note;           // why nothing is requested, or a failure
  // What the code consumes (consumption/), numbers per hour, and when its
  // free amount runs out at the last hour's and at the peak rate (seconds;
  // -1 while it consumes nothing); measured is false for a code without
  // history. forecastThreshold: the threshold the forecast would use, 0
  // while the history is too short for one.
  bool measured = false;
  double perHourLastHour = 0;
  double perHourLastDay = 0;
  double perHourPeak = 0;
  double runoutNow = -1;
  double runoutPeak = -1;
  int32_t forecastThreshold = 0;
};

// What the pending answers add to the stock before the next run reads it.
// The amount of an answer is what its archive file holds, read by the
// service's own answer reader: that, not the size asked for, is what
// recovery stores.
struct PendingForecast {
  struct Code {
    int64_t serials = 0;   // numbers the next run stores first
    int32_t answers = 0;   // answers for the code, with or without known numbers
    int32_t withoutNumbers = 0;
  };
  std::map<std::string, Code> codes;  // by resCode
  int32_t answers = 0;          // every pending marker
  int64_t serials = 0;
  int32_t withoutNumbers = 0;   // the request was sent, but no answer archived yet: numbers unknown
  int32_t alreadyStored = 0;    // the answer's first number is in sn_code: recovery only clears it
  int32_t unreadable = 0;       // a marker or an answer that cannot be read: stores nothing
};

// Looks at each pending marker's answer; `stored(firstSerial)` tells whether
// that number is in sn_code already.
PendingForecast forecastPending(const std::vector<inspect::JournalEntry>& pending,
                                const std::function<bool(const std::string&)>& stored);

// The rows a run would go through now; `error` when the products cannot be
// read at all.
struct ReportPlan {
  int32_t configuredThreshold = 0;
  std::vector<ReportRow> rows;
  inspect::JournalView journal;
  PendingForecast pending;
  bool forecastMode = false;   // apply.mode = "forecast"
  std::string historyError;    // the consumption history could not be read
  std::string error;
};
ReportPlan planReport(const std::optional<std::filesystem::path>& configDir = std::nullopt);

// Writes the plan as a table (or as JSON) to `out`, failures to `err`;
// returns the exit status: 0 when the plan could be made, 1 otherwise.
int runReport(std::ostream& out, std::ostream& err, bool json,
              const std::optional<std::filesystem::path>& configDir = std::nullopt);

}  // namespace snstock
