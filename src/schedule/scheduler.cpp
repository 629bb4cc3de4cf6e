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
    : clock_(clock), watcher_(watcher) {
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
  if (timer_.joinable()) timer_.join();
  // No tick can start a worker any more; wait for those under way.
  reapWorkers(true);
}

Registration Scheduler::add(std::string_view pattern, Job job, bool singleton, int64_t runLimit,
                            std::string name) {
  auto parsed = CronPattern::parse(pattern);
  if (parsed.error) return {nullptr, parsed.error};
  std::lock_guard lock(entriesMutex_);
  if (!name.empty()) {
    for (const auto& e : entries_) {
      if (e->name_ == name) {
        return {nullptr, Error::of(fmt::format("a job named \"{}\" is already scheduled", name))};
      }
    }
  }
  auto entry = std::make_shared<Entry>(Entry::Token{}, std::move(parsed.pattern), std::move(job),
                                       singleton, runLimit, std::move(name));
  // Due at every tenth tick from now on: the first time about a second away.
  entry->nextDueTick_ = tick_ + kTicksPerEvaluation;
  entries_.push_back(entry);
  return {entry, Error{}};
}

void Scheduler::setTickHook(std::function<void()> hook) {
  std::lock_guard lock(hookMutex_);
  tickHook_ = std::move(hook);
}

void Scheduler::timerLoop() {
  const auto start = clock_.monotonic();
  int64_t taken = 0;
  while (!stopping_) {
    // Sleep to the next point of the 100 ms grid counted from the start, so
    // time spent in a tick does not shift the grid.
    auto next = start + kTick * (taken + 1);
    auto now = clock_.monotonic();
    if (next > now) clock_.sleepFor(next - now);
    if (stopping_) break;
    // A tick that comes late (a stalled process, a loaded machine) takes
    // the grid points it missed at once instead of racing through them.
    int64_t reached = (clock_.monotonic() - start) / kTick;
    taken = std::max(taken + 1, reached);
    onTick(taken);
    reapWorkers(false);
    std::lock_guard lock(hookMutex_);
    if (tickHook_) tickHook_();
  }
}

void Scheduler::onTick(int64_t tick) {
  std::vector<std::shared_ptr<Entry>> due;
  {
    std::lock_guard lock(entriesMutex_);
    tick_ = tick;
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
    startWorker(e);
  }
}

void Scheduler::startWorker(const std::shared_ptr<Entry>& entry) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  if (watcher_) watcher_->threadStarting();
  try {
    std::thread t([this, entry, done] {
      evaluate(*entry);
      done->store(true);
      if (watcher_) watcher_->threadEnded();
    });
    std::lock_guard lock(workersMutex_);
    workers_.push_back(Worker{std::move(t), std::move(done)});
  } catch (const std::system_error&) {
    // No thread to be had this second: treat it as a skipped evaluation.
    if (entry->singleton_) entry->status_.store(Entry::Ready);
    if (watcher_) watcher_->threadEnded();
  }
}

void Scheduler::evaluate(Entry& entry) {
  platform::LocalTime now = clock_.localNow();
  if (entry.pattern_.matches(now)) {
    if (entry.takeRun()) {
      try {
        entry.job_();
      } catch (...) {
        // A failed run ends here without a word; the next firing tries again.
      }
    }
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
  // Joined outside the lock: a finished worker is at most a few instructions
  // from its end, a running one (on destruction) may take as long as its job.
  for (auto& w : finished) w.thread.join();
}

Scheduler& scheduler() {
  // Never destroyed: the timer and a running job may outlive main's return,
  // and the process ends only when the operating system ends it.
  static Scheduler* const instance = std::make_unique<Scheduler>(platform::clock()).release();
  return *instance;
}

}  // namespace snstock::schedule
