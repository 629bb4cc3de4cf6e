// The database server of one suite or one test, chosen in one place.
//
// Without SNSTOCK_TEST_SERVER it is a fresh SQL Server stand-in on a loopback
// port, loaded with the given T-SQL. With SNSTOCK_TEST_SERVER set it is that
// real server: the T-SQL runs there, and every table and view that exists
// afterwards but did not before is dropped on destruction, so a suite leaves
// the database as it found it.
//
// Contract for a real server:
// - Its database is the tests' own: the first server object of a process
//   refuses a database that already holds tables or views, rather than
//   touching them (leftovers of an interrupted run are named; drop them by
//   hand).
// - Test programs share it one at a time: while a process holds a server
//   object it holds an exclusive application lock on a connection of its own,
//   so a parallel `ctest -j` waits (bounded) instead of mixing tables.
// - A check that only the stand-in can make (its own log, a stall through
//   SIGSTOP, a restart, raw protocol messages) gives `standinOnly` a reason
//   and keeps a stand-in whatever the switch says.
//
//   snstock::testing::TestDatabase db({.init = snstock::testing::schemaFile()});
//   db.odbcConnectionString();  // DRIVER=FreeTDS;SERVER=…;PORT=…;UID=…;PWD={…};DATABASE=…
//   db::open(db.section(), "default", log);  // the access layer's `database` node for it
//
// Thread-safety: one object per thread; objects of one process may live at
// the same time (they share the lock).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/value.h"
#include "standin_support.h"
#include "test_server.h"

namespace snstock::testing {

// The login the access-layer suites give a stand-in: its password holds the
// characters that end or open a connection-string value, so the driver must
// get it intact.
inline constexpr const char* kAccessUser = "snstock";
inline constexpr const char* kAccessPassword = "Pa55;w0rd}x";
// `initSql`: its tables.
inline StandinOptions accessLogin(std::string initSql = {}) {
  return StandinOptions{
      .user = kAccessUser, .password = kAccessPassword, .database = "stock", .initSql = std::move(initSql)};
}

// A `database` node of the access layer for a stand-in on `port` with that
// login (or `password` instead, to try a wrong one).
config::Value databaseSection(int port, bool debug = true, const std::string& password = kAccessPassword);

struct DatabaseOptions {
  std::filesystem::path init{};      // T-SQL script (GO lines split batches); optional
  std::string initSql{};             // T-SQL run after `init`
  const char* standinOnly = nullptr; // set: why only the stand-in serves; forces a stand-in
  StandinOptions standin{};          // login, database name, log and options of a stand-in
};

class TestDatabase {
 public:
  explicit TestDatabase(DatabaseOptions options = {});
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  bool isStandin() const { return standin_ != nullptr; }
  // The stand-in itself; throws std::logic_error against a real server, so
  // a check that needs it and forgot `standinOnly` says so.
  Standin& standin() const;

  const std::string& host() const { return server_.host; }
  int port() const;
  const std::string& user() const { return server_.user; }
  const std::string& password() const { return server_.password; }
  const std::string& database() const { return server_.database; }
  // DRIVER=FreeTDS;…;TDS_Version=7.4;ClientCharset=UTF-8
  std::string odbcConnectionString() const;
  // The access layer's `database` node for this server; `password`
  // replaces its own (to try a wrong one).
  config::Value section(bool debug = true, const std::optional<std::string>& password = std::nullopt) const;

  // Runs a T-SQL script (GO lines split batches) on a connection of the
  // fixtures, not on any connection of the test;
  // throws std::runtime_error with the server's message.
  void run(const std::string& script) const;
  // The rows of the first result with columns, each value as text ("" for NULL).
  std::vector<std::vector<std::string>> query(const std::string& sql) const;

 private:
  // Drops the tables and views that were not there at the start (real server).
  void dropCreated();

  std::unique_ptr<Standin> standin_;
  TestServer server_;
  std::shared_ptr<void> lease_;      // the process's hold on a real server
  std::vector<std::string> before_;  // its tables and views at the start
};

}  // namespace snstock::testing
