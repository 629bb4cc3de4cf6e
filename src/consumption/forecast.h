// The forecast policy: the working threshold of a code from its own
// consumption (history.h). A code must hold what it may consume, at the
// busiest rate of its last week, until a batch asked for now is stored, and
// what its lines use while the service may be away:
//
//   threshold = peak rate × (lead time × batches + pause × (batches − 1)
//                            + time to the next run + margin)
//             + what the code used in the same hours a week ago, over the
//               outage allowance and the time the run then takes to fetch
//               what this code and the codes before it in the run used
//               meanwhile
//
// where the lead time is a high percentile of the service's answer times,
// batches is what the first part needs at the code's batch size, and the
// time to the next run is the longest recent gap between runs; rounded up
// and kept within [floor, ceiling]. The outage part follows the code's own
// week: before a weekend or a night without production it shrinks, so the
// stock is left to run down when the lines stop and is filled again before
// they start. A code measured for less than a week covers the allowance at
// its peak rate instead. A code measured for less than the minimum history
// keeps the fallback threshold (apply.threshold, or the one its rules set).
//
// The service (apply.mode = "forecast"), --report and --simulate all ask
// RunForecasts, so what the report and the replay show is what a run does.
//
// Plain functions and a per-run value; policyFromConfig() reads the
// configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <set>

#include "config/value.h"
#include "consumption/history.h"

namespace snstock::consumption {

struct Policy {
  int32_t fallback = 0;            // the threshold without enough history
  int32_t floor = 1;
  int32_t ceiling = 300000;
  int64_t marginSeconds = 10 * 60; // consumption at the peak rate, in seconds
  int64_t outageSeconds = 2 * kHourSeconds;  // the service away: the stock bridges it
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

// What `code` is expected to consume over the `seconds` from `now`: what it
// used in the same hours a week earlier, or, measured for less than a week,
// its peak rate over them.
double expectedUse(const CodeHistory& code, const Rates& rates, int64_t now, int64_t seconds);

// What a code's forecast takes from the rest of its run: the lead time
// (seconds, the policy's percentile), the time to the next run, and what the
// codes the run has come to so far, this one included, are expected to use
// while the service is away for the allowance. Once it is back, the run
// fetches that one batch after the other, an answer and a pause each, in the
// run's order: this code waits for all of it.
struct Outlook {
  double lead = 0;
  int64_t interval = 0;
  double awayUse = 0;
};

// The forecast for `code` (nullptr: a code without history) holding `free`
// numbers at `now`, with what it takes from its run worked out by the caller.
Forecast forecast(const CodeHistory* code, const Policy& policy, int64_t now, int64_t free, const Outlook& run);

// The forecasts of one run, asked for code by code in the run's order (a
// code met again counts once); a code asked for alone is its run's first.
// Holds `history` by reference; the lead time and the time to the next run
// are read at the first code.
class RunForecasts {
 public:
  explicit RunForecasts(const History& history) : history_(history) {}
  Forecast next(const CodeHistory* code, const Policy& policy, int64_t now, int64_t free);

 private:
  const History& history_;
  std::optional<Outlook> outlook_;
  std::set<History::Key> counted_;
};

}  // namespace snstock::consumption
