// The levelled logger behind log/logger.h: formats each entry in the caller's
// thread (time stamp and stack belong to the moment of the call), then writes
// it to standard output and the log file, either right away or through the
// background writer of flag 1.
#include "log/logger.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "config/reader.h"
#include "log/file_sink.h"
#include "log/layout.h"
#include "log/settings.h"
#include "log/stack_trace.h"
#include "platform/clock.h"
#include "common/path.h"
#include "platform/process.h"

namespace snstock::log {

namespace fs = std::filesystem;

namespace {

bool colourFromEnvironment() {
  if (platform::getEnv("NO_COLOR")) return false;
  if (platform::getEnv("TERM") == "dumb") return false;
  return platform::stdoutIsTerminal();
}

uint64_t nextLoggerId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

// One formatted entry on its way to the destinations.
struct Pending {
  std::string stdoutLine;
  std::string fileLine;
  std::string file;  // empty: no file copy
  platform::WallTime when{};
};

class LevelLogger final : public Logger {
 public:
  LevelLogger(std::string name, Settings settings, Sinks sinks)
      : name_(std::move(name)), settings_(std::move(settings)), sinks_(std::move(sinks)) {
    colour_ = sinks_.colour ? *sinks_.colour : (sinks_.out ? false : colourFromEnvironment());
    if (settings_.flags & kFlagAsync) worker_ = std::thread([this] { drain(); });
  }

  ~LevelLogger() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    queueCv_.notify_all();
    timerCv_.notify_all();
    if (worker_.joinable()) worker_.join();
    if (timer_.joinable()) timer_.join();
  }

  LevelLogger(const LevelLogger&) = delete;
  LevelLogger& operator=(const LevelLogger&) = delete;

  void write(Level level, std::string_view message, const std::source_location* location,
             int skipFrames) override {
    writeEntry(level, message, location, settings_.stSkip + skipFrames, settings_.flags);
  }

  void writeCatalogueEntry(Level level, std::string_view message,
                           const std::source_location& location) override {
    writeEntry(level, message, &location, 1, settings_.flags | kFlagShortFile);
  }

  bool english() const override { return settings_.english; }

  bool enabled(Level level) const override {
    return (settings_.levelMask & static_cast<int>(level)) != 0;
  }

 private:
  void writeEntry(Level level, std::string_view message, const std::source_location* location,
                  int skip, int flags) {
    if (!enabled(level)) return;
    EntryParts parts;
    const TimeCache& now = localTime(parts.time);
    parts.level = static_cast<int>(level);
    parts.message = message;
    parts.location = location;
    parts.flags = flags;
    std::string stack;
    if (level >= Level::Error && settings_.stStatus == 1) {
      stack = formatStack(callerFrames(skip, settings_.stFilter));
      parts.stack = stack;
    }
    // The lines are built in buffers of this thread that keep their memory
    // from entry to entry.
    thread_local std::string stdoutLine;
    thread_local std::string fileLine;
    if (settings_.stdoutPrint) formatEntryInto(stdoutLine, settings_, tags_, parts, colour_);
    const bool toFile = !settings_.path.empty();
    const bool sameLine = settings_.stdoutPrint && colour_ == settings_.writerColorEnable;
    if (toFile) {
      if (!sameLine) {
        formatEntryInto(fileLine, settings_, tags_, parts, settings_.writerColorEnable);
      }
      startRotationTimer();
    }
    if (!worker_.joinable()) {
      // In the caller's thread: both lines are out before this returns.
      if (settings_.stdoutPrint) writeOut(stdoutLine);
      if (toFile) file_.append(settings_, now.file, sameLine ? stdoutLine : fileLine, now.second);
      return;
    }
    Pending entry;
    if (toFile) {
      entry.fileLine = sameLine ? stdoutLine : fileLine;
      entry.file = now.file;
      entry.when = now.second;
    }
    if (settings_.stdoutPrint) entry.stdoutLine = stdoutLine;
    std::unique_lock<std::mutex> lock(mu_);
    // A full queue holds the caller back rather than dropping lines.
    queueCv_.wait(lock, [this] { return queue_.size() < kQueueLimit || stopping_; });
    queue_.push_back(std::move(entry));
    lock.unlock();
    queueCv_.notify_all();
  }

  // The broken-down local time of one second and the log file named for it,
  // kept per thread: they change at most once a second, so each thread works
  // them out once per second (and per logger and clock: tests install their
  // own clocks).
  struct TimeCache {
    uint64_t logger = 0;
    const platform::Clock* clock = nullptr;
    platform::WallTime second{};
    platform::LocalTime local;
    std::string file;
  };

