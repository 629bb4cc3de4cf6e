/*
 * Keeps one atomic deadline for the run under way; each step replaces it, and alive() compares it
 * with the monotonic clock.
 */
#include "replenish/run_watch.h"

#include <memory>

namespace snstock {

int64_t RunWatch::now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.monotonic().time_since_epoch())
      .count();
}

void RunWatch::begin(std::chrono::nanoseconds limit) { deadline_.store(now() + limit.count()); }

void RunWatch::step(std::chrono::nanoseconds limit) {
  // A failed exchange reloads current, so an end() that slips in between shows kIdle and stops the
  // loop.
  int64_t current = deadline_.load();
  // Only within a run: end() may not be undone by a late step.
  while (current != kIdle && !deadline_.compare_exchange_weak(current, now() + limit.count())) {
  }
}

void RunWatch::end() { deadline_.store(kIdle); }

bool RunWatch::alive() const {
  const int64_t deadline = deadline_.load();
  // A step exactly at its deadline still counts as alive.
  return deadline == kIdle || now() <= deadline;
}

RunWatch& runWatch() {
  static const platform::SystemClock systemClock;
  static RunWatch* const instance = std::make_unique<RunWatch>(systemClock).release();
  return *instance;
}

}  // namespace snstock
