// What the end-to-end suites share: a database with the service's tables and
// a connection of the test's own to it, the serial-number simulator, the
// service's configuration pointing at both, and the binary run in a working
// folder.
//
//   class Replenish : public snstock::testing::EndToEndTest { … };
//   useDatabase(nullptr);              // SetUp: a TestDatabase with sql/schema.sql
//   startSimulator();
//   addCompany("6901234");
//   writeConfig({.threshold = "threshold = 500"});
//   std::string out = run({"--once"}, 0);
//
// Thread-safety: one fixture per test, used from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/value.h"
#include "db/database.h"
#include "sim_support.h"
#include "test_database.h"
#include "test_support.h"

namespace snstock::testing {

// Where the service and the test find the database.
struct DatabaseLogin {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string user{};
  std::string password{};
  std::string name{};
  bool realServer = false;  // not a stand-in: no TLS (databaseTlsKeys)
};

// The service's configuration, in the parts the suites vary; SoapUrl,
// SoapUser, SoapTimeout and the database's address and login come from the
// fixture.
struct ServiceConfig {
  std::string threshold = "threshold = 1000";  // the first line of [apply]
  std::string pause = "pauseSeconds = 0";      // its second line; empty: none
  std::string apply{};                           // further [apply] lines
  std::string levels = "1 = 300\n";            // the lines of [apply.level]
  std::string info = "Sender = \"SNSTOCK\"\nReceiver = \"SIM\"\nENVIRONMENT = \"test\"\n";
  std::string soapPass = kSimPassword;         // SoapPass
  std::string soap{};                            // further [apply.test] lines (a SoapTimeout replaces the 20 s)
  std::string databaseTable = "database.default";
  std::string dbPass{};                          // pass; empty: the database's own
  bool passwords = true;                       // false: no SoapPass and no pass key
  std::string database{};                        // further lines of the database table
  std::string rest{};                            // further tables

  // The defaults with one field changed (a table of cases, say).
  static ServiceConfig with(std::string ServiceConfig::*field, std::string value) {
    ServiceConfig c;
    c.*field = std::move(value);
    return c;
  }
};

// "[{"GTIN":"…","Level":N}]": the packaging rules of a product with one rule.
std::string oneRule(const std::string& gtin, int level = 1);

class EndToEndTest : public ::testing::Test {
 protected:
  // The test's database: a TestDatabase with sql/schema.sql and `login`; a
  // stand-in whatever SNSTOCK_TEST_SERVER says when `standinOnly` gives the
  // reason. Replaces the database the test had, and connects to it.
  void useDatabase(const char* standinOnly, StandinOptions login = {});
  // Connects to a database the test runs itself; `extra` keys are added to
  // the connection's node.
  void connect(DatabaseLogin login, const config::Table& extra = {});

  // Starts the simulator (again), its log in sim.log of the working folder;
  // `tls`: over HTTPS with a certificate of the test's own CA, which the
  // configuration then names in SoapCaFile.
  void startSimulator(const std::vector<std::string>& extra = {}, bool tls = false);
  // What the simulator was asked for: one line per request, "serials N" for
  // every request that got numbers.
  std::string simLog() const { return readFile(work_ / "sim.log"); }

  // The access layer drops double quotes from statement texts, so values
  // such as JSON rules travel as parameters.
  void exec(const std::string& sql, const db::Params& params = {});
  // The column `n` of the first row.
  int64_t scalar(const std::string& sql, const db::Params& params = {});
  // Companies are numbered from 1 in the order they are added.
  void addCompany(const std::string& prefix);
  void addProduct(const std::string& code, const std::string& rules, int companyId, int plantId = 7);
  void addStock(const std::string& resCode, int freeAmount);

  std::string config(const ServiceConfig& c = {}) const;
  // config.toml of the working folder.
  void writeConfig(const ServiceConfig& c = {}) const;

  // Runs the binary with `args` in the working folder (`env`: NAME=value
  // added to its environment) to its end; its exit status, with what it
  // printed in `out`.
  int run(const std::vector<std::string>& args, std::string& out, const std::vector<std::string>& env = {}) const;
  // The same, expecting `expectedStatus`; what it printed.
  std::string run(const std::vector<std::string>& args, int expectedStatus) const;
  // Neither the service's nor the database's password is in `text`.
  void expectNoPasswordIn(const std::string& text) const;

  TempDir work_;
  TempDir certs_;
  std::unique_ptr<TestDatabase> database_;  // null when the test runs its own
  DatabaseLogin login_;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<Child> sim_;
  int simPort_ = 0;
  bool tls_ = false;
};

}  // namespace snstock::testing
