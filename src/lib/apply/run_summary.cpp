/*
 * Gathers a run's figures in a RunTally, whose destructor publishes them under a mutex for
 * lastRunSummary() to copy.
 */
#include "lib/apply/run_summary.h"

#include <fmt/format.h>

#include <mutex>

#include "lib/message/message.h"

namespace snstock {

namespace {

std::mutex gLastMu;
RunSummary gLast;

// Only 1 takes the singular, so zero reads "0 batches".
std::string counted(int64_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

std::string RunSummary::text() const {
  return fmt::format("{}, {}, {} stored ({}), {} failed", counted(products, "product", "products"),
                     counted(rules, "rule", "rules"), counted(batches, "batch", "batches"),
                     counted(serials, "serial number", "serial numbers"), failed);
}

RunTally::RunTally() : errorsBefore_(errorEntryCount()) {}

RunTally::~RunTally() {
  // Subtracting the starting count leaves out earlier errors: 7 then and 9 now give 2.
  s_.failed = errorEntryCount() - errorsBefore_;
  std::lock_guard lock(gLastMu);
  gLast = s_;
}

RunSummary lastRunSummary() {
  std::lock_guard lock(gLastMu);
  return gLast;
}

}  // namespace snstock
