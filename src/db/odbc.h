// Small owners of the ODBC handles (environment, connection, statement) and
// the one way a prepared statement is run on a connection: a plain batch
// without parameters, an sp_executesql call with them; results walked until
// one has columns; values converted by the column's reported SQL type.
// Every driver return code becomes an Error carrying the driver's text.
//
// Thread-safety: an Env may be shared; a Connection is used by one thread at
// a time (the pool hands it to one user).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "db/database.h"
#include "db/pipeline.h"

namespace snstock::db::odbc {

// The names of the ODBC drivers the driver manager lists (at most a few
// hundred are read), or an empty list with `error` set when it cannot list.
std::vector<std::string> installedDrivers(Error& error);

class Env {
 public:
  // nullptr (and `error` set) when the driver manager refuses.
  static std::shared_ptr<Env> create(Error& error);
  ~Env();
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  // The driver manager's SQLHENV.
  void* handle() const { return h_; }

 private:
  Env() = default;
  void* h_ = nullptr;  // SQLHENV: ODBC's handles are opaque pointers on every system
};

struct Result {
  std::vector<Record> rows;  // the first result that has columns
  int64_t rowCount = 0;      // rows changed by the results before it
  Error error;               // the driver's text alone
};

class Connection {
 public:
  // Connects and logs in; nullptr with `error` holding the driver's text.
  // `stringRefused` tells that the driver manager or driver refused the
  // connection string itself (SQLSTATE class IM), not the server the login.
  static std::unique_ptr<Connection> open(std::shared_ptr<Env> env, const std::string& connStr,
                                          std::chrono::seconds loginTimeout,
                                          std::chrono::seconds queryTimeout, Error& error,
                                          bool& stringRefused);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement, bounded by the statement time limit.
  Result execute(const Prepared& statement);
  // True once the driver reported the link lost or a time limit was reached:
  // such a connection goes back to no pool.
  bool broken();

  std::chrono::steady_clock::time_point opened() const { return opened_; }

 private:
  Connection() = default;
  std::shared_ptr<Env> env_;
  void* h_ = nullptr;  // SQLHDBC
  bool connected_ = false;
  bool broken_ = false;
  bool stringRefused_ = false;
  std::chrono::seconds queryTimeout_{300};
  std::chrono::steady_clock::time_point opened_;

  // `type` is the SQL_HANDLE_* kind of `h`.
  Error diagnose(short type, void* h, const char* fallback);
  // The driver's answer `rc` to setting a time limit: refused, an error with
  // its diagnostics; changed (rounded), a warning in the log.
  Error checkLimit(short rc, short type, void* h, const char* which, std::chrono::seconds limit);
};

}  // namespace snstock::db::odbc
