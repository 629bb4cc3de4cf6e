// RunWatch: whether the run under way is still moving, for the service
// manager's watchdog. A run is a series of steps, each with a time limit of
// its own (a request, a statement, a pause); the run says when it starts
// one, and a step that outlives its limit means the run is stuck (a write
// that never returns, a wait on something that will not come). While no run
// is under way the watch is alive.
//
// Thread-safety: every member may be called from any thread; the run sets,
// the watchdog's thread reads, and neither waits for the other.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

#include "platform/clock.h"

namespace snstock {

class RunWatch {
 public:
  // `clock` (its monotonic time) must outlive the watch.
  explicit RunWatch(const platform::Clock& clock) : clock_(clock) {}
  RunWatch(const RunWatch&) = delete;
  RunWatch& operator=(const RunWatch&) = delete;

  // A run starts; its first step ends within `limit`.
  void begin(std::chrono::nanoseconds limit);
  // The run moves on to a step that ends within `limit`. Nothing outside a
  // run (a run of `--once` has no watch).
  void step(std::chrono::nanoseconds limit);
  // The run has returned.
  void end();
  // False once the step under way is past its limit.
  bool alive() const;
  // Whether a run is under way.
  bool busy() const { return deadline_.load() != kIdle; }

  // begin() and end() around one run.
  class Run {
   public:
    Run(RunWatch& watch, std::chrono::nanoseconds firstLimit) : watch_(watch) { watch_.begin(firstLimit); }
    ~Run() { watch_.end(); }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

   private:
    RunWatch& watch_;
  };

 private:
  static constexpr int64_t kIdle = std::numeric_limits<int64_t>::min();
  int64_t now() const;

  const platform::Clock& clock_;
  // Monotonic nanoseconds by which the step under way ends; kIdle between runs.
  std::atomic<int64_t> deadline_{kIdle};
};

// The process-wide watch, on the system's monotonic clock (a test's clock
// must not decide when the service manager restarts the process).
RunWatch& runWatch();

}  // namespace snstock
