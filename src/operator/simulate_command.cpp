/*
 * Loads a trace, takes the threshold, batch size and pause from the configuration and the lead
 * time from the recorded history, then simulates the trace twice and prints one result line per
 * run. Both runs get the same trace, service and settings object, and the code changes nothing but
 * the forecast flag between them, so the two lines compare directly. The checks that end the
 * command with 1 all come before the first output to out.
 */
#include "operator/simulate_command.h"

#include <fmt/format.h>

#include "config/reader.h"
#include "consumption/simulate.h"
#include "consumption/store.h"
#include "platform/file_io.h"

namespace snstock {

namespace {

constexpr size_t kMaxTraceBytes = 1u << 30;

std::string line(const char* policy, const consumption::SimResult& r) {
  return fmt::format(
      "{}: stock-out minutes {:.1f}, numbers not served {}, average numbers held {:.0f}, requests {}, "
      "numbers held by codes idle for 30 days {}\n",
      policy, r.stockoutMinutes, r.notServed, r.averageHeld, r.requests, r.idleHeld);
}

}  // namespace

int runSimulate(std::ostream& out, std::ostream& err, const std::string& tracePath) {
  std::string text;
  if (const platform::FileFault f =
          platform::readWholeFile(tracePath, text, {.maxBytes = kMaxTraceBytes, .regularOnly = true})) {
    err << "snstock: trace: " << f.error(tracePath).text() << '\n';
    return 1;
  }
  consumption::Trace trace;
  if (Error e = consumption::readTrace(text, trace)) {
    err << "snstock: trace " << tracePath << ": " << e.text() << '\n';
    return 1;
  }
  const int32_t threshold = config::readInt("apply.threshold");
  const int32_t batch = config::readInt("apply.level.1");
  if (threshold <= 0 || batch <= 0) {
    err << "snstock: --simulate needs apply.threshold and apply.level.1 above 0 in the configuration\n";
    return 1;
  }
  // Tests the text, not the number, so that a configured "0" goes through readInt and is not taken
  // for an unset value, which gives 15.
  const int64_t pause =
      config::readText("apply.pauseSeconds").empty() ? 15 : config::readInt("apply.pauseSeconds");
  consumption::SimService service;
  const consumption::Loaded history =
      consumption::loadHistory(consumption::kHistoryFile, consumption::nowSeconds(), false);
  // A damaged history, or one without lead times, leaves leadSeconds at the default SimService
  // gives it.
  if (!history.damaged && !history.history.leadMs.empty())
    service.leadSeconds = consumption::leadSeconds(history.history, 50);

  consumption::SimSettings settings;
  settings.policy = consumption::policyFromConfig(threshold, batch, pause);
  // The halving rounds down: with 5 steps of 60 s, scoring starts 2 steps, or 120 s, after
  // trace.start. The cast comes before the multiplication so that the product is computed in 64
  // bits.
  settings.scoreFrom = trace.start + static_cast<int64_t>(trace.steps / 2) * trace.step;
  out << fmt::format("trace {}: {} code(s), {} step(s) of {} s; figures of the second half; lead time {:.2f} s, "
                     "batches of {}, pause {} s\n",
                     tracePath, trace.codes.size(), trace.steps, trace.step, service.leadSeconds, batch, pause);
  out << line(fmt::format("threshold {}", threshold).c_str(), consumption::simulate(trace, service, settings));
  // The settings object is reused, so the threshold run has to come before this line.
  settings.forecast = true;
  out << line("forecast", consumption::simulate(trace, service, settings));
  out.flush();
  return 0;
}

}  // namespace snstock
