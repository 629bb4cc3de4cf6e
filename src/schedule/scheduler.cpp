#include "schedule/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <system_error>

namespace snstock::schedule {

bool Entry::takeRun() {
  int64_t r = runs_.load();
  do {
    if (runLimit_ >= 0 && r >= runLimit_) return false;
  } while (!runs_.compare_exchange_weak(r, r + 1));
  return true;
}

Scheduler::Scheduler(const platform::Clock& clock, ThreadWatcher* watcher)
    : clock_(clock),
      watcher_(watcher),
      systemClock_(dynamic_cast<const platform::SystemClock*>(&clock) != nullptr),
      start_(clock.monotonic()) {
  if (watcher_) watcher_->threadStarting();
  try {
    timer_ = std::thread([this] {
      timerLoop();
      if (watcher_) watcher_->threadEnded();
    });
  } catch (...) {
    if (watcher_) watcher_->threadEnded();
    throw;
  }
}

Scheduler::~Scheduler() {
  {
    std::lock_guard lock(wakeMutex_);
    stopping_ = true;
  }
  wakeCv_.notify_all();
  if (timer_.joinable()) timer_.join();
  // No tick can start a run any more; wait for those under way.
  reapWorkers(true);
}

Registration Scheduler::add(std::string_view pattern, Job job, bool singleton, int64_t runLimit,
                            std::string name) {
  auto parsed = CronPattern::parse(pattern);
  if (parsed.error) return {nullptr, parsed.error};
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(entriesMutex_);
    if (!name.empty()) {
      for (const auto& e : entries_) {
        if (e->name_ == name) {
          return {nullptr,
                  Error::of(fmt::format("a job named \"{}\" is already scheduled", name))};
        }
      }
    }
    entry = std::make_shared<Entry>(Entry::Token{}, std::move(parsed.pattern), std::move(job),
                                    singleton, runLimit, std::move(name));
    // Due at every tenth tick from the last one passed: the first time about
    // a second away.
    entry->nextDueTick_ = ticksNow() + kTicksPerEvaluation;
    entries_.push_back(entry);
  }
  {
    std::lock_guard lock(wakeMutex_);
    wakeRequested_ = true;
  }
  wakeCv_.notify_all();
  return {entry, Error{}};
}

int64_t Scheduler::ticksNow() const {
  const auto elapsed = clock_.monotonic() - start_;
  return elapsed.count() < 0 ? 0 : static_cast<int64_t>(elapsed / kTick);
}

int64_t Scheduler::nextDueTick() {
  std::lock_guard lock(entriesMutex_);
  int64_t next = -1;
  for (const auto& e : entries_) {
    if (e->exhausted()) continue;
    if (next < 0 || e->nextDueTick_ < next) next = e->nextDueTick_;
  }
  return next;
}

void Scheduler::sleepUntil(std::chrono::steady_clock::time_point wake) {
  if (!systemClock_) {
    // A test's clock decides how time passes; its sleeps are the only way.
    const auto now = clock_.monotonic();
    if (wake > now) clock_.sleepFor(wake - now);
    return;
  }
  std::unique_lock lock(wakeMutex_);
  wakeCv_.wait_until(lock, wake, [this] { return stopping_.load() || wakeRequested_; });
  wakeRequested_ = false;
}

void Scheduler::setTickHook(std::function<void()> hook) {
  std::lock_guard lock(hookMutex_);
  tickHook_ = std::move(hook);
}

void Scheduler::timerLoop() {
  while (!stopping_) {
    // Sleep to the next due point of the grid counted from the start, so
    // time spent in an evaluation does not shift the grid.
    const int64_t due = nextDueTick();
    const int64_t now = ticksNow();
    if (due < 0 || due > now) {
      const auto idle = clock_.monotonic() + kIdleWake;
      sleepUntil(due < 0 ? idle : std::min(idle, start_ + kTick * due));
      continue;
    }
    // A timer that comes late (a stalled process, a loaded machine) takes
    // the grid points it missed at once instead of racing through them.
    onTick(now);
    reapWorkers(false);
    std::lock_guard lock(hookMutex_);
    if (tickHook_) tickHook_();
  }
}

void Scheduler::onTick(int64_t tick) {
  std::vector<std::shared_ptr<Entry>> due;
  {
    std::lock_guard lock(entriesMutex_);
    for (const auto& e : entries_) {
      if (tick < e->nextDueTick_ || e->exhausted()) continue;
      // The next due tick stays on this entry's one-second grid whatever
      // happens now; missed grid points are not made up.
      int64_t behind = (tick - e->nextDueTick_) / kTicksPerEvaluation;
      e->nextDueTick_ += (behind + 1) * kTicksPerEvaluation;
      due.push_back(e);
    }
  }
  for (const auto& e : due) {
    if (e->singleton_) {
      int expected = Entry::Ready;
      if (!e->status_.compare_exchange_strong(expected, Entry::Running)) continue;
    }
    // The evaluation: one reading of the local time, to the whole second.
    // Only a match that may still run costs a thread.
    const platform::LocalTime now = clock_.localNow();
    if (e->pattern_.matches(now) && e->takeRun()) {
      startRun(e);
    } else if (e->singleton_) {
      e->status_.store(Entry::Ready);
    }
  }
}

void Scheduler::startRun(const std::shared_ptr<Entry>& entry) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  if (watcher_) watcher_->threadStarting();
  try {
    std::thread t([this, entry, done] {
      run(*entry);
      done->store(true);
      if (watcher_) watcher_->threadEnded();
    });
    std::lock_guard lock(workersMutex_);
    workers_.push_back(Worker{std::move(t), std::move(done)});
  } catch (const std::system_error&) {
    // No thread to be had this second: the firing is lost like a skipped one.
    if (entry->singleton_) entry->status_.store(Entry::Ready);
    if (watcher_) watcher_->threadEnded();
  }
}

void Scheduler::run(Entry& entry) {
  try {
    entry.job_();
  } catch (...) {
    // A failed run ends here without a word; the next firing tries again.
  }
  if (entry.singleton_) entry.status_.store(Entry::Ready);
}

void Scheduler::reapWorkers(bool all) {
  std::vector<Worker> finished;
  {
    std::lock_guard lock(workersMutex_);
    auto split = std::partition(workers_.begin(), workers_.end(),
                                [&](const Worker& w) { return !all && !w.done->load(); });
    std::move(split, workers_.end(), std::back_inserter(finished));
    workers_.erase(split, workers_.end());
  }
  // Joined outside the lock: a finished run is at most a few instructions
  // from its end, one still running (on destruction) may take as long as
  // its job.
  for (auto& w : finished) w.thread.join();
}

Scheduler& scheduler() {
  // Never destroyed: the timer and a running job may outlive main's return,
  // and the process ends only when the operating system ends it.
  static Scheduler* const instance = std::make_unique<Scheduler>(platform::clock()).release();
  return *instance;
}

}  // namespace snstock::schedule
