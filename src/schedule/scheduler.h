// Scheduler: a cron scheduler with a seconds field. Each entry is evaluated
// on a one-second grid of 100 ms ticks fixed at its registration (the first
// time about one second after it, at the tenth tick). One timer thread
// sleeps until the next grid point at which some entry's pattern can match
// and evaluates the entries that are due: it reads the local time once, to
// the whole second, and when the time matches the pattern hands the run to
// a thread that runs the job to its end: on the system clock the thread of
// an earlier run when one is waiting (a thread waits 90 s for the next run
// once its own has returned, since starting one costs more than the wait),
// otherwise a new one. Which grid points can match is
// worked out from the wall clock as it stands, up to an hour ahead: a grid
// point whose second the pattern does not allow is passed over without a
// wake-up. When a matching grid point falls within the last tenth of its
// second, the one before it is evaluated as well, in case a wall clock that
// runs fast makes that one read the matching second. On the system clock a change of the wall clock
// (set by an operator or a time service) wakes the timer, which works the
// plan out again from the new time; so a service whose pattern fires at
// seconds 0 and 30 wakes about twice a minute and keeps one thread for its
// runs, yet fires in exactly the seconds that an evaluation every second
// would.
//
// A singleton entry has at most one evaluation or run under way: the timer
// thread moves it from ready to running by compare-and-swap and skips it
// while it is running; it goes back to ready when the evaluation finds no
// match, or when the run returns. A firing second that passes while a run is
// going is lost, not queued. A timer that wakes late evaluates once and keeps
// the grid; missed grid points are not made up. Whatever a job throws is
// caught and dropped. The scheduler writes nothing to any log or stream.
//
// Time comes from the Clock given at construction, both the timer's sleeps
// and the reading of the local time; a ThreadWatcher, when given, hears of
// every thread the scheduler starts and ends, so that a simulated clock can
// hold virtual time until all of them are asleep. On the system clock the
// timer's sleep is cut short by add(), by a change of the wall clock and by
// destruction; on any other clock it sleeps through the clock, so it sees an
// entry added meanwhile at its next wake-up.
//
// Thread-safety: add() and setTickHook() may be called from any thread.
// Destruction stops the timer, ends the waiting threads and joins every run,
// so it waits for running jobs to return. The process-wide scheduler() is never destroyed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "platform/clock.h"
#include "platform/wall_wait.h"
#include "schedule/cron.h"

namespace snstock::schedule {

using Job = std::function<void()>;

// Run limit of an entry that fires for the life of the scheduler.
inline constexpr int64_t kUnlimited = -1;

// Told about the scheduler's threads: threadStarting() on the thread that is
// about to start one (before it exists), threadEnded() on that thread as the
// very last thing it does. Both may be called from any thread.
class ThreadWatcher {
 public:
  virtual ~ThreadWatcher() = default;
  virtual void threadStarting() = 0;
  virtual void threadEnded() = 0;
};

class Entry {
 public:
  enum Status : int { Ready = 0, Running = 1 };

  // Only the scheduler makes entries.
  class Token {
    friend class Scheduler;
    Token() = default;
  };
  Entry(Token, CronPattern pattern, Job job, bool singleton, int64_t runLimit, std::string name)
      : pattern_(std::move(pattern)),
        job_(std::move(job)),
        singleton_(singleton),
        runLimit_(runLimit),
        name_(std::move(name)) {}

  const CronPattern& pattern() const { return pattern_; }
  const std::string& name() const { return name_; }
  bool singleton() const { return singleton_; }
  Status status() const { return static_cast<Status>(status_.load()); }
  // How many times the job has been started.
  int64_t runs() const { return runs_.load(); }

 private:
  friend class Scheduler;

  bool exhausted() const { return runLimit_ >= 0 && runs_.load() >= runLimit_; }
  // Counts one more run unless the run limit is reached; false then.
  bool takeRun();

