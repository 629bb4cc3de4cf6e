#include "replenish/stop.h"

#include <fmt/format.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/reader.h"
#include "messages/message.h"
#include "replenish/request_guard.h"
#include "soap/http_post.h"

namespace snstock::stop {

namespace {

constexpr int32_t kDefaultWaitSeconds = 60;

// The policy's state, for the life of the process (never destroyed: the
// policy's thread may still be at work when main returns).
struct State {
  std::mutex mu;
  std::condition_variable changed;
  int runs = 0;           // runs of this process under way
  bool asked = false;
  bool settled = false;
  Ending ending = Ending::Drained;
};

State& state() {
  static State* const s = std::make_unique<State>().release();
  return *s;
}

// A log line must not end the policy: a logger that cannot be set up is
// the run's to report.
template <class... A>
void logQuietly(const char* key, const char* severity, const A&... args) {
  try {
    logMsg(key, severity, args...);
  } catch (...) {
  }
}

int64_t millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

void settle(Ending ending) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.ending = ending;
  s.settled = true;
  s.changed.notify_all();
}

void runPolicy(std::ostream* notes, const std::function<void(int)>& endProcess) {
  State& s = state();
  const auto start = std::chrono::steady_clock::now();
  const std::chrono::seconds limit = waitLimit();
  bool busy = false;
  {
    std::lock_guard lock(s.mu);
    busy = s.runs > 0;
  }
  const std::string waitsFor = soap::requestsInFlight() > 0 ? "the request in flight and the storing of its batch"
                               : busy                       ? "the run under way to finish its batch"
                                                            : "nothing (no run under way)";
  logQuietly("APLY_STOP_WAIT", "noti", waitsFor, static_cast<int64_t>(limit.count()));
  if (notes != nullptr && busy) {
    *notes << fmt::format("snstock: stop requested: waiting up to {} s for {}; a second stop request ends at once\n",
                          limit.count(), waitsFor)
           << std::flush;
  }

  std::unique_lock lock(s.mu);
  if (s.changed.wait_for(lock, limit, [&] { return s.runs == 0; })) {
    lock.unlock();
    logQuietly("APLY_STOP_END", "noti", millisecondsSince(start),
               busy ? "the run finished its batch" : "nothing was under way");
    settle(Ending::Drained);
    return;
  }
  // The wait is over: the request in flight (if any) ends now, and its
  // marker stays in pending/ saying so.
  soap::cancelRequests();
  const bool left = s.changed.wait_for(lock, kSettle, [&] { return s.runs == 0; });
  lock.unlock();
  const std::string how = fmt::format(
      "cut short after {} s: the request in flight was cancelled and its marker stays in pending/{}",
      limit.count(), left ? "" : "; the run did not leave and was ended with the process");
  logQuietly("APLY_STOP_END", "warn", millisecondsSince(start), how);
  if (notes != nullptr) *notes << "snstock: stop " << how << '\n' << std::flush;
  if (!left && endProcess) endProcess(1);
  settle(Ending::CutShort);
}

}  // namespace

std::chrono::seconds waitLimit() {
  try {
    if (config::readText("apply.stopWaitSeconds").empty()) return std::chrono::seconds(kDefaultWaitSeconds);
    const int32_t secs = config::readInt("apply.stopWaitSeconds");
    return std::chrono::seconds(secs < 0 ? 0 : secs);
  } catch (...) {
    // A configuration that cannot be read must not keep the process from
    // stopping.
    return std::chrono::seconds(kDefaultWaitSeconds);
  }
}

Run::Run() {
  State& s = state();
  std::lock_guard lock(s.mu);
  ++s.runs;
}

Run::~Run() {
  State& s = state();
  std::lock_guard lock(s.mu);
  --s.runs;
  s.changed.notify_all();
}

void asked(std::ostream* notes, std::function<void(int status)> endProcess) {
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    if (s.asked) return;
    s.asked = true;
    s.changed.notify_all();  // ends a pause
  }
  RequestGuard::stopAll();
  std::thread([notes, endProcess = std::move(endProcess)] { runPolicy(notes, endProcess); }).detach();
}

bool wasAsked() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.asked;
}

Ending waitUntilStopped() {
  State& s = state();
  std::unique_lock lock(s.mu);
  s.changed.wait(lock, [&] { return s.asked && s.settled; });
  return s.ending;
}

bool settled() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return !s.asked || s.settled;
}

bool pause(platform::Duration length) {
  State& s = state();
  if (dynamic_cast<const platform::SystemClock*>(&platform::clock()) == nullptr) {
    // A test's clock keeps its own time; a stop is seen after the pause.
    if (wasAsked()) return false;
    platform::clock().sleepFor(length);
    return !wasAsked();
  }
  std::unique_lock lock(s.mu);
  return !s.changed.wait_for(lock, length, [&] { return s.asked; });
}

}  // namespace snstock::stop
