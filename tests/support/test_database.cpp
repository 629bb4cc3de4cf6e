#include "test_database.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace snstock::testing {

namespace {

// Long enough for another test program to finish, short enough to end
// before CTest's own limit of the waiting program does.
constexpr int kLockWaitSeconds = 540;
constexpr int kStatementSeconds = 120;
constexpr int kLoginSeconds = 15;

std::string diagnostics(SQLSMALLINT type, SQLHANDLE h) {
  std::string out;
  for (SQLSMALLINT i = 1;; ++i) {
    SQLCHAR state[6] = {0}, text[1024] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    if (!SQL_SUCCEEDED(SQLGetDiagRec(type, h, i, state, &native, text, sizeof text, &len))) break;
    out += std::string(reinterpret_cast<char*>(state)) + " (" + std::to_string(native) + ") " +
           reinterpret_cast<char*>(text) + "\n";
  }
  return out;
}

// One ODBC connection for setting up and clearing a database; every wait
// on it is bounded.
class Session {
 public:
  explicit Session(const std::string& conn) {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
    SQLSetConnectAttr(dbc_, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(kLoginSeconds), 0);
    SQLRETURN rc = SQLDriverConnect(dbc_, nullptr, (SQLCHAR*)conn.c_str(), SQL_NTS, nullptr, 0, nullptr,
                                    SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
      std::string why = diagnostics(SQL_HANDLE_DBC, dbc_);
      release();
      throw std::runtime_error("cannot connect to the test database: " + why);
    }
  }
  ~Session() {
    SQLDisconnect(dbc_);
    release();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs one batch; returns the rows of its first result with columns.
  std::vector<std::vector<std::string>> exec(const std::string& sql, int timeoutSeconds = kStatementSeconds) {
    SQLHSTMT st;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st);
    SQLSetStmtAttr(st, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeoutSeconds)), 0);
    std::vector<std::vector<std::string>> rows;
    bool haveRows = false;
    SQLRETURN rc = SQLExecDirect(st, (SQLCHAR*)sql.c_str(), SQL_NTS);
    std::string error;
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) error = diagnostics(SQL_HANDLE_STMT, st);
    while (error.empty()) {
      SQLSMALLINT ncols = 0;
      SQLNumResultCols(st, &ncols);
      while (ncols > 0) {
        rc = SQLFetch(st);
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) {
          error = diagnostics(SQL_HANDLE_STMT, st);
          break;
        }
        std::vector<std::string> row;
        for (SQLSMALLINT c = 1; c <= ncols; ++c) row.push_back(text(st, c));
        if (!haveRows) rows.push_back(std::move(row));
      }
      if (ncols > 0) haveRows = true;
      if (!error.empty()) break;
      rc = SQLMoreResults(st);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) error = diagnostics(SQL_HANDLE_STMT, st);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    if (!error.empty()) throw std::runtime_error(error + "in: " + sql.substr(0, 400));
    return rows;
  }

 private:
  static std::string text(SQLHSTMT st, SQLUSMALLINT c) {
    std::string out;
    char buf[1024];
    SQLLEN got = 0;
    while (true) {
      SQLRETURN rc = SQLGetData(st, c, SQL_C_CHAR, buf, sizeof buf, &got);
      if (rc == SQL_NO_DATA || !SQL_SUCCEEDED(rc) || got == SQL_NULL_DATA) break;
      const size_t n = (got == SQL_NO_TOTAL || got >= static_cast<SQLLEN>(sizeof buf)) ? sizeof buf - 1
                                                                                     : static_cast<size_t>(got);
      out.append(buf, n);
      if (rc == SQL_SUCCESS) break;
    }
    return out;
  }
  void release() {
    if (dbc_) SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    if (env_) SQLFreeHandle(SQL_HANDLE_ENV, env_);
    dbc_ = SQL_NULL_HDBC;
    env_ = SQL_NULL_HENV;
  }
  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
};

// Batches of a script: lines holding only GO end one.
std::vector<std::string> batches(const std::string& script) {
  std::vector<std::string> out;
  std::string current, line;
  std::istringstream in(script);
  auto isGo = [](std::string l) {
    l.erase(std::remove_if(l.begin(), l.end(), [](unsigned char ch) { return std::isspace(ch); }), l.end());
    return l == "GO" || l == "go" || l == "Go" || l == "gO";
  };
  while (std::getline(in, line)) {
    if (isGo(line)) {
      out.push_back(current);
      current.clear();
    } else {
      current += line + "\n";
    }
  }
  out.push_back(current);
  out.erase(std::remove_if(out.begin(), out.end(),
                           [](const std::string& b) {
                             return b.find_first_not_of(" \t\r\n") == std::string::npos;
                           }),
            out.end());
  return out;
}

const char* const kObjects =
    "SELECT TABLE_TYPE, TABLE_SCHEMA, TABLE_NAME FROM INFORMATION_SCHEMA.TABLES "
    "ORDER BY TABLE_SCHEMA, TABLE_NAME";

std::string key(const std::vector<std::string>& row) { return row.at(1) + "." + row.at(2); }

std::string bracketed(const std::string& name) {
  std::string out = "[";
  for (char c : name) out += c == ']' ? std::string("]]") : std::string(1, c);
  return out + "]";
}

