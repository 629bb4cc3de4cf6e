#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "schedule/cron.h"
#include "schedule/scheduler.h"

namespace snstock::schedule {
namespace {

using namespace std::chrono_literals;
using platform::Duration;
using platform::WallTime;

// ---------------------------------------------------------------------------
// Pattern reading

TEST(CronPattern, ReadsFieldsIntoSets) {
  using V = std::vector<int>;
  std::vector<int> allSeconds, allHours, allDays, allMonths, allWeekdays;
  for (int v = 0; v < 60; ++v) allSeconds.push_back(v);
  for (int v = 0; v < 24; ++v) allHours.push_back(v);
  for (int v = 1; v <= 31; ++v) allDays.push_back(v);
  for (int v = 1; v <= 12; ++v) allMonths.push_back(v);
  for (int v = 0; v <= 6; ++v) allWeekdays.push_back(v);
  struct Case {
    const char* pattern;
    std::array<std::vector<int>, kCronFields> want;
  };
  const Case cases[] = {
      {"*/30 * * * * *", {V{0, 30}, allSeconds, allHours, allDays, allMonths, allWeekdays}},
      {"*/25 */7 */5 */10 */4 */3",
       {V{0, 25, 50}, V{0, 7, 14, 21, 28, 35, 42, 49, 56}, V{0, 5, 10, 15, 20}, V{1, 11, 21, 31},
        V{1, 5, 9}, V{0, 3, 6}}},
      {"*/1 */100 * * * *", {allSeconds, V{0}, allHours, allDays, allMonths, allWeekdays}},
      {"0 0 12 * * 1-5", {V{0}, V{0}, V{12}, allDays, allMonths, V{1, 2, 3, 4, 5}}},
      {"5,10,5 10-20/5 0-23/12 31 12 0,6",
       {V{5, 10}, V{10, 15, 20}, V{0, 12}, V{31}, V{12}, V{0, 6}}},
      {"59 59 23 1-31 1-12 0-6", {V{59}, V{59}, V{23}, allDays, allMonths, allWeekdays}},
      {"0-59/59 3-3 *,1 1 1 */6", {V{0, 59}, V{3}, allHours, V{1}, V{1}, V{0, 6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto parsed = CronPattern::parse(c.pattern);
    ASSERT_TRUE(parsed.error.ok()) << parsed.error.text();
    for (int f = 0; f < kCronFields; ++f) {
      EXPECT_EQ(parsed.pattern.values(static_cast<CronField>(f)), c.want[f]) << "field " << f;
    }
  }
}

TEST(CronPattern, RefusesWhatItCannotRead) {
  struct Case {
    const char* pattern;
    const char* errorHas;
  };
  const Case cases[] = {
      {"", "found 1"},
      {"* * * * *", "found 5"},
      {"* * * * * * *", "found 7"},
      {"*/30  * * * * *", "found 7"},   // two blanks make an empty field
      {" */30 * * * * *", "found 7"},   // so does a leading blank
      {"*/30\t* * * * *", "found 5"},
      {"* * * * * ", "day of week field is empty"},  // a trailing blank
      {"*/0 * * * * *", "step must be at least 1"},
      {"*/x * * * * *", "step \"x\""},
      {"*/ * * * * *", "step"},
      {"*/-5 * * * * *", "step"},
      {"60 * * * * *", "second field"},
      {"* 60 * * * *", "minute field"},
      {"* * 24 * * *", "hour field"},
      {"* * * 0 * *", "day of month field"},
      {"* * * 32 * *", "day of month field"},
      {"* * * * 0 *", "month field"},
      {"* * * * 13 *", "month field"},
      {"* * * * * 7", "day of week field"},
      {"* * * * JAN *", "month field"},
      {"* * * * * MON", "day of week field"},
      {"5-3 * * * * *", "backwards"},
      {"5- * * * * *", "range"},
      {"-5 * * * * *", "range"},
      {"5/2 * * * * *", "step needs"},
      {"1,,2 * * * * *", "empty list item"},
      {"1, * * * * *", "empty list item"},
      {"+5 * * * * *", "not a number"},
      {"99999999999 * * * * *", "not a number"},
      {"@every * * * * *", "not a number"},
      {"? * * * * *", "not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto parsed = CronPattern::parse(c.pattern);
    ASSERT_FALSE(parsed.error.ok());
    EXPECT_NE(parsed.error.text().find("invalid cron pattern \"" + std::string(c.pattern) + "\""),
              std::string::npos)
        << parsed.error.text();
    EXPECT_NE(parsed.error.text().find(c.errorHas), std::string::npos) << parsed.error.text();
  }
}

TEST(CronPattern, MatchesOnlyWhenAllSixComponentsAreInTheirSets) {
  auto p = CronPattern::parse("0,30 0 12 1-7 3 1").pattern;
  platform::LocalTime t;  // Monday 2 March, 12:00:30
  t.month = 3, t.day = 2, t.hour = 12, t.minute = 0, t.second = 30, t.weekday = 1;
  EXPECT_TRUE(p.matches(t));
  auto with = [&](auto change) {
    platform::LocalTime u = t;
    change(u);
    return p.matches(u);
  };
  EXPECT_FALSE(with([](auto& u) { u.second = 31; }));
  EXPECT_FALSE(with([](auto& u) { u.second = 60; }));  // a leap second is no firing second
  EXPECT_FALSE(with([](auto& u) { u.minute = 1; }));
  EXPECT_FALSE(with([](auto& u) { u.hour = 0; }));
  EXPECT_FALSE(with([](auto& u) { u.day = 8; }));
  EXPECT_FALSE(with([](auto& u) { u.month = 4; }));
  // Day of month and day of week must both hold (not either, as in classic cron).
  EXPECT_FALSE(with([](auto& u) { u.weekday = 0; }));
}

// ---------------------------------------------------------------------------
// The scheduler on simulated time

// A clock whose time moves only in sleeps: virtual time advances to the next
// wake-up when every thread of the scheduler is asleep in it, and never past
// the limit the test sets. So each thread's work happens at one virtual
// instant, whatever the real machine does, and minutes of schedule pass in
// milliseconds.
class SimClock final : public platform::Clock, public ThreadWatcher {
 public:
  explicit SimClock(WallTime start) : start_(start) {}

  WallTime now() const override {
    std::lock_guard lock(m_);
    return start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
  }
  std::chrono::steady_clock::time_point monotonic() const override {
    std::lock_guard lock(m_);
    return std::chrono::steady_clock::time_point{} + std::chrono::hours(1) + elapsed_;
  }
  void sleepFor(Duration d) const override {
    std::unique_lock lock(m_);
    ++sleeps_;
    Duration wake = elapsed_ + std::max(d, Duration::zero());
    auto it = wakes_.insert(wake);
    advance();
    cv_.wait(lock, [&] { return elapsed_ >= wake; });
    wakes_.erase(it);
  }

  void threadStarting() override {
    std::lock_guard lock(m_);
    ++participants_;
  }
  void threadEnded() override {
    std::lock_guard lock(m_);
    --participants_;
    advance();
  }

  // Lets time run to `t` and waits until every thread is asleep beyond it.
  void runUntil(WallTime t) {
    std::unique_lock lock(m_);
    limit_ = std::chrono::duration_cast<Duration>(t - start_);
    advance();
    bool ok = cv_.wait_for(lock, 30s, [&] { return elapsed_ >= limit_ && blocked() == participants_; });
    ASSERT_TRUE(ok) << "simulated time got stuck";
  }
  // How many times a thread has gone to sleep on this clock.
  int sleeps() const {
    std::lock_guard lock(m_);
    return sleeps_;
  }
  // No limit any more: lets a scheduler being destroyed see its stop.
  void runFree() {
    std::lock_guard lock(m_);
    limit_ = Duration::max();
    advance();
  }

 private:
  // Threads asleep with a wake-up still ahead; the others are running.
  int blocked() const {
    return static_cast<int>(std::distance(wakes_.upper_bound(elapsed_), wakes_.end()));
  }
  // Called whenever a thread goes to sleep or ends: wakes the test in
  // runUntil() too, which waits for exactly that.
  void advance() const {
    cv_.notify_all();
    if (blocked() != participants_) return;
    Duration next = limit_;
    if (auto it = wakes_.upper_bound(elapsed_); it != wakes_.end()) next = std::min(next, *it);
    if (next > elapsed_ && next != Duration::max()) {
      elapsed_ = next;
      cv_.notify_all();
    }
  }

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  const WallTime start_;
  mutable Duration elapsed_{0};
  Duration limit_{0};
  int participants_ = 0;
  mutable std::multiset<Duration> wakes_;
  mutable int sleeps_ = 0;
};

// Local time of 2 March 2026 (a Monday) at hh:mm:ss plus `ms` milliseconds.
WallTime at(int hh, int mm, int ss, int ms = 0) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 2;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

std::string show(WallTime t) {
  auto lt = platform::SystemClock().local(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", lt.hour, lt.minute, lt.second, lt.millisecond);
  return buf;
}

std::vector<std::string> show(const std::vector<WallTime>& ts) {
  std::vector<std::string> out;
  for (auto t : ts) out.push_back(show(t));
  return out;
}

// A scheduler on a SimClock that starts at `start`, with the run start times
// of its jobs. Jobs may sleep on `clock`.
struct Harness {
  explicit Harness(WallTime start) : clock(start), scheduler(std::in_place, clock, &clock) {}
  ~Harness() {
    clock.runFree();
    scheduler.reset();
  }

  Registration add(std::string_view pattern, std::function<void()> body, bool singleton = true,
                   int64_t runLimit = kUnlimited) {
    return scheduler->add(
        pattern,
        [this, body] {
          {
            std::lock_guard lock(m);
            starts.push_back(clock.now());
            ++active;
            maxActive = std::max(maxActive, active);
          }
          struct Done {
            Harness* h;
            ~Done() {
              std::lock_guard lock(h->m);
              --h->active;
            }
          } done{this};
          if (body) body();
        },
        singleton, runLimit);
  }
  std::vector<std::string> runs() {
    std::lock_guard lock(m);
    return show(starts);
  }

  SimClock clock;
  std::mutex m;
  std::vector<WallTime> starts;
  int active = 0;
  int maxActive = 0;
  std::optional<Scheduler> scheduler;
};

TEST(Scheduler, StartedJustBeforeAFiringSecondRunsInIt) {
  Harness h(at(10, 0, 29, 500));
  ASSERT_TRUE(h.add("*/30 * * * * *", nullptr).error.ok());
  h.clock.runUntil(at(10, 0, 30, 499));
  EXPECT_TRUE(h.runs().empty());  // the first evaluation is a second after registration
  h.clock.runUntil(at(10, 1, 0, 0));
  EXPECT_EQ(h.runs(), (std::vector<std::string>{"10:00:30.500"}));
}

TEST(Scheduler, StartedJustAfterAFiringSecondWaitsForTheNextOne) {
  Harness h(at(10, 0, 30, 200));
  ASSERT_TRUE(h.add("*/30 * * * * *", nullptr).error.ok());
  h.clock.runUntil(at(10, 1, 30, 0));
  EXPECT_EQ(h.runs(), (std::vector<std::string>{"10:01:00.200"}));
}

TEST(Scheduler, AFiringSecondDuringARunIsSkippedNotQueued) {
  struct Case {
    Duration runLength;
    bool singleton;
    std::vector<std::string> want;
    int maxActive;
  };
  const Case cases[] = {
      // 45 s from :00 covers :30, which is lost; the next run is at :00,
      // and it covers the :30 after it in turn.
      {45s, true, {"10:00:00.500", "10:01:00.500"}, 1},
      // 20 s ends before :30.
      {20s, true, {"10:00:00.500", "10:00:30.500", "10:01:00.500", "10:01:30.500"}, 1},
      // Without the singleton flag runs overlap.
      {45s, false, {"10:00:00.500", "10:00:30.500", "10:01:00.500", "10:01:30.500"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.runLength.count() / 1'000'000'000 << " s run, singleton "
                                    << c.singleton);
    Harness h(at(9, 59, 59, 500));
    const SimClock& clock = h.clock;
    ASSERT_TRUE(h.add("*/30 * * * * *", [&] { clock.sleepFor(c.runLength); }, c.singleton).error.ok());
    h.clock.runUntil(at(10, 1, 59, 0));
    EXPECT_EQ(h.runs(), c.want);
    EXPECT_EQ(h.maxActive, c.maxActive);
  }
}

TEST(Scheduler, KeepsTheOneSecondGridWhateverTheRunsTake) {
  // Every second matches; a 1.2 s run makes the evaluation after it find the
  // entry running, and the one after that comes on the same grid again.
  Harness h(at(10, 0, 0, 500));
  const SimClock& clock = h.clock;
  ASSERT_TRUE(h.add("* * * * * *", [&] { clock.sleepFor(1200ms); }).error.ok());
  h.clock.runUntil(at(10, 0, 6, 0));
  EXPECT_EQ(h.runs(), (std::vector<std::string>{"10:00:01.500", "10:00:03.500", "10:00:05.500"}));
}

TEST(Scheduler, AnEntryAddedLaterHasItsGridFromItsRegistration) {
  Harness h(at(10, 0, 0, 0));
  h.clock.runUntil(at(10, 0, 29, 150));
  ASSERT_TRUE(h.add("*/30 * * * * *", nullptr).error.ok());
  h.clock.runUntil(at(10, 0, 59, 0));
  // Registered after the tick of 29.100: the tenth tick from there is 30.100.
  EXPECT_EQ(h.runs(), (std::vector<std::string>{"10:00:30.100"}));
}

TEST(Scheduler, SleepsThroughSecondsThatCannotMatch) {
  struct Case {
    const char* pattern;
    WallTime start;
    WallTime until;
    std::vector<std::string> want;
    int maxWakes;
  };
  const Case cases[] = {
      // Twice a minute: a wake-up for each firing, not one a second.
      {"*/30 * * * * *", at(9, 59, 59, 500), at(10, 10, 0, 0),
       [] {
         std::vector<std::string> v;
         for (int m = 0; m < 10; ++m) {
           for (int s : {0, 30}) {
             char buf[16];
             std::snprintf(buf, sizeof buf, "10:%02d:%02d.500", m, s);
             v.push_back(buf);
           }
         }
         return v;
       }(),
       22},
      // A grid in the last tenth of the second: the point before each firing
      // is looked at too, and the firing seconds stay the same.
      {"*/30 * * * * *", at(9, 59, 59, 950), at(10, 1, 0, 0),
       {"10:00:00.950", "10:00:30.950"}, 6},
      // Once a day, more than the look-ahead away: the timer looks again
      // after an hour, then sleeps to the firing.
      {"5 0 11 * * *", at(9, 30, 0, 250), at(11, 0, 6, 0), {"11:00:05.250"}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    Harness h(c.start);
    ASSERT_TRUE(h.add(c.pattern, nullptr).error.ok());
    h.clock.runUntil(c.until);
    EXPECT_EQ(h.runs(), c.want);
    EXPECT_LE(h.clock.sleeps(), c.maxWakes);
  }
}

TEST(Scheduler, SwallowsWhatAJobThrowsAndRunsAgainAtTheNextFiring) {
  Harness h(at(9, 59, 59, 500));
  int calls = 0;
  ASSERT_TRUE(h.add("*/30 * * * * *", [&] {
                 if (++calls % 2) throw std::runtime_error("database section missing");
                 throw 42;  // not even an exception type
               }).error.ok());
  h.clock.runUntil(at(10, 1, 1, 0));
  EXPECT_EQ(h.runs(), (std::vector<std::string>{"10:00:00.500", "10:00:30.500", "10:01:00.500"}));
}

TEST(Scheduler, StopsFiringAtTheRunLimit) {
  Harness h(at(9, 59, 59, 500));
  auto reg = h.add("*/30 * * * * *", nullptr, true, 2);
  ASSERT_TRUE(reg.error.ok());
  h.clock.runUntil(at(10, 2, 0, 0));
  EXPECT_EQ(h.runs(), (std::vector<std::string>{"10:00:00.500", "10:00:30.500"}));
  EXPECT_EQ(reg.entry->runs(), 2);
  EXPECT_EQ(reg.entry->status(), Entry::Ready);
}

TEST(Scheduler, RefusesABadPatternAndATakenName) {
  Harness h(at(10, 0, 0, 0));
  auto bad = h.scheduler->add("*/30 * * * *", [] {}, true);
  EXPECT_FALSE(bad.error.ok());
  EXPECT_EQ(bad.entry, nullptr);
  EXPECT_NE(bad.error.text().find("six fields"), std::string::npos) << bad.error.text();

  ASSERT_TRUE(h.scheduler->add("* * * * * *", [] {}, true, kUnlimited, "apply").error.ok());
  auto again = h.scheduler->add("*/30 * * * * *", [] {}, false, kUnlimited, "apply");
  EXPECT_FALSE(again.error.ok());
  EXPECT_NE(again.error.text().find("\"apply\""), std::string::npos) << again.error.text();
  // Unnamed entries never clash.
  EXPECT_TRUE(h.scheduler->add("* * * * * *", [] {}, true).error.ok());
  EXPECT_TRUE(h.scheduler->add("* * * * * *", [] {}, true).error.ok());
}

TEST(Scheduler, RunsOnTheRealClockAndJoinsItsWorkersOnDestruction) {
  // Every second matches; the scheduler is dropped while a run sleeps, and
  // must wait for it rather than leave a thread behind.
  std::mutex m;
  std::condition_variable cv;
  int runs = 0;
  bool finished = false;
  {
    platform::SystemClock clock;
    Scheduler s(clock);
    ASSERT_TRUE(s.add("* * * * * *", [&] {
                   {
                     std::lock_guard lock(m);
                     ++runs;
                   }
                   cv.notify_all();
                   std::this_thread::sleep_for(200ms);
                   std::lock_guard lock(m);
                   finished = true;
                 }, true).error.ok());
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return runs > 0; }));
  }
  std::lock_guard lock(m);
  EXPECT_GE(runs, 1);
  EXPECT_TRUE(finished);
}

TEST(Scheduler, OnTheRealClockAFinishedRunsThreadTakesTheNextRun) {
  // Starting a thread costs more than keeping one: consecutive runs share
  // the first run's thread, and destruction ends it without waiting for its
  // time to run out.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::thread::id> threads;
  auto stopped = std::async(std::launch::async, [&] {
    platform::SystemClock clock;
    Scheduler s(clock);
    EXPECT_TRUE(s.add("* * * * * *", [&] {
                   std::lock_guard lock(m);
                   threads.push_back(std::this_thread::get_id());
                   cv.notify_all();
                 }, true).error.ok());
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return threads.size() >= 3; }));
  });
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready) << "destruction waited for the idle thread";
  std::lock_guard lock(m);
  ASSERT_GE(threads.size(), 3u);
  EXPECT_EQ(std::set<std::thread::id>(threads.begin(), threads.end()).size(), 1u);
}

}  // namespace
}  // namespace snstock::schedule
