// The SQL Server stand-in (tools/sqlserver-standin) for tests: started on a
// free loopback port with a fresh SQLite file, stopped on destruction.
//
//   snstock::testing::Standin standin({.init = snstock::testing::schemaFile()});
//   std::string conn = standin.odbcConnectionString();  // DRIVER=FreeTDS;SERVER=127.0.0.1;PORT=…
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace snstock::testing {

struct StandinOptions {
  std::filesystem::path init{};        // T-SQL run before listening (GO lines split batches); optional
  std::string user = "sa";             // the one login accepted
  std::string password = "Standin#1";  // its password
  std::string database = "snstock";    // database name put into the connection string
  std::filesystem::path databaseFile{};// SQLite file; default: a new one in a temporary folder
  bool log = true;                     // --log: every batch and RPC in logFile()
  std::vector<std::string> extraArgs{};// further command-line options
  std::string initSql{};                // T-SQL run after `init` (written to a file of the temporary folder)
  // TLS in the PRELOGIN exchange with the certificate the tests' CA signed
  // (standinCertificates()); `foreignCertificate`: one no CA of the tests signed.
  bool tls = true;
  bool foreignCertificate = false;
};

// The tests' own CA and what the stand-in offers: its certificate for
// 127.0.0.1 and localhost signed by that CA, and a foreign one, self-signed
// for attacker.invalid. Made once per process, with openssl, in a temporary
// folder; throws when openssl fails.
struct StandinCertificates {
  std::filesystem::path ca, cert, key, foreignCert, foreignKey;
};
const StandinCertificates& standinCertificates();

// The TLS keys of a `database` node for a test server: the tests' CA
// (caFile) for a stand-in. A real server (SNSTOCK_TEST_SERVER) offers no TLS
// in CI: encrypt = "optional". A Windows build under wine
// (SNSTOCK_TEST_RUNNER) reaches FreeTDS without a way to hand it the CA:
// trustServerCertificate = true.
std::vector<std::pair<std::string, std::string>> databaseTlsKeys(bool realServer, bool underWine = false);

class Standin {
 public:
  explicit Standin(StandinOptions options = {});
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  int port() const { return port_; }
  const StandinOptions& options() const { return options_; }
  const std::filesystem::path& databaseFile() const { return options_.databaseFile; }
  const std::filesystem::path& logFile() const { return logFile_; }
  std::string log() const;  // what the stand-in printed so far

  // DRIVER=FreeTDS;SERVER=127.0.0.1;PORT=…;UID=…;PWD=…;DATABASE=…;TDS_Version=7.4;ClientCharset=UTF-8
  // (ClientCharset: narrow-character ODBC calls carry UTF-8 text.)
  std::string odbcConnectionString() const;
  // Runs T-SQL through tsql (batches end at lines holding GO; one is added at
  // the end); returns tsql's exit status, with what it printed in `output`.
  int tsql(const std::string& sql, std::string& output) const;
  // Sends SIGTERM and waits; returns the exit status (0 on a clean stop).
  int stop();
  // Starts it again (after stop(), or stopping it first) on the same port with
  // the same database file, whose tables are kept (the init file does not run
  // again). Throws when it does not come up.
  void restart();
  bool running() const { return child_ != nullptr; }
  // The process, for a test that stops and continues it (SIGSTOP/SIGCONT)
  // to play a server that hangs mid-session.
  pid_t pid() const { return child_->pid(); }

 private:
  // Starts the program on port_; false when the port was taken.
  bool launch(bool withInit);

  StandinOptions options_;
  TempDir dir_;
  std::filesystem::path initAll_;
  std::filesystem::path logFile_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

// sql/schema.sql of the source tree.
std::filesystem::path schemaFile();
// The built stand-in executable.
std::filesystem::path standinBinary();

}  // namespace snstock::testing
