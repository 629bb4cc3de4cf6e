// A SQL Server stand-in on a loopback port for the database suites, with a
// `database` section pointing at it and a statement-trace logger that keeps
// what it is given. Every suite talks to it through the real ODBC driver.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/value.h"
#include "db/database.h"
#include "log/logger.h"
#include "standin_support.h"
#include "test_support.h"

namespace snstock::testing {

// Keeps every entry written to it.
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

// The stand-in for one suite, with its tables from `init` (T-SQL text or
// sql/schema.sql), and a `database` section pointing at it.
class StandIn {
 public:
  static constexpr const char* kUser = "snstock";
  static constexpr const char* kPassword = "Pa55;w0rd}x";  // the driver must get it intact

  explicit StandIn(const char* initSql)
      : init_(written(dir_ / "init.sql", initSql)), server_(options(init_)) {}
  explicit StandIn(std::filesystem::path init) : init_(std::move(init)), server_(options(init_)) {}

  int port() const { return server_.port(); }
  std::string log() const { return server_.log(); }

  config::Value section(bool debug = true, const std::string& password = kPassword) const {
    return sectionFor(port(), debug, password);
  }
  static config::Value sectionFor(int port, bool debug = true,
                                  const std::string& password = kPassword) {
    return config::Table{{"type", "mssql"},  {"host", "127.0.0.1"},
                         {"port", port},     {"user", kUser},
                         {"pass", password}, {"name", "stock"},
                         {"debug", debug},   {"loginTimeout", "5s"},
                         {"queryTimeout", "20s"}};
  }

 private:
  static std::filesystem::path written(const std::filesystem::path& p, const char* sql) {
    writeFile(p, sql);
    return p;
  }
  static StandinOptions options(const std::filesystem::path& init) {
    return StandinOptions{.init = init, .user = kUser, .password = kPassword, .database = "stock"};
  }
  TempDir dir_;  // first: the init file lives in it
  std::filesystem::path init_;
  Standin server_;
};

// A stand-in whose process the test may stop and continue (SIGSTOP/SIGCONT),
// to play a server that hangs mid-session.
class StallableStandIn {
 public:
  explicit StallableStandIn(const std::string& initSql) {
    writeFile(dir_ / "init.sql", initSql);
    port_ = freePort();
    child_ = std::make_unique<Child>(
        std::vector<std::string>{standinBinary().string(), "--listen",
                                 "127.0.0.1:" + std::to_string(port_), "--database",
                                 (dir_ / "stock.db").string(), "--user", StandIn::kUser,
                                 "--password", StandIn::kPassword, "--init",
                                 (dir_ / "init.sql").string(), "--log"},
        dir_ / "standin.log");
    ready_ = waitForPort(port_);
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return child_->pid(); }
  config::Value section() const { return StandIn::sectionFor(port_); }
  std::string log() const { return readFile(dir_ / "standin.log"); }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

}  // namespace snstock::testing
