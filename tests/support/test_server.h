// A real SQL Server (or a compatible engine) for the database suites and
// benchmarks, named by the environment:
//
//   SNSTOCK_TEST_SERVER=tds://USER:PASS@HOST:PORT/DB
//
// Unset: testServer() gives nullopt and everything uses a fresh stand-in.
// Set: the suites that need a database run against that server instead; they
// create the tables they need, drop them afterwards, and assume the database
// is theirs alone. The password may hold any character but '@' and '/'
// written plainly; %XX escapes are decoded in every part.
#pragma once

#include <optional>
#include <string>

namespace snstock::testing {

struct TestServer {
  std::string host;
  int port = 1433;
  std::string user;
  std::string password;
  std::string database;

  // DRIVER=FreeTDS;SERVER=…;PORT=…;UID=…;PWD={…};DATABASE=…;TDS_Version=7.4;ClientCharset=UTF-8
  std::string odbcConnectionString() const;
};

// Reads `url` in the form above; throws std::invalid_argument naming the
// malformed part (never the password).
TestServer parseTestServer(const std::string& url);

// The server named by SNSTOCK_TEST_SERVER, or nullopt when it is unset or
// empty. A malformed value throws: a typo must not quietly test the stand-in.
std::optional<TestServer> testServer();

}  // namespace snstock::testing