  const CronPattern pattern_;
  const Job job_;
  const bool singleton_;
  const int64_t runLimit_;
  const std::string name_;
  std::atomic<int> status_{Ready};
  std::atomic<int64_t> runs_{0};
  int64_t nextDueTick_ = 0;  // under the scheduler's entries lock
};

struct Registration {
  std::shared_ptr<const Entry> entry;  // null on error
  Error error;
};

class Scheduler {
 public:
  static constexpr std::chrono::milliseconds kTick{100};
  static constexpr int64_t kTicksPerEvaluation = 10;
  // The longest sleep of the timer while it has no entry at all.
  static constexpr std::chrono::seconds kIdleWake{1};
  // How far ahead the timer looks for a grid point that can match; an entry
  // that matches more rarely is looked at again after this many evaluations.
  static constexpr int64_t kLookAheadEvaluations = 3600;
  // A matching grid point this close to the end of its second (as the wall
  // clock predicts it) may read the next second once the clock has drifted;
  // the grid point before it is evaluated too.
  static constexpr std::chrono::milliseconds kDriftMargin{100};
  // How long the thread of a finished run waits for the next run before it
  // ends (on the system clock; on any other clock every run has a thread of
  // its own).
  static constexpr std::chrono::seconds kWorkerLinger{90};

  // Starts the timer thread at once. `clock` and `watcher` must outlive the
  // scheduler.
  explicit Scheduler(const platform::Clock& clock, ThreadWatcher* watcher = nullptr);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Registers `job` under `pattern`. `runLimit` is the number of runs after
  // which the entry stops firing, or kUnlimited. An empty `name` leaves the
  // entry unnamed; a name already taken is an error, as is a pattern that
  // cannot be read. The entry is ready as soon as this returns.
  Registration add(std::string_view pattern, Job job, bool singleton,
                   int64_t runLimit = kUnlimited, std::string name = {});

  // Called on the timer thread after every evaluation, and at least once
  // every `every` while the timer has nothing else to do, so that something
  // outside (a service manager's watchdog) hears that the timer is still
  // turning. It must be quick and must not throw; an empty hook removes it.
  void setTickHook(std::function<void()> hook, std::chrono::milliseconds every = kIdleWake);

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Ticks of the grid since the timer started, rounded down.
  int64_t ticksNow() const;
  // The earliest due tick of any entry that may still fire, or -1.
  int64_t nextDueTick();
  // The first grid point of `entry` at or after tick `from` (on its grid)
  // that must be evaluated, by the wall clock as it stands now.
  int64_t plannedTick(const Entry& entry, int64_t from) const;
  // Plans every entry again from its next grid point after `tick`: the wall
  // clock was changed.
  void replanAll(int64_t tick);
  // Sleeps until `wake` (monotonic), or less: add(), a change of the wall
  // clock (then true) and destruction cut the sleep short on the system
  // clock.
  bool sleepUntil(std::chrono::steady_clock::time_point wake);
  void requestWake();
  void timerLoop();
  void onTick(int64_t tick);
  // Hands the run to a waiting worker, or starts a thread for it.
  void startRun(const std::shared_ptr<Entry>& entry);
  // A worker whose run has returned: runs what is handed over to it, and
  // ends once nothing came for kWorkerLinger.
  void runWhileHandedOver();
  void run(Entry& entry);
  void reapWorkers(bool all);

  const platform::Clock& clock_;
  ThreadWatcher* const watcher_;
  const bool systemClock_;  // the timer waits on wallWait_ instead of the clock
  const std::chrono::steady_clock::time_point start_;  // the grid's origin
  std::atomic<bool> stopping_{false};

  std::mutex entriesMutex_;
  std::vector<std::shared_ptr<Entry>> entries_;

  // On the system clock: the timer's sleep, which add() and destruction cut
  // short and which ends when the wall clock is set.
  std::unique_ptr<platform::WallWait> wallWait_;

  std::mutex workersMutex_;
  std::vector<Worker> workers_;

  // On the system clock: workers waiting for another run, and the runs
  // handed to them.
  std::mutex idleMutex_;
  std::condition_variable idleCv_;
  int idleWorkers_ = 0;                               // under idleMutex_
  std::deque<std::shared_ptr<Entry>> handedOver_;     // under idleMutex_

  std::mutex hookMutex_;
  std::function<void()> tickHook_;          // under hookMutex_
  std::chrono::milliseconds hookEvery_{0};  // under hookMutex_

  std::thread timer_;  // last: started when everything above exists
};

// The process-wide scheduler on the process-wide clock, created (and its
// timer started) at first use and kept until the process ends.
Scheduler& scheduler();

}  // namespace snstock::schedule