  const TimeCache& localTime(platform::LocalTime& time) {
    using namespace std::chrono;
    thread_local TimeCache cache;
    const auto& clock = platform::clock();
    const platform::WallTime now = clock.now();
    const auto second = floor<seconds>(now);
    const auto sub = duration_cast<microseconds>(now - second).count();
    if (cache.logger != id_ || cache.clock != &clock || cache.second != second) {
      cache.local = clock.local(second);
      cache.file = settings_.path.empty()
                       ? std::string()
                       : pathText(toPath(settings_.path) / toPath(expandFileName(settings_.file, cache.local)));
      cache.logger = id_;
      cache.clock = &clock;
      cache.second = second;
    }
    time = cache.local;
    time.millisecond = static_cast<int>(sub / 1000);
    time.microsecond = static_cast<int>(sub % 1000);
    return cache;
  }

  void writeOut(std::string_view line) {
    if (sinks_.out) sinks_.out(line);
    else platform::writeStdout(line);
  }

  void emit(const Pending& entry) {
    if (!entry.stdoutLine.empty()) writeOut(entry.stdoutLine);
    if (!entry.file.empty()) file_.append(settings_, entry.file, entry.fileLine, entry.when);
  }

  // The background writer: entries in the order given; on shutdown it
  // writes what is still queued before it ends.
  void drain() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      queueCv_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;
      Pending entry = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      queueCv_.notify_all();
      emit(entry);
      lock.lock();
    }
  }

  // The age check runs rotateCheckInterval after the first entry, then again
  // that long after the end of each check, until the logger goes away.
  void startRotationTimer() {
    if (!settings_.rotationOn()) return;
    std::call_once(timerOnce_, [this] {
      timer_ = std::thread([this] {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
          if (timerCv_.wait_for(lock, settings_.rotateCheckInterval, [this] { return stopping_; })) {
            return;
          }
          lock.unlock();
          checkRotation(settings_);
          lock.lock();
        }
      });
    });
  }

  static constexpr size_t kQueueLimit = 10000;

  std::string name_;
  const Settings settings_;
  const LevelTags tags_{settings_};
  const Sinks sinks_;
  bool colour_ = false;

  std::mutex mu_;
  std::condition_variable queueCv_;
  std::condition_variable timerCv_;
  std::deque<Pending> queue_;
  bool stopping_ = false;
  std::thread worker_;
  std::once_flag timerOnce_;
  std::thread timer_;
  LogFileWriter file_;
  // Tells this logger's time cache from another's, also one built later at
  // the same address.
  const uint64_t id_ = nextLoggerId();
};

// The `default` logger lives in a holder built at first use, after the
// clock, so that at the end of the process the logger (and its background
// writer, which still reads the clock) goes before the clock does.
struct DefaultHolder {
  DefaultHolder() { (void)platform::clock(); }
  std::mutex mu;
  std::shared_ptr<Logger> logger;
};

DefaultHolder& holder() {
  static DefaultHolder h;
  return h;
}

}  // namespace

std::shared_ptr<Logger> Logger::create(std::string name, const config::Value* settings) {
  return create(std::move(name), settings, Sinks{});
}

std::shared_ptr<Logger> Logger::create(std::string name, const config::Value* table,
                                       Sinks sinks) {
  Settings settings = parseSettings(table);
  if (!settings.path.empty()) {
    std::error_code ec;
    const fs::path folder = toPath(settings.path);
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder, ec)) {
      std::error_code cwdEc;
      auto cwd = fs::current_path(cwdEc);
      throw SetupError("Mkdir \"" + settings.path + "\" failed in PWD \"" + pathText(cwd) + "\"");
    }
  }
  return std::make_shared<LevelLogger>(std::move(name), std::move(settings), std::move(sinks));
}

std::shared_ptr<Logger> defaultLoggerShared() {
  auto& h = holder();
  std::lock_guard<std::mutex> lock(h.mu);
  if (!h.logger) {
    // Read once: later edits of the section wait for a restart. A section
    // that cannot be applied throws and leaves nothing behind.
    auto section = config::reader().readTopSection("logger");
    const config::Value* settings = section.get();
    if (settings != nullptr && settings->isTable()) {
      const config::Value* inner = config::findLoose(settings->table(), "default");
      if (inner != nullptr && inner->isTable() && !inner->table().empty()) settings = inner;
    }
    h.logger = Logger::create("default", settings);
  }
  return h.logger;
}

Logger& defaultLogger() { return *defaultLoggerShared(); }

void setDefaultLoggerForTesting(std::shared_ptr<Logger> logger) {
  auto& h = holder();
  std::lock_guard<std::mutex> lock(h.mu);
  h.logger = std::move(logger);
}

}  // namespace snstock::log
