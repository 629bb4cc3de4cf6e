// The replay of a consumption trace (snstock --simulate, the forecast
// benchmark): the lines consume what the trace says, and a run starts every
// runEvery seconds unless the last one is still going. A run reads every
// code's stock as it starts and goes through the codes in order, topping
// each up as the policy says: one request after the other, each answered
// after the service's answer time of the moment, the pause after each stored
// batch; a request while the service is down fails and ends that code's
// batches. Forecast mode keeps a History as the service does (observe,
// addLeadTime, noteRun) and asks RunForecasts for each code in the run's
// order: the very policy code of the service, faster than real time, without
// a database or a network.
//
// Plain functions; safe from any thread on their own values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "consumption/forecast.h"

namespace snstock::consumption {

// What each code consumed per step of the trace.
struct Trace {
  int64_t start = 0;  // the first step's start
  int64_t step = 0;   // seconds per step
  size_t steps = 0;
  struct Code {
    std::string code;
    int32_t type = 0;
    int64_t free = 0;          // the free amount the trace starts with (0: unknown)
    std::vector<int64_t> use;  // consumed in each step
  };
  std::vector<Code> codes;
};

// A CSV as --export-history writes it (time,code,type,free,consumed,stored;
// time as YYYY-MM-DDTHH:MM:SSZ or in seconds since the epoch). Each line is
// the consumption of one step of its code; the step is the shortest gap
// between two times.
Error readTrace(std::string_view csv, Trace& out);
std::string writeTrace(const Trace& trace);

// The serial-number service over the trace: its usual answer time, and
// windows where it is slower by `factor` or down.
struct ServiceWindow {
  int64_t from = 0;
  int64_t to = 0;
  double factor = 1;  // lead time × factor
  bool down = false;
};
struct SimService {
  double leadSeconds = 1;
  std::vector<ServiceWindow> windows;
};

struct SimSettings {
  int64_t runEvery = 30;
  // The forecast's settings; fallback is the threshold of a code without a
  // per-code one, batchSize and pauseSeconds those of every code.
  Policy policy;
  int64_t scoreFrom = 0;  // the figures count from here on
  bool forecast = false;
  // Fixed thresholds per code (threshold mode); empty: policy.fallback.
  std::vector<int32_t> thresholds;
};

struct SimResult {
  double stockoutMinutes = 0;  // summed over the codes
  int64_t notServed = 0;       // numbers the lines wanted while the code was empty
  std::vector<int64_t> notServedByCode;  // the same per code, in the trace's order
  double averageHeld = 0;      // free numbers of all codes together, averaged over the runs
  int64_t requests = 0;        // requests sent, the failed ones included
  int64_t idleHeld = 0;        // free numbers at the end with codes unused for the last 30 days
};

SimResult simulate(const Trace& trace, const SimService& service, const SimSettings& settings);

// The first `steps` steps of the trace's code `code` alone.
Trace slice(const Trace& trace, size_t code, size_t steps);

// A trace for tests and the benchmark: `codes` codes from about 40 a day to
// 400 a minute at their usual peak, two shifts on weekdays (every third code
// round the clock), and in each half bursts at twice the usual peak and the
// service slow (lead time ×10) for an hour and down for two; one product
// retired 25 days in. Deterministic for a seed.
struct Generated {
  Trace trace;
  Trace usual;  // the same lines at their usual rates, without the bursts
  SimService service;
  size_t retired = 0;  // the retired code's index
};
Generated generateTrace(int codes, int weeks, uint32_t seed);

}  // namespace snstock::consumption
