// A SQL Server stand-in on a loopback port for the database suites, with a
// `database` section pointing at it and a statement-trace logger that keeps
// what it is given. Every suite talks to it through the real ODBC driver.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/value.h"
#include "db/database.h"
#include "log/logger.h"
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

inline std::string standinBinary() {
  if (const char* p = std::getenv("SNSTOCK_STANDIN")) return p;
  return SNSTOCK_STANDIN_BIN;
}

class StandIn {
 public:
  static constexpr const char* kUser = "snstock";
  static constexpr const char* kPassword = "Pa55;w0rd}x";

  explicit StandIn(const std::string& initSql) {
    port_ = freePort();
    writeFile(dir_ / "init.sql", initSql);
    child_ = std::make_unique<Child>(
        std::vector<std::string>{standinBinary(), "--listen", "127.0.0.1:" + std::to_string(port_),
                                 "--database", (dir_ / "stock.db").string(), "--user", kUser,
                                 "--password", kPassword, "--init", (dir_ / "init.sql").string(),
                                 "--log"},
        dir_ / "standin.log");
    ready_ = waitForPort(port_);
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  std::string log() const { return readFile(dir_ / "standin.log"); }

  // A `database` section for this server.
  config::Value section(bool debug = true, const std::string& password = kPassword) const {
    return config::Table{{"type", "mssql"},  {"host", "127.0.0.1"},
                         {"port", port_},    {"user", kUser},
                         {"pass", password}, {"name", "stock"},
                         {"debug", debug},   {"loginTimeout", "5s"},
                         {"queryTimeout", "20s"}};
  }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

}  // namespace snstock::testing
