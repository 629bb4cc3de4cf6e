// The run's part in measuring consumption (consumption/): the history is read
// once the run holds its lock, gives each code its working threshold when
// apply.mode is "forecast", and takes in what the run read and stored at its
// end, before the run's figures go to the metrics.
//
// A history that cannot be read is reported (APLY_HISTORY_ERR, a warning) and
// the run goes on without it: every code then keeps apply.threshold, as
// without forecast. The history never fails a run.
//
// Thread-safety: one per run, used from the run's thread.
#pragma once

#include <cstdint>
#include <string>

#include "consumption/forecast.h"
#include "consumption/history.h"
#include "replenish/run_summary.h"

namespace snstock {

class ConsumptionStep {
 public:
  // Reads the history (a damaged file is set aside and reported).
  ConsumptionStep();
  ConsumptionStep(const ConsumptionStep&) = delete;
  ConsumptionStep& operator=(const ConsumptionStep&) = delete;

  // apply.mode is "forecast" (read when the run began).
  bool forecasting() const { return forecast_; }
  // The threshold for a code whose free amount `freeAmount` has just been
  // read: `working` (the walk's) unless forecast mode has a figure for it.
  int32_t threshold(const std::string& resCode, int32_t type, int32_t working, int32_t freeAmount,
                    int32_t batchSize, int64_t pauseSeconds);

  // Takes in the run's readings, stored numbers and answer times, writes the
  // history and adds the consumption figures to the run's.
  void record(RunSummary& run);

 private:
  consumption::History history_;  // as the run began: it takes in the run at its end
  consumption::RunForecasts forecasts_{history_};
  bool forecast_;
  bool usable_ = true;  // false: the file could not be read and is still there
};

}  // namespace snstock
