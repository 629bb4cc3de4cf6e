// The platform's waits, change notification and stacks, as the scheduler,
// the configuration reader and the log use them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file_watch.h"
#include "platform/stack.h"
#include "platform/wall_wait.h"
#include "test_support.h"

namespace snstock::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// The wait's outcome other than a setting of the wall clock, which any
// machine may see at any moment (a time service stepping it): the wait is
// then begun again.
WallWait::Outcome waitPastClockSets(WallWait& w, Clock::time_point at) {
  WallWait::Outcome o = w.waitUntil(at);
  while (o == WallWait::Outcome::ClockSet) o = w.waitUntil(at);
  return o;
}

TEST(WallWait, EndsAtTheWallTimeOrWhenWoken) {
  WallWait w;
  // Never before the time; a time already past ends the wait at once.
  for (std::chrono::milliseconds ahead : {-1000ms, 0ms, 300ms}) {
    const auto at = Clock::now() + std::chrono::duration_cast<Clock::duration>(ahead);
    EXPECT_EQ(waitPastClockSets(w, at), WallWait::Outcome::TimeReached);
    EXPECT_GE(Clock::now(), at);
    EXPECT_LT(Clock::now() - at, 2s);
  }
  // Woken during a long wait, and before one: a wake is not lost.
  std::thread waker([&] {
    std::this_thread::sleep_for(100ms);
    w.wake();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(waitPastClockSets(w, Clock::now() + 60s), WallWait::Outcome::Woken);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  waker.join();
  w.wake();
  EXPECT_EQ(waitPastClockSets(w, Clock::now() + 60s), WallWait::Outcome::Woken);
  EXPECT_EQ(waitPastClockSets(w, Clock::now() + 10ms), WallWait::Outcome::TimeReached);  // one wake, one early end
}

// Collects what a watch reports and waits for a given file to be reported.
class Reports {
 public:
  FileWatch::Callback callback() {
    return [this](const fs::path& f) {
      std::lock_guard lock(mutex_);
      files_.push_back(f);
      cv_.notify_all();
    };
  }
  bool waitFor(const fs::path& file) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] {
      for (const auto& f : files_) if (f == file) return true;
      return false;
    });
  }
  std::vector<fs::path> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(files_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<fs::path> files_;
};

TEST(FileWatch, SeesTheFileInANonAsciiFolderWrittenReplacedDeletedAndMadeAgain) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / fs::path(u8"条码-ü");
  fs::create_directories(dir);
  const fs::path file = dir / "config.toml";
  testing::writeFile(file, "a");
  Reports reports;
  FileWatch watch(reports.callback());
  ASSERT_TRUE(watch.add(file).ok());

  const struct {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"written", [&] { testing::writeFile(file, "b"); }},
      {"replaced by renaming another file onto it",
       [&] {
         testing::writeFile(dir / "config.toml.new", "c");
         fs::rename(dir / "config.toml.new", file);
       }},
      {"deleted", [&] { fs::remove(file); }},
      {"made again", [&] { testing::writeFile(file, "d"); }},
  };
  for (const auto& step : steps) {
    reports.take();
    step.change();
    EXPECT_TRUE(reports.waitFor(file)) << step.what;
  }

  // Another file in the folder is no change of the watched one.
  std::this_thread::sleep_for(300ms);  // late reports of the steps above
  reports.take();
  testing::writeFile(dir / "other.txt", "x");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(reports.take().empty());

  // The folder goes: a change of the file; made again and added again, the
  // file is followed again.
  fs::remove_all(dir);
  EXPECT_TRUE(reports.waitFor(file));
  fs::create_directories(dir);
  ASSERT_TRUE(watch.add(file).ok());
  reports.take();
  testing::writeFile(file, "e");
  EXPECT_TRUE(reports.waitFor(file));

  EXPECT_FALSE(watch.add(tmp.path() / "missing" / "config.toml").ok());
}

[[gnu::noinline]] std::vector<StackFrame> stackHere() {
  auto frames = currentStack();
  asm volatile("");  // keeps the call from becoming a jump
  return frames;
}

TEST(Stack, StartsWithTheCallerNamedWithFileAndLine) {
  const auto frames = stackHere();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_NE(frames[0].function.find("stackHere"), std::string::npos) << frames[0].function;
  EXPECT_EQ(fs::path(frames[0].file).filename(), "platform_waits_test.cpp");
  EXPECT_GT(frames[0].line, 0u);
  EXPECT_NE(frames[1].function.find("StartsWithTheCallerNamedWithFileAndLine"), std::string::npos)
      << frames[1].function;
}

}  // namespace
}  // namespace snstock::platform
