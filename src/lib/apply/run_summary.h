// The figures of one replenishment run, for the line a run in the
// foreground (--once) ends with:
//
//   4 products, 6 rules, 3 batches stored (1500 serial numbers), 1 failed
//
// "failed" counts the error entries the run logged (a product, a request or
// a batch that failed), so it is 0 exactly when the run went through
// without one.
//
// A RunTally lives for one run inside Apply and leaves its figures as
// lastRunSummary() when the run ends, however it ends. Runs never overlap;
// lastRunSummary() may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace snstock {

struct RunSummary {
  int32_t products = 0;  // products whose turn started
  int32_t rules = 0;     // rules whose turn started
  int32_t batches = 0;   // batches committed
  int64_t serials = 0;   // serial numbers in the committed batches
  int64_t failed = 0;    // error entries logged by the run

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
  void stored(size_t serials) {
    ++s_.batches;
    s_.serials += static_cast<int64_t>(serials);
  }

 private:
  RunSummary s_;
  int64_t errorsBefore_;
};

// The figures of the last run that ended in this process; all zero before
// the first.
RunSummary lastRunSummary();

}  // namespace snstock
