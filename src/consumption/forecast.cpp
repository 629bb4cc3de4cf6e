/*
 * Works out the stock threshold at which a code should be refilled, from its past consumption and
 * the time a refill takes. policyFromConfig gathers the limits, and forecastWith turns a peak rate
 * into a demand over the time to cover, adding the use expected during an outage. forecast does
 * this with an outlook the caller supplies. RunForecasts::next builds its own outlook once and
 * adds to it with each new code, so its results depend on the order of calls.
 */
#include "consumption/forecast.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>

#include "config/reader.h"

namespace snstock::consumption {

namespace {

// A null tree means the process-wide reader, so the same settings can be read from a given tree or
// from the live configuration.
std::string textOf(const config::Value* tree, const char* key) {
  return tree ? config::readText(*tree, key) : config::readText(key);
}

}  // namespace

bool forecastMode(const config::Value* tree) { return textOf(tree, "apply.mode") == "forecast"; }

Policy policyFromConfig(int32_t fallback, int32_t batchSize, int64_t pauseSeconds, const config::Value* tree) {
  // An absent key keeps its default; a present one is taken as it reads.
  auto readSetting = [tree](const char* key, auto& out, int64_t scale = 1) {
    // A key present with empty text counts as absent too. The value is widened to 64 bits before
    // scaling, so a large number of minutes cannot overflow.
    if (textOf(tree, key).empty()) return;
    const int32_t v = tree ? config::readInt(*tree, key) : config::readInt(key);
    out = static_cast<std::remove_reference_t<decltype(out)>>(static_cast<int64_t>(v) * scale);
  };
  Policy p;
  p.fallback = fallback;
  p.batchSize = batchSize;
  p.pauseSeconds = std::max<int64_t>(0, pauseSeconds);
  readSetting("apply.forecastFloor", p.floor);
  readSetting("apply.forecastCeiling", p.ceiling);
  readSetting("apply.forecastMarginMinutes", p.marginSeconds, 60);
  readSetting("apply.forecastMinMinutes", p.minHistorySeconds, 60);
  readSetting("apply.forecastOutageMinutes", p.outageSeconds, 60);
  readSetting("apply.forecastPercentile", p.leadPercent);
  p.floor = std::max(0, p.floor);
  // Must follow the floor's own correction: std::clamp in forecastWith needs floor <= ceiling. A
  // floor of 50 with a ceiling of 20 gives 50 for both.
  p.ceiling = std::max(p.floor, p.ceiling);
  p.marginSeconds = std::max<int64_t>(0, p.marginSeconds);
  p.outageSeconds = std::clamp<int64_t>(p.outageSeconds, 0, kDaySeconds);
  p.leadPercent = std::clamp(p.leadPercent, 1.0, 100.0);
  return p;
}

// Takes the use of the same stretch one week earlier as the estimate. A history that begins after
// that stretch starts cannot answer, so the peak rate per second stands in for it.
double expectedUse(const CodeHistory& code, const Rates& rates, int64_t now, int64_t seconds) {
  if (seconds <= 0) return 0;
  const int64_t from = now - kWeekSeconds;
  if (code.since > from) return rates.peak * static_cast<double>(seconds);
  double used = 0;
  // Finds the first bucket that ends after the stretch begins, which may have started up to an
  // hour before it. The search relies on hours being sorted by start.
  auto b = std::lower_bound(code.hours.begin(), code.hours.end(), from - kHourSeconds + 1,
                            [](const HourBucket& h, int64_t start) { return h.start < start; });
  for (; b != code.hours.end() && b->start < from + seconds; ++b) {
    // A bucket partly inside counts in proportion: 120 consumed with 900 seconds of overlap adds
    // 30.
    const int64_t overlap = std::min(b->start + kHourSeconds, from + seconds) - std::max(b->start, from);
    if (overlap > 0) used += static_cast<double>(b->consumed) * static_cast<double>(overlap) / kHourSeconds;
  }
  return used;
}

namespace {

// The fallback, for a code without history.
Forecast fallback(const Policy& policy) {
  Forecast f;
  f.threshold = policy.fallback;
  return f;
}

// forecast() with the code's rates at `now` worked out by the caller.
Forecast forecastWith(const CodeHistory& code, const Rates& rates, const Policy& policy, int64_t now,
                      int64_t free, const Outlook& run) {
  Forecast f = fallback(policy);
  f.rates = rates;
  const double left = static_cast<double>(std::max<int64_t>(0, free));
  if (rates.lastHour > 0) f.runoutNow = left / rates.lastHour;
  if (rates.peak > 0) f.runoutPeak = left / rates.peak;
  // Too short a history keeps the fallback threshold, though the rates and run-out times are
  // already filled in. Floor and ceiling do not bound the fallback.
  if (now - code.since < policy.minHistorySeconds) return f;

  const double pause = static_cast<double>(policy.pauseSeconds);
  const double fixed = static_cast<double>(run.interval + policy.marginSeconds);
  // The batches a refill takes depend on the demand, and the demand on the
  // time those batches take: two rounds settle it, and a third never moves
  // it by more than a batch.
  double batches = 1;
  double demand = 0;
  for (int round = 0; round < 3; ++round) {
    // With peak 1, lead 60, pause 30, fixed 600 and batches of 500, the first round covers 660
    // seconds and needs 2 batches; the second covers 750 and still needs 2, so demand settles at
    // 750.
    const double cover = run.lead * batches + pause * (batches - 1) + fixed;
    demand = rates.peak * cover;
    batches = policy.batchSize > 0 ? std::max(1.0, std::ceil(demand / policy.batchSize)) : 1;
  }
  if (policy.outageSeconds > 0) {
    // After an outage the use of the whole run waits to be refilled, which lengthens the stretch:
    // an awayUse of 1200 in batches of 500 means 3 batches, each costing a lead and a pause.
    const double refill =
        policy.batchSize > 0 ? std::ceil(run.awayUse / policy.batchSize) * (run.lead + pause) : 0;
    demand += expectedUse(code, rates, now, policy.outageSeconds + static_cast<int64_t>(std::ceil(refill)));
  }
  // Rounded up so a fraction of a unit is still covered, and clamped as a double so the cast to 32
  // bits stays in range.
  const double wanted = std::clamp(std::ceil(demand), static_cast<double>(policy.floor),
                                   static_cast<double>(policy.ceiling));
  f.fromHistory = true;
  f.threshold = static_cast<int32_t>(wanted);
  return f;
}

}  // namespace

Forecast forecast(const CodeHistory* code, const Policy& policy, int64_t now, int64_t free, const Outlook& run) {
  if (!code) return fallback(policy);
  return forecastWith(*code, rates(*code, now), policy, now, free, run);
}

Forecast RunForecasts::next(const CodeHistory* code, const Policy& policy, int64_t now, int64_t free) {
  if (!outlook_) outlook_ = Outlook{leadSeconds(history_, policy.leadPercent), runInterval(history_), 0};
  if (!code) return fallback(policy);
  const Rates r = rates(*code, now);
  // Each code and type pair is added once, however often it is asked about, and before its own
  // forecast, which therefore includes its share.
  if (policy.outageSeconds > 0 && counted_.insert({code->code, code->type}).second)
    outlook_->awayUse += expectedUse(*code, r, now, policy.outageSeconds);
  return forecastWith(*code, r, policy, now, free, *outlook_);
}

}  // namespace snstock::consumption
