// snstock --report: what a run would do now, without doing it. For every
// active product and rule: the product code, resCode, the free amount, the
// threshold in force and where it comes from (apply.threshold, the rule
// itself, or an earlier rule whose threshold carries over), the batch size
// and the batches a run would request. It walks the products exactly as a
// run does (plan.h holds the shared arithmetic), counting the batches an
// earlier rule of the same resCode would store first; it requests nothing
// and writes nothing.
//
// Thread-safety: runReport uses the process-wide configuration reader; call
// it from one thread.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace snstock {

struct ReportRow {
  std::string productCode;
  int32_t rule = 0;         // 1-based position in packageRules; 0: the product as a whole
  std::string resCode;
  int32_t freeAmount = 0;   // sum of freeAmount in sn_record
  int32_t plannedBefore = 0;  // stored by earlier rules of this run for the same resCode
  int32_t threshold = 0;
  std::string thresholdFrom;  // "apply.threshold", "this rule", "rule N of P"
  bool carried = false;       // the threshold came from an earlier rule
  int32_t level = 0;
  int32_t batchSize = 0;
  int32_t batches = 0;
  std::string note;           // why nothing is requested, or a failure
};

// The rows a run would go through now; `error` when the products cannot be
// read at all.
struct ReportPlan {
  int32_t configuredThreshold = 0;
  std::vector<ReportRow> rows;
  std::string error;
};
ReportPlan planReport();

// Writes the plan as a table (or as JSON) to `out`, failures to `err`;
// returns the exit status: 0 when the plan could be made, 1 otherwise.
int runReport(std::ostream& out, std::ostream& err, bool json);

}  // namespace snstock
