// The database server of the database suites (a SQL Server stand-in on a
// loopback port, or the real server SNSTOCK_TEST_SERVER names), with a
// `database` section pointing at it and a statement-trace logger that keeps
// what it is given. Every suite talks to it through the real ODBC driver.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/value.h"
#include "db/database.h"
#include "log/logger.h"
#include "standin_support.h"
#include "test_database.h"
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

// The database server of one suite with its tables from `init` (T-SQL text
// or sql/schema.sql), and a `database` section pointing at it: a fresh
// stand-in, or the real server that SNSTOCK_TEST_SERVER names (see
// test_database.h). A suite that checks what only the stand-in can show
// passes `standinOnly` with the reason.
class StandIn {
 public:
  static constexpr const char* kUser = "snstock";
  static constexpr const char* kPassword = "Pa55;w0rd}x";  // the driver must get it intact

  explicit StandIn(const char* initSql, const char* standinOnly = nullptr)
      : db_({.initSql = initSql, .standinOnly = standinOnly, .standin = login()}) {}
  explicit StandIn(std::filesystem::path init, const char* standinOnly = nullptr)
      : db_({.init = std::move(init), .standinOnly = standinOnly, .standin = login()}) {}

  int port() const { return db_.port(); }
  bool isStandin() const { return db_.isStandin(); }
  const std::string& password() const { return db_.password(); }
  // The stand-in's own log; a real server has none (std::logic_error).
  std::string log() const { return db_.standin().log(); }
  const TestDatabase& database() const { return db_; }

  // `password` replaces the server's own (to try a wrong one).
  config::Value section(bool debug = true, const std::optional<std::string>& password = std::nullopt) const {
    config::Value s = sectionFor(port(), debug, password.value_or(db_.password()));
    s.table()["host"] = db_.host();
    s.table()["user"] = db_.user();
    s.table()["name"] = db_.database();
    return s;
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
  static StandinOptions login() {
    return StandinOptions{.user = kUser, .password = kPassword, .database = "stock"};
  }
  TestDatabase db_;
};

// A stand-in whose process the test may stop and continue (SIGSTOP/SIGCONT),
// to play a server that hangs mid-session: only the stand-in can be stalled,
// so it stays a stand-in whatever SNSTOCK_TEST_SERVER says.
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
