// Helpers shared by the test suites: temporary folders, child processes,
// free loopback ports, the environment, whole-file reads, a logger that keeps
// its entries. Child processes and ports exist in the POSIX build only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "log/logger.h"

namespace snstock::testing {

// A fresh folder under the system's temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A child process; terminated (SIGTERM, then SIGKILL) on destruction.
// Standard output and error go to `logFile` when given.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::filesystem::path& logFile = {},
        const std::filesystem::path& workDir = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  // Sends SIGTERM and waits; returns the exit status (128+signal if killed).
  int stop();
  // Waits for the child to end by itself, up to `limit`; -1 on time-out.
  int wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Runs a command to its end (bounded by `limit`) and returns its exit status
// with standard output and error collected in `output`.
int run(const std::vector<std::string>& argv, std::string& output,
        const std::filesystem::path& workDir = {},
        std::chrono::milliseconds limit = std::chrono::seconds(120));

// The command line that runs the service with `args`: the built binary, or
// the one SNSTOCK_TEST_EXE names, started through SNSTOCK_TEST_RUNNER when
// that is set (an absolute path: a Windows build under wine, say).
std::vector<std::string> serviceCommand(const std::vector<std::string>& args);

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();
// Asks `done` every `poll` until it says true or `limit` has passed; its
// last answer.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit,
             std::chrono::milliseconds poll = std::chrono::milliseconds(2));
// Waits until 127.0.0.1:port accepts connections; false on time-out.
bool waitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Sets the environment variable `name` of this process; null removes it.
void setEnv(const std::string& name, const char* value);

// How many of this process's open files are `file`; -1 where the system does
// not list them (Windows). Such a system also keeps a deleted file's name
// until its last handle closes.
int openHandles(const std::filesystem::path& file);

// How many times `what` occurs in `text` (a log, say).
size_t count(const std::string& text, const std::string& what);

std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& content);
// The names in the folder `dir`, sorted; none when it does not exist.
std::vector<std::string> namesIn(const std::filesystem::path& dir);

// Keeps every entry written to it (a statement trace, say). Thread-safe.
class KeptLog final : public log::Logger {
 public:
  struct Entry {
    log::Level level;
    std::string message;
  };
  void write(log::Level level, std::string_view message, const std::source_location*,
             int) override {
    std::lock_guard lock(mu_);
    entries_.push_back({level, std::string(message)});
  }
  bool enabled(log::Level) const override { return true; }
  std::vector<Entry> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace snstock::testing
