// The service's figures in Prometheus form: the stock of every code against
// its threshold, how runs end and how long they take, requests, stored
// batches, log entries per catalogue key and level, the answer journal, and
// the build. Off unless the configuration has a `metrics` table:
//
//   [metrics]
//   textfile = "/var/lib/node_exporter/snstock.prom"  # rewritten after every run
//   listen = "127.0.0.1:9464"                        # GET /metrics (service mode)
//
// Counters are kept in memory whether or not the figures are published (a
// few atomics); the end of a run publishes them: the text file is replaced
// whole (temporary file, then rename), and the listener is started, moved or
// stopped to match the configuration. Without a `metrics` table the end of a
// run touches no file, opens no socket and starts no thread.
//
// Thread-safety: every function may be called from any thread; runs never
// overlap.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "replenish/run_summary.h"
#include "log/logger.h"
#include "platform/clock.h"

namespace snstock::metrics {

// How a run ended, as snstock_runs_total{outcome} counts it. A run ended by
// Stored or NothingToDo is a successful one.
enum class RunOutcome { Stored, NothingToDo, Failed, LockBusy, Stopped };
std::string_view outcomeName(RunOutcome outcome);
// `threw`: the run ended by an exception (its set-up failed).
RunOutcome outcomeOf(const RunSummary& run, bool threw);

// Counts one log entry of catalogue key `key` at `level`.
void logEntry(std::string_view key, log::Level level);

// Counts the log's entries and the runs from now on: registers logEntry
// with the log and runStarted/runEnded with the run. Call it once at start,
// before the first run.
void attach();

// What RunTally tells: a run starts, a run ends (however it ends). Never
// throw.
void runStarted(platform::WallTime at) noexcept;
void runEnded(const RunSummary& run, bool threw, platform::WallTime startedAt,
              std::chrono::nanoseconds took) noexcept;

// Lets the end of a run start the listener: only the scheduled service
// serves `listen`; a one-off run (--once) only writes the text file.
void serveListener(bool on);

// The exposition text now (Prometheus text format 0.0.4).
std::string exposition();

}  // namespace snstock::metrics
