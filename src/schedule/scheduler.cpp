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
  if (systemClock_) wallWait_ = std::make_unique<platform::WallWait>();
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
  stopping_ = true;
  requestWake();
  {
    // Under the lock: a worker between its look at stopping_ and its wait
    // cannot miss the call below.
    std::lock_guard lock(idleMutex_);
  }
  idleCv_.notify_all();
  if (timer_.joinable()) timer_.join();
  // No tick can start a run any more; wait for those under way.
  reapWorkers(true);
}

void Scheduler::requestWake() {
  if (wallWait_) wallWait_->wake();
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
    // Its grid: every tenth tick from the last one passed, the first point
    // about a second away.
    entry->nextDueTick_ = plannedTick(*entry, ticksNow() + kTicksPerEvaluation);
    entries_.push_back(entry);
  }
  requestWake();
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

int64_t Scheduler::plannedTick(const Entry& entry, int64_t from) const {
  using namespace std::chrono;
  const auto mono = clock_.monotonic();
  const platform::WallTime wall = clock_.now();
  // The wall time at tick k, should the wall clock keep its pace.
  auto wallAt = [&](int64_t k) {
    return wall + duration_cast<platform::WallTime::duration>(start_ + kTick * k - mono);
  };
  for (int64_t i = 0, k = from; i < kLookAheadEvaluations; ++i, k += kTicksPerEvaluation) {
    const platform::WallTime at = wallAt(k);
    const auto second = floor<seconds>(at);
    if (!entry.pattern_.matches(clock_.local(second))) continue;
    // Near the end of the matching second: on a wall clock that runs fast
    // tick k may read the next second and the grid point before this one.
    if (k > from && at - second >= seconds(1) - kDriftMargin) return k - kTicksPerEvaluation;
    return k;
  }
  return from + kLookAheadEvaluations * kTicksPerEvaluation;
}

void Scheduler::replanAll(int64_t tick) {
  std::lock_guard lock(entriesMutex_);
  for (const auto& e : entries_) {
    // The entry's next grid point after `tick`, whatever the old plan said.
    int64_t ahead = (e->nextDueTick_ - tick - 1) % kTicksPerEvaluation;
    if (ahead < 0) ahead += kTicksPerEvaluation;
    e->nextDueTick_ = plannedTick(*e, tick + 1 + ahead);
  }
}

bool Scheduler::sleepUntil(std::chrono::steady_clock::time_point wake) {
  using namespace std::chrono;
  if (!systemClock_) {
    // A test's clock decides how time passes; its sleeps are the only way.
    const auto now = clock_.monotonic();
    if (wake > now) clock_.sleepFor(wake - now);
    return false;
  }
  // The wall time that stands for `wake` now; a set of the wall clock
  // during the wait ends it, and the plan is made again.
  const platform::WallTime at =
      clock_.now() + duration_cast<platform::WallTime::duration>(wake - clock_.monotonic());
  return wallWait_->waitUntil(at) == platform::WallWait::Outcome::ClockSet;
}

void Scheduler::setTickHook(std::function<void()> hook, std::chrono::milliseconds every) {
  {
    std::lock_guard lock(hookMutex_);
    tickHook_ = std::move(hook);
    hookEvery_ = tickHook_ ? std::max(every, std::chrono::milliseconds(1)) : every.zero();
  }
  requestWake();
}

void Scheduler::timerLoop() {
  auto lastHook = clock_.monotonic();
  while (!stopping_) {
    // Sleep to the next due point of the grid counted from the start, so
    // time spent in an evaluation does not shift the grid.
    const int64_t due = nextDueTick();
    const int64_t now = ticksNow();
    std::function<void()> hook;
    std::chrono::milliseconds hookEvery{0};
    {
      std::lock_guard lock(hookMutex_);
      hook = tickHook_;
      hookEvery = hookEvery_;
    }
    const bool evaluate = due >= 0 && due <= now;
    if (!evaluate && !(hook && clock_.monotonic() - lastHook >= hookEvery)) {
      auto wake = due < 0 ? clock_.monotonic() + kIdleWake : start_ + kTick * due;
      if (hook) wake = std::min(wake, lastHook + hookEvery);
      if (sleepUntil(wake)) replanAll(ticksNow());
      continue;
    }
    if (evaluate) {
      // A timer that comes late (a stalled process, a loaded machine) takes
      // the grid points it missed at once instead of racing through them.
      onTick(now);
      reapWorkers(false);
    }
    if (hook) {
      hook();
      lastHook = clock_.monotonic();
    }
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
      e->nextDueTick_ = plannedTick(*e, e->nextDueTick_ + (behind + 1) * kTicksPerEvaluation);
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
  if (systemClock_) {
    std::lock_guard lock(idleMutex_);
    if (idleWorkers_ > 0) {
      --idleWorkers_;
      handedOver_.push_back(entry);
      idleCv_.notify_one();
      return;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  if (watcher_) watcher_->threadStarting();
  try {
    std::thread t([this, entry, done] {
      run(*entry);
      if (systemClock_) runWhileHandedOver();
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

void Scheduler::runWhileHandedOver() {
  std::unique_lock lock(idleMutex_);
  for (;;) {
    ++idleWorkers_;
    idleCv_.wait_for(lock, kWorkerLinger, [this] { return !handedOver_.empty() || stopping_; });
    if (handedOver_.empty()) {
      // Nothing came (or the scheduler goes): this thread ends.
      --idleWorkers_;
      return;
    }
    // startRun counted this thread out when it handed the run over; a run
    // handed over before the scheduler went is still run.
    const std::shared_ptr<Entry> entry = std::move(handedOver_.front());
    handedOver_.pop_front();
    lock.unlock();
    run(*entry);
    lock.lock();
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
