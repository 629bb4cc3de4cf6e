// The forecast policy: the working threshold of a code from its own
// consumption (history.h). A code must hold what it may consume, at the
// busiest rate of its last week, until a batch asked for now is stored:
//
//   threshold = peak rate × (lead time × batches + pause × (batches − 1)
//                            + time to the next run + margin)
//
// where the lead time is a high percentile of the service's answer times,
// batches is what the demand over that time needs at the code's batch size,
// and the time to the next run is the longest recent gap between runs;
// rounded up and kept within [floor, ceiling]. A code measured for less than
// the minimum history keeps the fallback threshold (apply.threshold, or the
// one its rules set).
//
// The service (apply.mode = "forecast"), --report and --simulate all call
// forecast(), so what the report and the replay show is what a run does.
//
// Plain functions; policyFromConfig() reads the configuration.
#pragma once

#include <cstdint>
#include <optional>

#include "config/value.h"
#include "consumption/history.h"

namespace snstock::consumption {

struct Policy {
  int32_t fallback = 0;            // the threshold without enough history
  int32_t floor = 1;
  int32_t ceiling = 300000;
  int64_t marginSeconds = 30 * 60; // consumption at the peak rate, in seconds
  int64_t minHistorySeconds = kDaySeconds;
  double leadPercent = 95;
  int64_t pauseSeconds = 15;       // between the batches of a run
  int32_t batchSize = 0;
};

// apply.mode: "threshold" (the default, also for anything else) or
// "forecast". From `tree`, or the process's configuration when null.
bool forecastMode(const config::Value* tree = nullptr);
// The policy's settings from apply.forecast* (absent keys keep the defaults
// above); `fallback`, `batchSize` and `pauseSeconds` are the caller's.
Policy policyFromConfig(int32_t fallback, int32_t batchSize, int64_t pauseSeconds,
                        const config::Value* tree = nullptr);

struct Forecast {
  bool fromHistory = false;  // false: threshold is the fallback
  int32_t threshold = 0;
  Rates rates;
  // Seconds until the free amount runs out at the last hour's rate and at
  // the peak rate; nullopt while the code consumes nothing.
  std::optional<double> runoutNow;
  std::optional<double> runoutPeak;
};

// The forecast for `code` (nullptr: a code without history) holding `free`
// numbers at `now`.
Forecast forecast(const History& history, const CodeHistory* code, const Policy& policy, int64_t now,
                  int64_t free);
// The same with the lead time (seconds, the policy's percentile) and the
// time to the next run worked out by the caller, once for many codes.
Forecast forecast(const CodeHistory* code, const Policy& policy, int64_t now, int64_t free, double lead,
                  int64_t interval);

}  // namespace snstock::consumption