// The hold of one process on a real server: an exclusive application lock,
// owned by a session of its own and so released when that session ends,
// also when the process dies. The same session sets up and clears the
// tables: a login costs a real server far more than a statement.
struct Lease {
  explicit Lease(const TestServer& s) : lock(s.odbcConnectionString()) {
    auto r = lock.exec(
        "DECLARE @r INT; EXEC @r = sp_getapplock @Resource = N'snstock-test-suites', @LockMode = N'Exclusive', "
        "@LockOwner = N'Session', @LockTimeout = " +
            std::to_string(kLockWaitSeconds * 1000) + "; SELECT @r AS r",
        kLockWaitSeconds + 30);
    if (r.empty() || r[0].empty() || std::stoi(r[0][0]) < 0)
      throw std::runtime_error("another test program held the test database for " +
                               std::to_string(kLockWaitSeconds) + " s");
    auto objects = lock.exec(kObjects);
    if (!objects.empty()) {
      std::string names;
      for (const auto& o : objects) names += (names.empty() ? "" : ", ") + key(o);
      throw std::runtime_error("the database " + s.database + " on " + s.host + ":" + std::to_string(s.port) +
                               " is not empty (" + names +
                               "): the tests need a database of their own, and drop every table they "
                               "create; drop leftovers of an interrupted run by hand");
    }
  }
  std::vector<std::vector<std::string>> exec(const std::string& sql) {
    std::lock_guard guard(mu);
    return lock.exec(sql);
  }
  Session lock;
  std::mutex mu;
};

std::mutex leaseMutex;
std::weak_ptr<Lease> currentLease;

std::shared_ptr<Lease> leaseOf(const TestServer& s) {
  std::lock_guard guard(leaseMutex);
  if (auto held = currentLease.lock()) return held;
  auto fresh = std::make_shared<Lease>(s);
  currentLease = fresh;
  return fresh;
}

}  // namespace

TestDatabase::TestDatabase(DatabaseOptions options) {
  std::optional<TestServer> real = options.standinOnly ? std::nullopt : testServer();
  if (!real) {
    StandinOptions so = options.standin;
    so.init = options.init;
    so.initSql = options.initSql;
    standin_ = std::make_unique<Standin>(std::move(so));
    server_ = TestServer{.host = "127.0.0.1",
                         .port = standin_->port(),
                         .user = standin_->options().user,
                         .password = standin_->options().password,
                         .database = standin_->options().database};
    return;
  }
  server_ = *real;
  lease_ = leaseOf(server_);
  for (const auto& o : static_cast<Lease*>(lease_.get())->exec(kObjects)) before_.push_back(key(o));
  std::string script = options.init.empty() ? std::string() : readFile(options.init) + "\nGO\n";
  try {
    run(script + options.initSql);
  } catch (...) {
    dropCreated();  // what the script created before it failed
    throw;
  }
}

TestDatabase::~TestDatabase() { dropCreated(); }

void TestDatabase::dropCreated() {
  if (standin_ || !lease_) return;
  // Views first (they may name the tables), then tables; a table that others
  // reference goes in a later round.
  try {
    Lease& s = *static_cast<Lease*>(lease_.get());
    std::string failures;
    for (int round = 0; round < 4; ++round) {
      failures.clear();
      auto objects = s.exec(kObjects);
      std::stable_sort(objects.begin(), objects.end(),
                       [](const auto& a, const auto& b) { return a[0] == "VIEW" && b[0] != "VIEW"; });
      bool left = false;
      for (const auto& o : objects) {
        if (std::find(before_.begin(), before_.end(), key(o)) != before_.end()) continue;
        left = true;
        try {
          s.exec(std::string(o[0] == "VIEW" ? "DROP VIEW " : "DROP TABLE ") + bracketed(o[1]) + "." +
                 bracketed(o[2]));
        } catch (const std::exception& e) {
          failures += e.what();
        }
      }
      if (!left) break;
    }
    if (!failures.empty()) std::cerr << "the test database keeps tables it could not drop:\n" << failures;
  } catch (const std::exception& e) {
    std::cerr << "the test database could not be cleared: " << e.what() << "\n";
  }
  lease_.reset();
}

Standin& TestDatabase::standin() const {
  if (!standin_)
    throw std::logic_error("this check needs the SQL Server stand-in itself: give its fixture a standinOnly reason");
  return *standin_;
}

int TestDatabase::port() const { return standin_ ? standin_->port() : server_.port; }

std::string TestDatabase::odbcConnectionString() const {
  return standin_ ? standin_->odbcConnectionString() : server_.odbcConnectionString();
}

void TestDatabase::run(const std::string& script) const {
  if (lease_) {
    for (const auto& b : batches(script)) static_cast<Lease*>(lease_.get())->exec(b);
    return;
  }
  Session s(odbcConnectionString());
  for (const auto& b : batches(script)) s.exec(b);
}

std::vector<std::vector<std::string>> TestDatabase::query(const std::string& sql) const {
  if (lease_) return static_cast<Lease*>(lease_.get())->exec(sql);
  Session s(odbcConnectionString());
  return s.exec(sql);
}

config::Value databaseSection(int port, bool debug, const std::string& password) {
  config::Table t{{"type", "mssql"},  {"host", "127.0.0.1"},   {"port", port},
                  {"user", kAccessUser}, {"pass", password},  {"name", "stock"},
                  {"debug", debug},   {"loginTimeout", "5s"}, {"queryTimeout", "20s"}};
  for (const auto& [key, value] : databaseTlsKeys(false)) t[key] = value;
  return t;
}

config::Value TestDatabase::section(bool debug, const std::optional<std::string>& password) const {
  config::Value s = databaseSection(port(), debug, password.value_or(this->password()));
  if (!standin_) {
    s.table().erase("caFile");
    for (const auto& [key, value] : databaseTlsKeys(true)) s.table()[key] = value;
  }
  s.table()["host"] = host();
  s.table()["user"] = user();
  s.table()["name"] = database();
  return s;
}

}  // namespace snstock::testing
