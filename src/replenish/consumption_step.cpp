/*
 * Keeps the consumption history across a run: the constructor loads it, threshold() draws
 * forecasts from it while codes are walked, and record() feeds the run's readings back and saves
 * it. record() comes last, since it changes the history the forecasts rest on.
 */
#include "replenish/consumption_step.h"

#include <limits>

#include "config/reader.h"
#include "consumption/store.h"
#include "messages/message.h"

namespace snstock {

ConsumptionStep::ConsumptionStep() : forecast_(consumption::forecastMode()) {
  consumption::Loaded loaded =
      consumption::loadHistory(consumption::kHistoryFile, consumption::nowSeconds(), true);
  if (loaded.damaged) {
    logMsg("APLY_HISTORY_ERR", "warn", loaded.damaged.text());
    // An unreadable file stays as it is: overwriting it would lose what a
    // later run might still read.
    usable_ = !loaded.unreadable;
  }
  history_ = std::move(loaded.history);
}

int32_t ConsumptionStep::threshold(const std::string& resCode, int32_t type, int32_t working, int32_t freeAmount,
                                   int32_t batchSize, int64_t pauseSeconds) {
  if (!forecast_) return working;
  const auto it = history_.codes.find({resCode, type});
  const consumption::Forecast f =
      forecasts_.next(it == history_.codes.end() ? nullptr : &it->second,
                      consumption::policyFromConfig(working, batchSize, pauseSeconds), consumption::nowSeconds(),
                      freeAmount);
  // Logged only when the history yields a figure that differs from the configured threshold.
  if (f.fromHistory && f.threshold != config::readInt("apply.threshold"))
    logMsg("APLY_FORECAST_THRESHOLD", "info", resCode, f.threshold, config::readInt("apply.threshold"));
  return f.threshold;
}

void ConsumptionStep::record(RunSummary& run) {
  // Leaving here also skips the answer times and the save, so the file stays untouched.
  if (run.stock.empty()) return;  // the run read nothing: nothing to learn
  for (int32_t ms : run.answerMs) consumption::addLeadTime(history_, ms);
  int64_t latest = 0;
  for (RunSummary::CodeStock& c : run.stock) {
    const std::optional<int64_t> consumed =
        consumption::observe(history_, {c.code, c.type, c.readAt, c.read, c.stored});
    // -1 marks a reading from which no consumption could be told.
    c.consumed = consumed.value_or(-1);
    const auto it = history_.codes.find({c.code, c.type});
    const consumption::Rates rates = consumption::rates(it->second, c.readAt);
    // With 120 free and a peak of 0.5 a second, 240 seconds remain; without a peak, stock never
    // runs out.
    c.runoutSeconds = rates.peak > 0 ? static_cast<double>(std::max<int64_t>(0, c.free)) / rates.peak
                                     : std::numeric_limits<double>::infinity();
    latest = std::max(latest, c.readAt);
  }
  consumption::noteRun(history_, latest);
  // The run's figures are already filled in by now; only the write is skipped.
  if (!usable_) return;
  if (Error e = consumption::saveHistory(consumption::kHistoryFile, history_))
    logMsg("APLY_HISTORY_ERR", "warn", e.text());
}

}  // namespace snstock
