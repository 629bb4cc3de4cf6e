// The SQL Server stand-in through the real FreeTDS ODBC driver and tsql.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cctype>
#include <optional>
#include <random>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "db/pipeline.h"
#include "standin_support.h"
#include "test_database.h"
#include "test_support.h"

namespace snstock::testing {
namespace {

// ---------------------------------------------------------------------------
// A small ODBC client for the tests.

struct Diag {
  // The five-character SQLSTATE. Tests compare it where the driver itself reports the condition,
  // such as HYT00 for a time-out, or where the server's number has a fixed counterpart, such as
  // 42S02 for error 208.
  std::string state;
  // The server's own error number, for example 208 for an unknown object or 2627 for a broken key
  // constraint.
  long native = 0;
  std::string text;
};

// Reads the diagnostic records of a handle in order, starting at 1 as ODBC numbers them, until
// SQLGetDiagRec reports no further one. It has to run before the next call on the same handle,
// because that call discards the records; this is why callers fetch them right after a failure. A
// handle without records gives an empty vector.
std::vector<Diag> diagnostics(SQLSMALLINT type, SQLHANDLE h) {
  std::vector<Diag> out;
  for (SQLSMALLINT i = 1;; ++i) {
    // An SQLSTATE is five characters, so six bytes leave room for the terminator. A message longer
    // than 1023 bytes is cut; the call still succeeds and the shortened text is kept.
    SQLCHAR state[6] = {0}, text[1024] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    if (!SQL_SUCCEEDED(SQLGetDiagRec(type, h, i, state, &native, text, sizeof text, &len))) break;
    out.push_back({reinterpret_cast<char*>(state), native, reinterpret_cast<char*>(text)});
  }
  return out;
}

// Puts one diagnostic on each line as "state (number) text", for failure messages and for
// searching several diagnostics at once. An empty list gives an empty string.
std::string describe(const std::vector<Diag>& d) {
  std::string s;
  for (const auto& x : d) s += x.state + " (" + std::to_string(x.native) + ") " + x.text + "\n";
  return s;
}

// A bound parameter: 64-bit integer, wide text or NULL.
struct Param {
  // Decides which member is used: Int reads i, Text reads w, and Null reads neither.
  enum Kind { Int, Text, Null } kind;
  long long i = 0;
  std::u16string w;
  static Param integer(long long v) { return {Int, v, {}}; }
  static Param text(const std::string& utf8);
  static Param null() { return {Null, 0, {}}; }
};

// The driver speaks UTF-16; the service's own conversions serve here too.
std::u16string toU16(const std::string& s) { return db::toUtf16(s); }
// The counterpart of toU16: run() collects column values in UTF-16 and passes them through here,
// so tests compare against plain UTF-8 literals.
std::string toUtf8(const std::u16string& w) { return db::toUtf8(w); }

// Defined outside the struct because it needs toU16, which is declared only after Param.
Param Param::text(const std::string& utf8) { return {Text, 0, toU16(utf8)}; }

// One result set: column names and types, rows as optional UTF-8 text.
struct Result {
  // Empty for a statement that returns no columns, such as a plain INSERT. query() uses this to
  // tell a row set from a bare row count.
  std::vector<std::string> names;
  std::vector<SQLSMALLINT> types;
  // A null column value is nullopt, which keeps it apart from an empty string.
  std::vector<std::vector<std::optional<std::string>>> rows;
  // Stays at -1 when no count was reported; the NOCOUNT check depends on telling that apart from a
  // count of 0.
  SQLLEN rowCount = -1;
};

// Owns one ODBC environment and one connection. Statements run through run(), which query(),
// exec() and scalar() wrap with test expectations; tests that need finer control allocate their
// own statement on dbc(). One object serves one connection, so a test that needs two sessions
// makes two objects.
class Odbc {
 public:
  // The order matters: ODBC wants the version set on the environment before a connection handle
  // can be allocated from it.
  Odbc() {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
  }
  // Tears down in the reverse order of the constructor. A connection that is still open has to be
  // disconnected before its handle can be freed, and the environment can go only after its
  // connection.
  ~Odbc() {
    if (connected_) SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }
  // A copy would share the raw handles, and both objects would then free them.
  Odbc(const Odbc&) = delete;
  Odbc& operator=(const Odbc&) = delete;

  // Connects; on failure returns false with the driver's diagnostics in lastError.
  bool connect(const std::string& conn) {
    SQLCHAR out[1024];
    SQLSMALLINT outLen = 0;
    // With SQL_DRIVER_NOPROMPT the driver fails instead of asking for missing values, so the
    // connection string has to be complete.
    SQLRETURN rc = SQLDriverConnect(dbc_, nullptr, (SQLCHAR*)conn.c_str(), SQL_NTS, out, sizeof out, &outLen,
                                    SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
      errors = diagnostics(SQL_HANDLE_DBC, dbc_);
      return false;
    }
    // Set only after success, so that the destructor does not disconnect a handle that was never
    // connected.
    connected_ = true;
    return true;
  }

  // With autocommit off the driver keeps a transaction open until endTran(). Switching it back on
  // commits whatever is still open, so a test that wants a rollback calls endTran(false) first.
  // The assertion returns from this function alone; the calling test carries on.
  void autocommit(bool on) {
    SQLRETURN rc = SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT,
                                     reinterpret_cast<SQLPOINTER>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0);
    ASSERT_TRUE(SQL_SUCCEEDED(rc)) << describe(diagnostics(SQL_HANDLE_DBC, dbc_));
  }
  // Commits or rolls back the current transaction and leaves the autocommit mode as it is, so with
  // autocommit off the next statement starts a new transaction. On failure the driver's
  // diagnostics go to errors.
  bool endTran(bool commit) {
    SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, dbc_, commit ? SQL_COMMIT : SQL_ROLLBACK);
    if (!SQL_SUCCEEDED(rc)) errors = diagnostics(SQL_HANDLE_DBC, dbc_);
    return SQL_SUCCEEDED(rc);
  }

  // Runs a statement (with ? markers bound to params) and collects every result.
  // Returns false on an error, with the diagnostics in lastError.
  bool run(const std::string& sql, const std::vector<Param>& params, std::vector<Result>& results) {
    // Both are emptied first because tests reuse one results vector and one connection for many
    // statements; what is found afterwards belongs to this call.
    results.clear();
    errors.clear();
    SQLHSTMT st;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st);
    // SQLBindParameter stores addresses, and the driver reads through them when the statement
    // executes. Both vectors therefore get their final size here, before the first binding;
    // growing them later would leave the driver with dangling pointers.
    std::vector<SQLLEN> ind(params.size());
    std::vector<long long> ints(params.size());
    for (size_t k = 0; k < params.size(); ++k) {
      const Param& p = params[k];
      // Parameter markers are numbered from 1, while params is indexed from 0.
      SQLUSMALLINT n = static_cast<SQLUSMALLINT>(k + 1);
      if (p.kind == Param::Int) {
        ints[k] = p.i;
        ind[k] = 0;
        SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &ints[k], 0, &ind[k]);
      } else if (p.kind == Param::Text) {
        // ODBC wants the length in bytes, and a UTF-16 unit takes two: "abc" gives 6. The column
        // size passed below counts characters instead and is raised to at least 1, so that an
        // empty text still has a usable size.
        ind[k] = static_cast<SQLLEN>(p.w.size() * 2);
        // Longer than 4000 characters: the driver needs a long type (else it cuts the value).
        SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_WCHAR, p.w.size() > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR,
                         std::max<SQLULEN>(p.w.size(), 1), 0, const_cast<char16_t*>(p.w.data()),
                         static_cast<SQLLEN>(p.w.size() * 2), &ind[k]);
      } else {
        // The null indicator makes the driver ignore the value buffer. The type is still sent, and
        // it is bigint to agree with what declaration() writes for a null parameter.
        ind[k] = SQL_NULL_DATA;
        SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &ints[k], 0, &ind[k]);
      }
    }
    SQLRETURN rc = SQLExecDirect(st, (SQLCHAR*)sql.c_str(), SQL_NTS);
    // SQL_NO_DATA is no failure here: ODBC 3 returns it for an update or delete that touched no
    // row.
    bool ok = SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA;
    if (!ok) errors = diagnostics(SQL_HANDLE_STMT, st);
    // One turn for each result of the batch: a row count without columns, or a row set.
    // SQLMoreResults at the end moves to the next one, and SQL_NO_DATA from it ends the loop with
    // ok still true.
    while (ok) {
      Result r;
      SQLSMALLINT ncols = 0;
      SQLNumResultCols(st, &ncols);
      // Asked before fetching, so that for an INSERT it gives the affected rows. Where the driver
      // knows no count it reports -1.
      SQLRowCount(st, &r.rowCount);
      for (SQLSMALLINT c = 1; c <= ncols; ++c) {
        SQLCHAR name[256];
        SQLSMALLINT nameLen, type, digits, nullable;
        SQLULEN size;
        SQLDescribeCol(st, c, name, sizeof name, &nameLen, &type, &size, &digits, &nullable);
        r.names.push_back(reinterpret_cast<char*>(name));
        r.types.push_back(type);
      }
      // SQLFetch on a result without columns is an error in ODBC, so row counts skip the fetch
      // loop.
      if (ncols > 0) {
        while (true) {
          rc = SQLFetch(st);
          if (rc == SQL_NO_DATA) break;
          // An error can arrive after some rows have been read. The loop stops, and the rows
          // fetched so far are still added to results below before run() returns false.
          if (!SQL_SUCCEEDED(rc)) {
            errors = diagnostics(SQL_HANDLE_STMT, st);
            ok = false;
            break;
          }
          std::vector<std::optional<std::string>> row;
          for (SQLSMALLINT c = 1; c <= ncols; ++c) {
            std::u16string w;
            // Holds 512 units, one of which the driver uses for the terminator, so a single call
            // delivers at most 511. Longer values are put together in w by calling SQLGetData
            // again for the same column.
            char16_t buf[512];
            SQLLEN got = 0;
            bool isNull = false;
            while (true) {
              rc = SQLGetData(st, c, SQL_C_WCHAR, buf, sizeof buf, &got);
              if (rc == SQL_NO_DATA) break;
              if (!SQL_SUCCEEDED(rc)) break;
              // Checked before the length is used: SQL_NULL_DATA is a negative marker and would
              // turn into a huge count in the conversion below.
              if (got == SQL_NULL_DATA) {
                isNull = true;
                break;
              }
              // The indicator gives the bytes still to come, not the bytes delivered. A value of
              // 1000 characters first reports 2000, which does not fit in 1024 bytes, so 511 units
              // are taken; the second call reports 978 and gives the other 489. Exactly 512
              // characters also need two calls, because the terminator takes a place.
              size_t chars = (got == SQL_NO_TOTAL || got >= static_cast<SQLLEN>(sizeof buf)) ? sizeof buf / 2 - 1
                                                                                               : static_cast<size_t>(got) / 2;
              w.append(buf, chars);
              // Plain success means that the rest of the value fitted. SQL_SUCCESS_WITH_INFO means
              // that it was cut, and the loop asks for the next piece.
              if (rc == SQL_SUCCESS) break;
            }
            row.push_back(isNull ? std::nullopt : std::optional<std::string>(toUtf8(w)));
          }
          r.rows.push_back(std::move(row));
        }
      }
      // Added even when fetching failed, so a caller can look at what arrived before the error.
      results.push_back(std::move(r));
      if (!ok) break;
      rc = SQLMoreResults(st);
      if (rc == SQL_NO_DATA) break;
      // A later statement of the batch failed. run() stops here, so results after the error are
      // not collected; lockBatch() below goes on past errors instead.
      if (!SQL_SUCCEEDED(rc)) {
        errors = diagnostics(SQL_HANDLE_STMT, st);
        ok = false;
      }
    }
    // Frees the statement on success and failure alike and with it any results left unread, so
    // that the connection can take the next statement.
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    return ok;
  }

  // The first result that has columns.
  Result query(const std::string& sql, const std::vector<Param>& params = {}) {
    // Row counts that come before the row set are passed over, so "UPDATE …; SELECT @@ROWCOUNT"
    // gives the SELECT. A failure is recorded without stopping the test, and the caller gets the
    // first row set that arrived, or an empty Result.
    std::vector<Result> rs;
    bool ok = run(sql, params, rs);
    EXPECT_TRUE(ok) << sql << "\n" << describe(errors);
    for (auto& r : rs)
      if (!r.names.empty()) return r;
    return {};
  }
  // For statements whose results do not matter. A failure is recorded against the test, which goes
  // on.
  void exec(const std::string& sql, const std::vector<Param>& params = {}) {
    std::vector<Result> rs;
    EXPECT_TRUE(run(sql, params, rs)) << sql << "\n" << describe(errors);
  }
  // The one value of a one-row, one-column result.
  std::optional<std::string> scalar(const std::string& sql, const std::vector<Param>& params = {}) {
    Result r = query(sql, params);
    // Anything but one row with one column counts as a test failure. The nullopt returned then
    // looks like a real NULL, but the recorded failure keeps the test from passing.
    if (r.rows.size() != 1 || r.rows[0].size() != 1) {
      ADD_FAILURE() << "one value expected from " << sql;
      return std::nullopt;
    }
    return r.rows[0][0];
  }

  // For tests that allocate and drive their own statement handles. The connection stays owned by
  // this object, so such statements must be freed before it goes.
  SQLHDBC dbc() const { return dbc_; }
  // The diagnostics of the last failed call. run() clears them at its start; connect() and
  // endTran() write them only when they fail.
  std::vector<Diag> errors;

 private:
  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  bool connected_ = false;
};

// sp_executesql as the service's access layer sends it: by name, the statement,
// the declaration and the values.
std::string declaration(const std::vector<Param>& params) {
  // Names the parameters by position: an integer followed by a text gives "@p1 bigint, @p2
  // nvarchar(4000)". The statement has to use the same names. A null parameter is declared as
  // bigint, and no parameters give an empty string.
  std::string d;
  for (size_t k = 0; k < params.size(); ++k) {
    if (k) d += ", ";
    d += "@p" + std::to_string(k + 1) + (params[k].kind == Param::Text ? " nvarchar(4000)" : " bigint");
  }
  return d;
}

// Builds an ODBC call with one marker for the statement, one for the declaration and one for each
// value. Two values give "{call sp_executesql(?, ?, ?, ?)}". The values are appended in their
// original order, since the n-th one after the declaration becomes @pn.
bool execSql(Odbc& db, const std::string& stmt, const std::vector<Param>& params, std::vector<Result>& results) {
  std::string call = "{call sp_executesql(?, ?";
  std::vector<Param> all = {Param::text(stmt), Param::text(declaration(params))};
  for (const auto& p : params) {
    call += ", ?";
    all.push_back(p);
  }
  call += ")}";
  return db.run(call, all, results);
}

// The statements and behaviour the service relies on run against the database
// under test: the stand-in, or the real server that SNSTOCK_TEST_SERVER names,
// so that the stand-in is held to what a real server does.
class StandinTest : public ::testing::Test {
 protected:
  // Set by fixtures whose checks only the stand-in itself can make.
  virtual const char* standinOnly() const { return nullptr; }
  // Every test gets a database of its own, created from the schema file. This is why tests can
  // count on empty tables and on identities that start at 1. standin_ stays null when a real
  // server is under test, and the tests branch on that wherever the engines differ.
  void SetUp() override {
    database_ = std::make_unique<TestDatabase>(DatabaseOptions{.init = schemaFile(), .standinOnly = standinOnly()});
    if (database_->isStandin()) standin_ = &database_->standin();
    ASSERT_TRUE(db_.connect(database_->odbcConnectionString())) << describe(db_.errors) << log();
  }
  void TearDown() override {
    if (!standin_) return;
    // Stopped before the log is read, so that what the program writes on its way out, such as a
    // leak report, is in the text searched below. db_ is still a member at this point, so the stop
    // also has to cope with a connection that was not closed.
    int status = standin_->stop();
    std::string log = standin_->log();
    // A clean stop, and nothing from the sanitizers of a sanitised build.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos);
    EXPECT_EQ(log.find("LeakSanitizer"), std::string::npos);
    EXPECT_EQ(log.find("ThreadSanitizer"), std::string::npos);
    EXPECT_EQ(log.find("runtime error"), std::string::npos);
    if (HasFailure() || std::getenv("STANDIN_SHOW_LOG")) {
      // The start, and the end where a crash report would be.
      std::cerr << "stand-in log:\n" << log.substr(0, 10000) << "\n[...]\n";
      // Prints up to the last 10000 characters without repeating the start. A log of 12000
      // characters continues from 10000 and shows 2000 more; one of 25000 continues from 15000.
      // The maximum also keeps the subtraction in range.
      if (log.size() > 10000) std::cerr << log.substr(std::max<size_t>(10000, log.size() - 10000));
    }
  }
  std::string log() const { return standin_ ? standin_->log() : std::string(); }
  // SQL Server's error number, or on a real engine that is not SQL Server
  // (Babelfish) the one number it gives many errors.
  bool isError(long native, long sqlServer) const {
    return native == sqlServer || (!standin_ && native == kBabelfishGenericError);
  }
  // Babelfish's sys.columns names columns in lower case; SQL Server and the
  // stand-in keep the declared case.
  bool sameName(const std::optional<std::string>& got, const std::string& want) const {
    // A null name matches nothing. The check has to come first because both comparisons below read
    // the value.
    if (!got) return false;
    if (standin_) return *got == want;
    auto low = [](std::string v) {
      // The cast to unsigned char is needed because std::tolower is undefined for negative values,
      // which a plain char can hold for bytes above 127.
      for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return v;
    };
    return low(*got) == low(want);
  }
  static constexpr long kBabelfishGenericError = 33557097;
  // tsql logged in as the database's own user, reading `input`.
  std::string tsqlCommand(const std::filesystem::path& input) const {
    // Quotes a value for the shell. Inside single quotes nothing is special except the quote
    // itself, so that one is written as close, escaped quote, reopen: it's becomes 'it'\''s'.
    auto q = [](const std::string& v) {
      std::string r = "'";
      for (char c : v) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
      return r + "'";
    };
    return "tsql -H " + q(database_->host()) + " -p " + std::to_string(database_->port()) + " -U " +
           q(database_->user()) + " -P " + q(database_->password()) + " -D " + q(database_->database()) + " < " +
           q(input.string());
  }

  std::unique_ptr<TestDatabase> database_;  // first: the connection below ends before it
  Standin* standin_ = nullptr;              // the stand-in, when it is the database under test
  Odbc db_;
};

// Checks of the stand-in program itself: its log, raw protocol bytes, its
// stop and restart.
class StandinOnlyTest : public StandinTest {
 protected:
  // The stand-in program itself, or SQL Server's exact texts and return codes
  // where Babelfish words them its own way (2627 and PostgreSQL's text for a
  // unique index, -999 for a lock not granted at once).
  const char* standinOnly() const override { return "checks the stand-in program itself"; }
};

// ---------------------------------------------------------------------------

TEST_F(StandinTest, LoginIsAcceptedAndAWrongPasswordRefused) {
  // Shows that the fixture's own login works before a wrong password is tried.
  EXPECT_EQ(db_.scalar("select 1"), "1");
  Odbc wrong;
  std::string conn = database_->odbcConnectionString();
  // Replaces the password value alone: from just after "PWD=" up to the next semicolon. If the
  // password came last in the string, the length would be very large, and replace() would stop at
  // the end of the text.
  const size_t pwd = conn.find("PWD=") + 4;
  conn.replace(pwd, conn.find(';', pwd) - pwd, "nope");
  ASSERT_FALSE(wrong.connect(conn));
  // The driver can report several diagnostics for one failed login, so the test looks for the
  // server's 18456 among them and does not rely on its position.
  bool found = false;
  for (const auto& d : wrong.errors)
    // Babelfish writes the name in double quotes and no full stop.
    if (d.native == 18456 && (d.text.find("Login failed for user '" + database_->user() + "'.") != std::string::npos ||
                              (!standin_ && d.text.find("Login failed for user \"" + database_->user() + "\"") !=
                                                std::string::npos)))
      found = true;
  EXPECT_TRUE(found) << describe(wrong.errors);
}

TEST_F(StandinTest, TheServiceStatementsRunAsSent) {
  // The first company gets id 1 from the identity. The products below refer to that number, and
  // the company query later looks it up.
  db_.exec("INSERT INTO basic_company(companyPrefix, name) VALUES(N'6901234', N'ACME')");
  db_.exec("INSERT INTO basic_product(productCode, packageRules, companyId, plantId, estate) "
           "VALUES(N'P-1', N'[{\"GTIN\":\"06901234000017\",\"Level\":1,\"Type\":2}]', 1, 7, 3)");
  // This product has estate 1 and must not appear in the query for estate 3 below, which expects a
  // single row.
  db_.exec("INSERT INTO basic_product(productCode, companyId, plantId, estate) VALUES(N'P-2', 1, 8, 1)");

  // The product query: a plain batch.
  Result products = db_.query("select * from basic_product where estate = 3");
  ASSERT_EQ(products.rows.size(), 1u);
  EXPECT_EQ(products.names[1], "productCode");
  EXPECT_EQ(products.rows[0][1], "P-1");
  EXPECT_EQ(products.types[4], SQL_INTEGER);  // companyId
  EXPECT_EQ(products.types[0], SQL_INTEGER);  // id INT IDENTITY
  EXPECT_EQ(db_.query("select id from sn_code").types[0], SQL_BIGINT);  // id BIGINT IDENTITY
  EXPECT_EQ(db_.scalar("SELECT DATA_TYPE FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'sn_code' AND COLUMN_NAME = 'id'"),
            "bigint");
  EXPECT_EQ(db_.scalar("SELECT is_identity FROM sys.columns WHERE object_id = OBJECT_ID('sn_record') AND name = 'id'"),
            "1");

  // The company query: sp_executesql with a bigint.
  std::vector<Result> rs;
  // Goes through sp_executesql as an RPC, unlike the product query above, so both request forms
  // are covered.
  ASSERT_TRUE(execSql(db_, "select * from basic_company where id = @p1 ", {Param::integer(1)}, rs))
      << describe(db_.errors);
  ASSERT_FALSE(rs.empty());
  ASSERT_EQ(rs[0].rows.size(), 1u);
  EXPECT_EQ(rs[0].names[1], "companyPrefix");
  EXPECT_EQ(rs[0].rows[0][1], "6901234");

  // The free amount of a code without rows is NULL, typed int.
  ASSERT_TRUE(execSql(db_, "select sum(freeAmount) AS freeAmount from sn_record where resCode = @p1",
                      {Param::text("06901234000017")}, rs));
  ASSERT_EQ(rs[0].rows.size(), 1u);
  EXPECT_EQ(rs[0].names[0], "freeAmount");
  EXPECT_EQ(rs[0].types[0], SQL_INTEGER);
  EXPECT_FALSE(rs[0].rows[0][0].has_value());

  // The block number over an empty table is NULL; then integer division.
  EXPECT_FALSE(db_.scalar("select sum(amount)/50000 as dataID from sn_record").has_value());

  // The batch insert with its identity, in one sp_executesql call.
  const std::string insert =
      "INSERT INTO sn_record(dataID,plantId,resCode,typeFlag,amount,freeAmount,SNFile) "
      "VALUES(@p1,@p2,@p3,@p4,@p5,@p6,@p7);SELECT insertID =  SCOPE_IDENTITY()";
  // Three rows of 60000 in a fresh table receive the identities 1, 2 and 3, which is what k + 1
  // checks.
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(execSql(db_, insert,
                        {Param::integer(0), Param::integer(7), Param::text("06901234000017"), Param::integer(2),
                         Param::integer(60000), Param::integer(60000), Param::text("/archive/a.xml")},
                        rs))
        << describe(db_.errors);
    // The call returns a row count for the INSERT as well as the identity's row set. The loop
    // keeps the last result that has columns, so it does not depend on how many counts come with
    // it.
    const Result* withId = nullptr;
    for (const auto& r : rs)
      if (!r.names.empty()) withId = &r;
    ASSERT_NE(withId, nullptr);
    EXPECT_EQ(withId->names[0], "insertID");
    // SCOPE_IDENTITY() is numeric in SQL Server even for an int identity, so a client has to be
    // ready for that type.
    EXPECT_EQ(withId->types[0], SQL_NUMERIC);
    ASSERT_EQ(withId->rows.size(), 1u);
    EXPECT_EQ(withId->rows[0][0], std::to_string(k + 1));
  }
  // The sum is 180000, and 180000 / 50000 is cut to 3 because both operands are integers.
  EXPECT_EQ(db_.scalar("select sum(amount)/50000 as dataID from sn_record"), "3");
  ASSERT_TRUE(execSql(db_, "select sum(freeAmount) AS freeAmount from sn_record where resCode = @p1",
                      {Param::text("06901234000017")}, rs));
  EXPECT_EQ(rs[0].rows[0][0], "180000");

  // The serial-number insert: lower-case column names.
  ASSERT_TRUE(execSql(db_, "INSERT INTO sn_code(fileid,code,dataid,sncode,rescode) VALUES(@p1,@p2,@p3,@p4,@p5) ",
                      {Param::integer(1), Param::text("010690123400001721ABCDEF"), Param::integer(0),
                       Param::text("ABCDEF"), Param::text("06901234000017")},
                      rs))
      << describe(db_.errors);
  ASSERT_FALSE(rs.empty());
  // The count comes from an INSERT inside sp_executesql, so it has to survive the procedure call.
  EXPECT_EQ(rs[0].rowCount, 1);
  Result codes = db_.query("select fileID, code, snCode, resCode, dataID from sn_code");
  ASSERT_EQ(codes.rows.size(), 1u);
  // The INSERT above wrote fileid, while this query asks for fileID: the names match in either
  // case, and the result carries the spelling of the query.
  EXPECT_EQ(codes.names[0], "fileID");
  EXPECT_EQ(codes.rows[0][2], "ABCDEF");
}

TEST_F(StandinTest, InsertAndScopeIdentityAsAPlainBatch) {
  std::vector<Result> rs;
  ASSERT_TRUE(db_.run("INSERT INTO sn_record(resCode, amount, freeAmount) VALUES(N'x', 5, 5);"
                      "SELECT insertID =  SCOPE_IDENTITY()",
                      {}, rs))
      << describe(db_.errors);
  // Exactly two results in order: the row count of the INSERT, then the row set with the identity.
  // A missing or additional count would shift the positions checked below.
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_TRUE(rs[0].names.empty());
  EXPECT_EQ(rs[0].rowCount, 1);
  EXPECT_EQ(rs[1].names[0], "insertID");
  EXPECT_EQ(rs[1].types[0], SQL_NUMERIC);
  EXPECT_EQ(rs[1].rows[0][0], "1");
  // A new batch is a new scope: NULL on SQL Server; Babelfish keeps the
  // session's last identity.
  auto scope = db_.scalar("SELECT SCOPE_IDENTITY()");
  EXPECT_TRUE(!scope.has_value() || (!standin_ && scope == "1")) << *scope;
  // Unlike SCOPE_IDENTITY(), @@IDENTITY belongs to the session and still holds the value in a
  // later batch.
  EXPECT_EQ(db_.scalar("SELECT @@IDENTITY"), "1");
}

TEST_F(StandinTest, ParameterMarkersOfTheDriverWork) {
  // SQLExecDirect with ? markers: the driver sends sp_executesql with @P1, @P2.
  db_.exec("INSERT INTO sn_record(resCode, amount, freeAmount) VALUES(?, ?, ?)",
           {Param::text("abc"), Param::integer(10), Param::integer(4)});
  // The row was stored as "abc" and is found with "ABC", since the comparison ignores case for
  // bound parameters too.
  EXPECT_EQ(db_.scalar("select freeAmount from sn_record where resCode = ? and amount = ?",
                       {Param::text("ABC"), Param::integer(10)}),
            "4");
}

TEST_F(StandinTest, RollbackLeavesNothingAndCommitKeeps) {
  db_.autocommit(false);
  std::vector<Result> rs;
  ASSERT_TRUE(execSql(db_,
                      "INSERT INTO sn_record(dataID,plantId,resCode,typeFlag,amount,freeAmount,SNFile) "
                      "VALUES(@p1,@p2,@p3,@p4,@p5,@p6,@p7);SELECT insertID =  SCOPE_IDENTITY()",
                      {Param::integer(0), Param::integer(1), Param::text("R"), Param::integer(1), Param::integer(2),
                       Param::integer(2), Param::text("f")},
                      rs))
      << describe(db_.errors);
  db_.exec("INSERT INTO sn_code(fileid,code,dataid,sncode,rescode) VALUES(?,?,?,?,?) ",
           {Param::integer(1), Param::text("c1"), Param::integer(0), Param::text("1"), Param::text("R")});
  // Read on the same connection inside the open transaction, so its own uncommitted row counts.
  EXPECT_EQ(db_.scalar("select count(*) from sn_code"), "1");
  // One open transaction: the two inserts share it, and neither the statements nor this query adds
  // a level.
  EXPECT_EQ(db_.scalar("select @@TRANCOUNT"), "1");
  ASSERT_TRUE(db_.endTran(false)) << describe(db_.errors);
  EXPECT_EQ(db_.scalar("select count(*) from sn_record"), "0");
  EXPECT_EQ(db_.scalar("select count(*) from sn_code"), "0");

  // Autocommit is still off, so this row belongs to a new transaction that the following commit
  // ends.
  db_.exec("INSERT INTO sn_record(resCode) VALUES(N'kept')");
  ASSERT_TRUE(db_.endTran(true)) << describe(db_.errors);
  db_.autocommit(true);
  EXPECT_EQ(db_.scalar("select @@TRANCOUNT"), "0");
  // A second connection sees committed data, which proves that the commit reached the database and
  // not merely the first session.
  Odbc other;
  ASSERT_TRUE(other.connect(database_->odbcConnectionString()));
  EXPECT_EQ(other.scalar("select resCode from sn_record"), "kept");
  // The identity that the rolled-back insert used is not given out again.
  EXPECT_EQ(other.scalar("select id from sn_record"), "2");
}

TEST_F(StandinTest, TransactionsInBatches) {
  // ROLLBACK in the same batch undoes the insert. Autocommit is on here, so the transaction is
  // opened by the T-SQL itself and not by the driver.
  db_.exec("BEGIN TRAN; INSERT INTO sn_record(resCode) VALUES(N'a'); ROLLBACK");
  EXPECT_EQ(db_.scalar("select count(*) from sn_record"), "0");
  db_.exec("BEGIN TRANSACTION; INSERT INTO sn_record(resCode) VALUES(N'b'); COMMIT TRANSACTION");
  EXPECT_EQ(db_.scalar("select count(*) from sn_record"), "1");
  // Left open on purpose: the transaction has to live on from this batch to the next, where COMMIT
  // ends it.
  EXPECT_EQ(db_.scalar("BEGIN TRAN; SELECT @@TRANCOUNT"), "1");
  db_.exec("COMMIT");
  std::vector<Result> rs;
  // Nothing is open any more, so a second COMMIT has to fail with 3902 instead of passing
  // silently.
  EXPECT_FALSE(db_.run("COMMIT", {}, rs));
  ASSERT_FALSE(db_.errors.empty());
  EXPECT_EQ(db_.errors[0].native, 3902);
}

TEST_F(StandinTest, TheColumnLookupFindsATableInAnotherLetterCase) {
  Result r = db_.query(
      "SELECT COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
      {Param::text("SN_CODE")});
  // The six columns of sn_code, found although the name was given in capitals. ORDINAL_POSITION
  // makes the order that of the table's declaration.
  ASSERT_EQ(r.rows.size(), 6u);
  EXPECT_EQ(r.names[0], "COLUMN_NAME");
  std::vector<std::string> want = {"id", "dataID", "resCode", "fileID", "code", "snCode"};
  for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ(r.rows[k][0], want[k]);

  Result s = db_.query(
      "SELECT c.name FROM sys.columns c JOIN sys.tables t ON c.object_id = t.object_id "
      "WHERE t.name = 'Sn_Code' ORDER BY c.column_id");
  ASSERT_EQ(s.rows.size(), 6u);
  EXPECT_TRUE(sameName(s.rows[5][0], "snCode")) << *s.rows[5][0];
  std::vector<Result> rs;
  ASSERT_TRUE(execSql(db_,
                      "SELECT c.name FROM sys.columns c JOIN sys.objects o ON c.object_id = o.object_id "
                      "WHERE o.type = 'U' AND o.name = @p1 ORDER BY c.column_id",
                      {Param::text("SN_CODE")}, rs))
      << describe(db_.errors);
  ASSERT_EQ(rs[0].rows.size(), 6u);
  EXPECT_TRUE(sameName(rs[0].rows[3][0], "fileID")) << *rs[0].rows[3][0];
  EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = 'Basic_Product'"), "1");
  // A name qualified with its schema resolves to an object as well; CASE turns the id, whose value
  // is not fixed, into a plain 0 or 1.
  EXPECT_EQ(db_.scalar("SELECT CASE WHEN OBJECT_ID('dbo.sn_record') IS NULL THEN 0 ELSE 1 END"), "1");
  Result byId = db_.query("SELECT name FROM sys.columns WHERE object_id = OBJECT_ID(?) ORDER BY column_id",
                          {Param::text("SN_RECORD")});
  // sn_record has nine columns, and SNFile is the eighth of them. Here the table name reaches
  // OBJECT_ID through a parameter.
  ASSERT_EQ(byId.rows.size(), 9u);
  EXPECT_TRUE(sameName(byId.rows[7][0], "SNFile")) << *byId.rows[7][0];
}

// Tables of the same name in another schema: each schema keeps its own, and
// the catalogue tells them apart by TABLE_SCHEMA; SCHEMA_NAME() is dbo.
TEST_F(StandinOnlyTest, ASchemaOfItsOwnKeepsItsTables) {
  db_.exec("CREATE SCHEMA archive AUTHORIZATION dbo");
  Odbc later;  // a connection opened after the schema was made
  ASSERT_TRUE(later.connect(standin_->odbcConnectionString())) << describe(later.errors);
  for (Odbc* db : {&db_, &later}) {
    // The first connection creates the table, and the second finds it through OBJECT_ID and skips
    // the creation. Both insert one row, which gives the count of 2 below and shows that both use
    // the same table.
    db->exec("IF OBJECT_ID('archive.sn_code') IS NULL CREATE TABLE archive.sn_code (code NVARCHAR(200), movedAt DATETIME)");
    db->exec("INSERT INTO archive.sn_code(code) VALUES (N'old')");
  }
  EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM archive.sn_code"), "2");
  // An unqualified name still means dbo, whose table of the same name has stayed empty.
  EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM sn_code"), "0");
  EXPECT_EQ(later.scalar("SELECT SCHEMA_NAME()"), "dbo");
  for (Odbc* db : {&db_, &later}) {
    Result r = db->query("SELECT TABLE_SCHEMA, COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS "
                         "WHERE TABLE_NAME = 'SN_CODE' ORDER BY TABLE_SCHEMA, ORDINAL_POSITION");
    // Two columns of archive.sn_code and six of dbo.sn_code. The order by schema puts archive in
    // rows 0 and 1, so dbo begins at row 2.
    ASSERT_EQ(r.rows.size(), 8u);
    EXPECT_EQ(r.rows[0][0], "archive");
    EXPECT_EQ(r.rows[1][1], "movedAt");
    EXPECT_EQ(r.rows[2][0], "dbo");
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = SCHEMA_NAME() "
                         "AND TABLE_NAME = 'sn_code'"),
              "1");
  }
  std::vector<Result> rs;
  // The name differs from the existing schema in case alone and is refused as already present.
  EXPECT_FALSE(db_.run("CREATE SCHEMA Archive", {}, rs));
  EXPECT_EQ(db_.errors.at(0).native, 2714);
}

// With a case-sensitive catalogue (a _CS_ database collation) a name matches
// only as written; UPPER on both sides matches in any case.
TEST(StandinCatalogue, ACaseSensitiveCatalogueMatchesNamesAsWritten) {
  Standin standin({.init = schemaFile(), .extraArgs = {"--case-sensitive-catalog"}});
  Odbc db;
  ASSERT_TRUE(db.connect(standin.odbcConnectionString())) << describe(db.errors);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'SN_CODE'"), "0");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'sn_code'"), "6");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM INFORMATION_SCHEMA.COLUMNS WHERE UPPER(TABLE_NAME) = UPPER('Sn_Code')"),
            "6");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sys.tables WHERE name = 'SN_RECORD'"), "0");
  // The data keeps the default collation.
  db.exec("INSERT INTO basic_company(companyPrefix) VALUES (N'Abc')");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM basic_company WHERE companyPrefix = N'ABC'"), "1");
}

TEST_F(StandinTest, UnicodeTextRoundTrips) {
  // Holds characters of one UTF-16 unit and one beyond the basic plane, which needs a surrogate
  // pair. It is stored once as a bound parameter and once as a literal, so both ways into the
  // server are covered.
  const std::string chinese = "序列号 批次 № 𠀀 ✓";
  db_.exec("INSERT INTO basic_company(companyPrefix, name) VALUES(?, ?)", {Param::text("CN"), Param::text(chinese)});
  EXPECT_EQ(db_.scalar("select name from basic_company where companyPrefix = ?", {Param::text("cn")}), chinese);
  db_.exec("INSERT INTO basic_company(companyPrefix, name) VALUES(N'L', N'" + chinese + "')");
  EXPECT_EQ(db_.scalar("select name from basic_company where companyPrefix = N'L'"), chinese);
  // LEN counts UTF-16 code units under the default (non-SC) collation: 𠀀
  // counts twice. Babelfish counts code points.
  auto len = db_.scalar("select LEN(name) from basic_company where companyPrefix = N'L'");
  // Twelve characters, of which one takes two units, hence 13 on SQL Server and 12 where code
  // points are counted.
  EXPECT_TRUE(len == "13" || (!standin_ && len == "12")) << *len;
}

TEST_F(StandinTest, AnErrorLeavesTheConnectionUsable) {
  std::vector<Result> rs;
  // Each failing statement in this test is followed by another on the same connection, so an error
  // that left unread data or a broken session behind would show in the next one.
  EXPECT_FALSE(db_.run("select * from no_such_table", {}, rs));
  ASSERT_FALSE(db_.errors.empty());
  // Babelfish gives its own number, state and text for most errors.
  EXPECT_TRUE(isError(db_.errors[0].native, 208)) << describe(db_.errors);
  if (db_.errors[0].native == 208) {
    EXPECT_EQ(db_.errors[0].state, "42S02");
    EXPECT_NE(db_.errors[0].text.find("Invalid object name 'no_such_table'."), std::string::npos);
  }
  EXPECT_EQ(db_.scalar("select 2"), "2");

  EXPECT_FALSE(db_.run("select nope from sn_code", {}, rs));
  EXPECT_TRUE(isError(db_.errors.at(0).native, 207)) << describe(db_.errors);
  EXPECT_FALSE(db_.run("selec 1", {}, rs));
  EXPECT_TRUE(isError(db_.errors.at(0).native, 102)) << describe(db_.errors);
  // Leaves out columns that must not be null, which gives 515.
  EXPECT_FALSE(db_.run("INSERT INTO sn_code(dataID) VALUES(1)", {}, rs));
  EXPECT_TRUE(isError(db_.errors.at(0).native, 515)) << describe(db_.errors);
  EXPECT_FALSE(db_.run("INSERT INTO sn_code() VALUES() ", {}, rs));
  EXPECT_TRUE(isError(db_.errors.at(0).native, 102)) << describe(db_.errors);
  // Explicit identity values only under SET IDENTITY_INSERT, as in SQL Server.
  EXPECT_FALSE(db_.run("INSERT INTO basic_company(id, companyPrefix) VALUES (7, N'p')", {}, rs));
  EXPECT_TRUE(isError(db_.errors.at(0).native, 544)) << describe(db_.errors);
  // The option is switched on and off again within one batch. The explicit 7 also moves the
  // identity on, so the next generated value is 8, as checked below.
  db_.exec("SET IDENTITY_INSERT dbo.basic_company ON; INSERT INTO basic_company(id, companyPrefix) VALUES (7, N'p'); "
           "SET IDENTITY_INSERT dbo.basic_company OFF");
  db_.exec("INSERT INTO basic_company VALUES (N'q', N'no column list', '2024-01-01')");  // the identity is skipped
  EXPECT_EQ(db_.scalar("SELECT id FROM basic_company WHERE companyPrefix = N'q'"), "8");
  db_.exec("CREATE TABLE uniq (k INT NOT NULL PRIMARY KEY, v NVARCHAR(10))");
  db_.exec("INSERT INTO uniq VALUES (1, N'a')");
  EXPECT_FALSE(db_.run("INSERT INTO uniq VALUES (1, N'b')", {}, rs));
  EXPECT_EQ(db_.errors.at(0).native, 2627);
  EXPECT_FALSE(execSql(db_, "select * from missing where id = @p1", {Param::integer(1)}, rs));
  EXPECT_TRUE(isError(db_.errors.at(0).native, 208)) << describe(db_.errors);
  EXPECT_EQ(db_.scalar("select v from uniq"), "a");
  // One character more than resCode holds. The same text with 50 characters is accepted further
  // down, which fixes the limit from both sides.
  EXPECT_FALSE(db_.run("INSERT INTO sn_record(resCode) VALUES(?)", {Param::text(std::string(51, '9'))}, rs));
  // 2628 names the column (SQL Server 2019 on); 8152 is the older text,
  // which Babelfish gives.
  EXPECT_TRUE(db_.errors.at(0).native == 2628 || (!standin_ && db_.errors.at(0).native == 8152))
      << describe(db_.errors);
  if (db_.errors.at(0).native == 2628) {
    EXPECT_NE(db_.errors.at(0).text.find("column 'resCode'"), std::string::npos) << db_.errors.at(0).text;
  }
  db_.exec("INSERT INTO sn_record(resCode) VALUES(?)", {Param::text(std::string(50, '9'))});
  // 3000000000 fits the bigint parameter but not the int column, whose largest value is
  // 2147483647, so the conversion fails with 8115.
  EXPECT_FALSE(db_.run("INSERT INTO sn_record(resCode, amount) VALUES(N'big', ?)", {Param::integer(3000000000LL)}, rs));
  EXPECT_TRUE(isError(db_.errors.at(0).native, 8115)) << describe(db_.errors);
  // Nesting beyond any sensible statement is refused by the stand-in, not a
  // crash; a real engine may take it.
  std::string ifs;
  for (int k = 0; k < 300; ++k) ifs += "IF 1 = 1 ";
  // Two kinds of nesting, 500 brackets in an expression and 300 IF statements, so that both the
  // expression and the statement level are tried.
  for (const std::string& deep : {"select " + std::string(500, '(') + "1" + std::string(500, ')'), ifs + "select 1"}) {
    const bool ran = db_.run(deep, {}, rs);
    if (standin_) {
      EXPECT_FALSE(ran);
      EXPECT_EQ(db_.errors.at(0).native, 191);
    }
  }
  // The session still answers after the whole series of errors.
  EXPECT_EQ(db_.scalar("select 4"), "4");
}

// A duplicate key fails its statement with SQL Server's number and text: 2601
// for a unique index, 2627 for a PRIMARY KEY or UNIQUE constraint, naming the
// object, the index or constraint and the duplicate value.
TEST_F(StandinOnlyTest, DuplicateKeysFailWithSqlServersErrors) {
  // Holds a named primary key, a UNIQUE without a name, for which the server makes one up, and a
  // named constraint over two columns. The messages for the three differ in the name and in the
  // form of the key value.
  db_.exec("CREATE TABLE keyed (k INT NOT NULL CONSTRAINT PK_keyed PRIMARY KEY, u NVARCHAR(10) UNIQUE, "
           "a INT, b INT, CONSTRAINT UQ_keyed_ab UNIQUE (a, b))");
  // The starting row for the cases below: k is 1, u is x, and the pair (a, b) is (1, NULL). The
  // cases run in order and the failing ones must leave nothing, so each meets the same rows.
  db_.exec("INSERT INTO keyed VALUES (1, N'x', 1, NULL)");
  db_.exec("INSERT INTO sn_code(dataID, resCode, fileID, code, snCode) VALUES (0, N'G', 1, N'A-1', N'x')");
  struct Case {
    const char* statement;
    // A number of 0 means that the statement has to succeed. Such cases cover an update that
    // matches no row and one that sets a row's key to the value it already has.
    long number;
    std::string text;  // the whole message, or its start when it ends in "…"
  } cases[] = {
      {"INSERT INTO sn_code(dataID, resCode, fileID, code, snCode) VALUES (0, N'G', 2, N'A-1', N'y')", 2601,
       "Cannot insert duplicate key row in object 'dbo.sn_code' with unique index 'UX_sn_code_code'. "
       "The duplicate key value is (A-1)."},
      {"INSERT INTO sn_code(dataID, resCode, fileID, code, snCode) VALUES (0, N'G', 2, N'a-1', N'y')", 2601,
       "Cannot insert duplicate key row in object 'dbo.sn_code' with unique index 'UX_sn_code_code'. "
       "The duplicate key value is (a-1)."},
      {"INSERT INTO sn_code(dataID, resCode, fileID, code, snCode) VALUES (0, N'G', 3, N'B-1', N''), "
       "(0, N'G', 3, N'B-2', N''), (0, N'G', 3, N'B-1', N'')",
       2601,
       "Cannot insert duplicate key row in object 'dbo.sn_code' with unique index 'UX_sn_code_code'. "
       "The duplicate key value is (B-1)."},
      {"UPDATE sn_code SET code = N'A-1' WHERE code = N'nothing' OR fileID = 1 AND 1 = 0", 0, ""},
      {"INSERT INTO keyed VALUES (1, N'y', 2, 2)", 2627,
       "Violation of PRIMARY KEY constraint 'PK_keyed'. Cannot insert duplicate key in object 'dbo.keyed'. "
       "The duplicate key value is (1)."},
      {"INSERT INTO keyed VALUES (2, N'X', 2, 2)", 2627, "Violation of UNIQUE KEY constraint 'UQ__keyed__…"},
      {"INSERT INTO keyed VALUES (3, N'z', 1, NULL)", 2627,
       "Violation of UNIQUE KEY constraint 'UQ_keyed_ab'. Cannot insert duplicate key in object 'dbo.keyed'. "
       "The duplicate key value is (1, <NULL>)."},
      {"UPDATE keyed SET k = 1 WHERE k = 1", 0, ""},
  };
  for (const auto& c : cases) {
    std::vector<Result> rs;
    bool ok = db_.run(c.statement, {}, rs);
    if (c.number == 0) {
      EXPECT_TRUE(ok) << c.statement << "\n" << describe(db_.errors);
      continue;
    }
    ASSERT_FALSE(ok) << c.statement;
    EXPECT_EQ(db_.errors.at(0).native, c.number) << c.statement;
    std::string text = db_.errors.at(0).text;
    // Drops the driver's bracketed prefixes and keeps the server's text, which starts after the
    // bracket closing "[SQL Server]". If that tag is missing, the search yields npos, adding 1
    // wraps to 0, and the whole text is compared.
    text = text.substr(text.find("]", text.find("[SQL Server]")) + 1);
    std::string want = c.text;
    // The ellipsis takes three bytes in UTF-8, hence the 3. It is used for the unnamed constraint,
    // where the generated end of the name cannot be known; the duplicate value is then checked on
    // its own.
    if (want.size() > 3 && want.substr(want.size() - 3) == "…") {
      want.resize(want.size() - 3);
      EXPECT_EQ(text.substr(0, want.size()), want) << c.statement;
      EXPECT_NE(text.find("The duplicate key value is (X)."), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, want) << c.statement;
    }
  }
  // Nothing of a failed statement stays; an update onto another row's key fails too.
  EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM sn_code"), "1");
  std::vector<Result> rs;
  // Key 2 is free, since the earlier insert with k = 2 failed as a whole.
  db_.exec("INSERT INTO keyed VALUES (2, N'w', 2, 2)");
  EXPECT_FALSE(db_.run("UPDATE keyed SET u = N'x' WHERE k = 2", {}, rs));
  EXPECT_EQ(db_.errors.at(0).native, 2627);
  // Without the index the number may repeat.
  db_.exec("DROP INDEX UX_sn_code_code ON dbo.sn_code");
  db_.exec("INSERT INTO sn_code(dataID, resCode, fileID, code, snCode) VALUES (0, N'G', 2, N'A-1', N'y')");
  // The original row and the new one now share the number.
  EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM sn_code WHERE code = N'A-1'"), "2");
}

TEST_F(StandinTest, TwoConnectionsAtOnce) {
  Odbc other;
  ASSERT_TRUE(other.connect(database_->odbcConnectionString()));
  db_.autocommit(false);
  db_.exec("INSERT INTO sn_record(resCode, amount) VALUES(N'tx', 1)");
  // Not committed: the other connection does not see it.
  EXPECT_EQ(other.scalar("select count(*) from sn_record"), "0");
  ASSERT_TRUE(db_.endTran(true));
  EXPECT_EQ(other.scalar("select count(*) from sn_record"), "1");
  db_.autocommit(true);

  // Writers in parallel, each in its own transactions.
  std::atomic<int> failures{0};
  // Each thread makes its own connection. Failures are counted in an atomic, and the count is
  // checked in the main thread after both have ended.
  auto writer = [&](int id) {
    Odbc c;
    if (!c.connect(database_->odbcConnectionString())) {
      ++failures;
      return;
    }
    c.autocommit(false);
    for (int k = 0; k < 20; ++k) {
      std::vector<Result> rs;
      // The transaction reads before it writes, as the service does. With two such writers at
      // once, neither may fail when moving from reading to writing.
      if (!c.run("select sum(amount)/50000 as dataID from sn_record", {}, rs)) ++failures;
      // Appended, not "w" + std::string: g++ 12 at -O3 takes that for an
      // overlapping copy (-Wrestrict, a false positive).
      if (!c.run("INSERT INTO sn_record(resCode, amount) VALUES(?, 1)",
                 {Param::text(std::string("w").append(std::to_string(id)))}, rs))
        ++failures;
      if (!c.endTran(true)) ++failures;
    }
    c.autocommit(true);
  };
  std::thread a(writer, 1), b(writer, 2);
  // Both threads have to end before the counter is read and before the locals they capture by
  // reference go out of scope.
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  // The committed row from above and 20 from each of the two writers.
  EXPECT_EQ(db_.scalar("select count(*) from sn_record"), "41");
}

TEST_F(StandinTest, ResultTypesFollowTheDeclaredColumns) {
  db_.exec("CREATE TABLE typed (i INT, b BIGINT, s SMALLINT, t TINYINT, f FLOAT, r REAL, bit BIT, "
           "d DECIMAL(10,2), n NVARCHAR(20), v VARCHAR(20), x VARBINARY(16), dt DATETIME, d2 DATETIME2, dd DATE)");
  db_.exec("INSERT INTO typed VALUES (1, 9000000000, 3, 4, 2.5, 1.5, 1, 12.34, N'ü', 'v', 0x0A0B, "
           "'2024-05-06 07:08:09.123', '2024-05-06 07:08:09.1234567', '2024-05-06')");
  // A row of nulls in every type; its types and its null markers are read through the same path as
  // the filled row.
  db_.exec("INSERT INTO typed VALUES (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
  Result r = db_.query("select * from typed");
  // FreeTDS reports float(53) as SQL_DOUBLE, as it does for SQL Server.
  std::vector<SQLSMALLINT> want = {SQL_INTEGER, SQL_BIGINT, SQL_SMALLINT, SQL_TINYINT, SQL_DOUBLE,
                                   SQL_REAL,    SQL_BIT,    SQL_DECIMAL,  SQL_WVARCHAR, SQL_VARCHAR,
                                   SQL_VARBINARY, SQL_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, SQL_TYPE_DATE};
  // Must stop the test if it fails, because the loop below reads r.types at each index of want.
  ASSERT_EQ(r.types.size(), want.size());
  // The driver reports decimal columns as SQL_NUMERIC.
  if (r.types[7] == SQL_NUMERIC) want[7] = SQL_NUMERIC;
  for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ(r.types[k], want[k]) << r.names[k];
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[0][1], "9000000000");
  EXPECT_EQ(r.rows[0][4], "2.5");
  EXPECT_EQ(r.rows[0][6], "1");
  EXPECT_EQ(r.rows[0][7], "12.34");
  EXPECT_EQ(r.rows[0][8], "ü");
  // Binary data is read as text here, and the driver writes the bytes as hexadecimal digits in
  // either letter case.
  EXPECT_TRUE(r.rows[0][10] == "0A0B" || r.rows[0][10] == "0a0b") << *r.rows[0][10];
  EXPECT_EQ(r.rows[0][11], "2024-05-06 07:08:09.123");
  // Babelfish keeps microseconds, SQL Server 100 ns.
  EXPECT_TRUE(r.rows[0][12] == "2024-05-06 07:08:09.1234567" ||
              (!standin_ && r.rows[0][12] == "2024-05-06 07:08:09.1234570"))
      << *r.rows[0][12];
  EXPECT_EQ(r.rows[0][13], "2024-05-06");
  // Fourteen nulls, none of which may turn into an empty text or a zero.
  for (const auto& v : r.rows[1]) EXPECT_FALSE(v.has_value());
}

TEST_F(StandinOnlyTest, TsqlLogsInAndRunsBatches) {
  TempDir tmp;
  // tsql sends what it has gathered at each line with go, so this is two batches and then exit.
  writeFile(tmp / "in.sql", "INSERT INTO sn_record(resCode, amount) VALUES(N'tsql', 3)\ngo\n"
                            "select resCode, amount from sn_record\ngo\nexit\n");
  std::string out;
  int status = run({"/bin/sh", "-c",
                    "tsql -H 127.0.0.1 -p " + std::to_string(standin_->port()) + " -U sa -P 'Standin#1' -D snstock < " +
                        (tmp / "in.sql").string()},
                   out);
  EXPECT_EQ(status, 0) << out;
  // tsql separates columns with a tab, so this matches the row and not the echoed statement.
  EXPECT_NE(out.find("tsql\t3"), std::string::npos) << out;

  run({"/bin/sh", "-c",
       "tsql -H 127.0.0.1 -p " + std::to_string(standin_->port()) + " -U sa -P wrong < " + (tmp / "in.sql").string()},
      out);
  // The exit status is left unchecked for the refused login; the server's message in the output is
  // what counts.
  EXPECT_NE(out.find("Login failed for user 'sa'."), std::string::npos) << out;

  // The helper's tsql, with a password the shell would otherwise take apart.
  Standin quoted({.password = "it's;$x", .initSql = "CREATE TABLE t (v NVARCHAR(10)); INSERT INTO t VALUES (N'ok')"});
  EXPECT_EQ(quoted.tsql("SELECT v FROM t", out), 0) << out;
  EXPECT_NE(out.find("\nok\n"), std::string::npos) << out;
}

TEST_F(StandinOnlyTest, AMalformedPacketClosesOnlyItsConnection) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(standin_->port()));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Bytes 2 and 3 hold the packet length with the high byte first, here 3, while the header alone
  // takes 8. A reader that subtracted the header length without a check would get a negative size.
  const unsigned char junk[] = {0x12, 0x01, 0x00, 0x03, 0, 0, 0, 0, 0xFF, 0xFF};  // length below the header
  ASSERT_EQ(send(fd, junk, sizeof junk, 0), static_cast<ssize_t>(sizeof junk));
  char buf[16];
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_LE(recv(fd, buf, sizeof buf, 0), 0);  // closed (or reset)
  close(fd);
  // The connection opened in SetUp goes on working, so the malformed packet affected no other
  // session.
  EXPECT_EQ(db_.scalar("select 3"), "3");
}

TEST_F(StandinTest, PreparedStatementsRunTwice) {
  db_.exec("INSERT INTO sn_record(resCode, amount) VALUES(N'a', 1); INSERT INTO sn_record(resCode, amount) VALUES(N'b', 2)");
  SQLHSTMT st;
  SQLAllocHandle(SQL_HANDLE_STMT, db_.dbc(), &st);
  ASSERT_TRUE(SQL_SUCCEEDED(SQLPrepare(st, (SQLCHAR*)"select amount from sn_record where resCode = ?", SQL_NTS)));
  char code[8];
  // The length excludes the terminator, so the server receives a single character.
  SQLLEN codeLen = 1;
  SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 8, 0, code, sizeof code, &codeLen);
  for (const char* c : {"a", "B", "a"}) {
    // The parameter is bound once, and the driver reads this buffer anew at each SQLExecute.
    // Changing its contents in place is therefore enough to send another value.
    std::strcpy(code, c);
    SQLRETURN rc = SQLExecute(st);
    ASSERT_TRUE(SQL_SUCCEEDED(rc)) << describe(diagnostics(SQL_HANDLE_STMT, st)) << log();
    ASSERT_TRUE(SQL_SUCCEEDED(SQLFetch(st)));
    SQLINTEGER v = 0;
    SQLGetData(st, 1, SQL_C_SLONG, &v, 0, nullptr);
    // "B" finds the row stored as "b" and gives 2; "a" gives 1 both times, so an earlier run
    // leaves nothing behind that changes a later one.
    EXPECT_EQ(v, (c[0] == 'a' ? 1 : 2));
    // An open cursor would make the next SQLExecute fail, so it is closed while the prepared
    // statement and its binding are kept.
    SQLCloseCursor(st);
  }
  SQLFreeHandle(SQL_HANDLE_STMT, st);
}

TEST_F(StandinTest, AbandonedResultsAreCancelled) {
  db_.exec("CREATE TABLE many (n INT, t NVARCHAR(200))");
  db_.exec("WITH c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000) "
           "INSERT INTO many SELECT x, REPLICATE(N'x', 150) FROM c");
  SQLHSTMT st;
  SQLAllocHandle(SQL_HANDLE_STMT, db_.dbc(), &st);
  ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(st, (SQLCHAR*)"select n, t from many order by n", SQL_NTS)));
  // Reads one row of 3000. With 150 UTF-16 characters a row the reply is about 900 kB, so a large
  // part is still outstanding when the statement is freed.
  ASSERT_TRUE(SQL_SUCCEEDED(SQLFetch(st)));
  SQLFreeHandle(SQL_HANDLE_STMT, st);  // results left unread: the driver cancels
  if (standin_) {
    EXPECT_NE(standin_->log().find("attention"), std::string::npos);
  }
  // Runs straight after the cancelled reply. It would read leftover rows if the driver and the
  // server disagreed about where the old answer ends.
  EXPECT_EQ(db_.scalar("select count(*) from many"), "3000");
  Result all = db_.query("select n, t from many order by n");
  ASSERT_EQ(all.rows.size(), 3000u);
  // The full result is read this time; the last row shows that the order and the values hold
  // across the many packets.
  EXPECT_EQ(all.rows[2999][0], "3000");
  EXPECT_EQ(all.rows[2999][1], std::string(150, 'x'));
}

TEST_F(StandinTest, LongValuesTravelInSeveralPackets) {
  std::string big;
  // 20000 characters, of which 2858 take three bytes in UTF-8, about 25.7 kB in all. That is
  // beyond 4000 characters, so run() binds it as a long type, and reading it back goes through
  // many partial SQLGetData calls.
  for (int k = 0; k < 20000; ++k) big += (k % 7 == 0) ? "码" : "a";
  db_.exec("INSERT INTO basic_product(productCode, packageRules, estate) VALUES(?, ?, 3)",
           {Param::text("big"), Param::text(big)});
  EXPECT_EQ(db_.scalar("select LEN(packageRules) from basic_product where productCode = ?", {Param::text("big")}),
            "20000");
  auto back = db_.scalar("select packageRules from basic_product where productCode = ?", {Param::text("big")});
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->size(), big.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print both long texts.
  EXPECT_TRUE(*back == big);
  Result r = db_.query("select * from basic_product where estate = 3");
  ASSERT_EQ(r.rows.size(), 1u);
  // The same value once more through select *, where the long column stands among others in the
  // row.
  EXPECT_TRUE(r.rows[0][3] == big);
}

TEST_F(StandinTest, ATransactionOfADroppedConnectionIsRolledBack) {
  TempDir tmp;
  // tsql ends at the end of its input without committing: the connection drops.
  writeFile(tmp / "in.sql", "BEGIN TRAN\nINSERT INTO sn_record(resCode, amount) VALUES(N'dropped', 3)\ngo\n");
  std::string out;
  // The exit status is ignored, since what matters is the state that tsql leaves on the server.
  run({"/bin/sh", "-c", tsqlCommand(tmp / "in.sql")}, out);
  // The insert took the write lock; the next writer must get it.
  auto start = std::chrono::steady_clock::now();
  db_.exec("INSERT INTO sn_record(resCode, amount) VALUES(N'after', 1)");
  // Without the rollback the insert above would wait on the lock of a session that no longer
  // exists.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(db_.scalar("select count(*) from sn_record where resCode = N'dropped'"), "0");
  EXPECT_EQ(db_.scalar("select count(*) from sn_record"), "1");
}


// ---------------------------------------------------------------------------
// A raw TDS client: enough to log in and send arbitrary messages.

void putU16(std::vector<uint8_t>& b, uint16_t v) {
  // Low byte first, as TDS writes the numbers inside a message: 0x1234 becomes 34 12. Packet
  // headers use the opposite order and are built separately in send().
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void putU32(std::vector<uint8_t>& b, uint32_t v) {
  // Low byte first: 22 becomes 16 00 00 00 in hexadecimal.
  for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
}
void putUcs2(std::vector<uint8_t>& b, const std::string& ascii) {
  // Widens each byte to one UTF-16 unit, which is right for ASCII alone. Text beyond that would
  // need toU16.
  for (char c : ascii) putU16(b, static_cast<uint8_t>(c));
}

// Builds TDS messages byte by byte, so a test can send what a driver would not. login() has to
// succeed first; after that, send() and receive() take turns, one reply for one request. Its
// connection lasts as long as the object.
class RawTds {
 public:
  explicit RawTds(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // A failed connect is only remembered; login() then returns false without sending anything.
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Limits each wait for data to ten seconds, so a server that does not answer makes receive()
    // return false instead of hanging the test.
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawTds() { close(fd_); }
  // A copy would close the same descriptor twice.
  RawTds(const RawTds&) = delete;
  RawTds& operator=(const RawTds&) = delete;

  bool send(uint8_t type, const std::vector<uint8_t>& payload) {
    // In packets of at most 4096 bytes.
    size_t at = 0;
    uint8_t id = 1;
    // Runs at least once, so an empty payload still sends a packet made of the header alone.
    do {
      size_t n = std::min<size_t>(payload.size() - at, 4088);
      // The 8-byte header: type, status with bit 1 on the last packet, total length with the high
      // byte first, then a packet number. A payload of 5000 bytes goes out as 4088 with status 0
      // and length 4096, then 912 with status 1 and length 920. The packet number may wrap.
      std::vector<uint8_t> pkt = {type, static_cast<uint8_t>(at + n == payload.size() ? 1 : 0),
                                  static_cast<uint8_t>((n + 8) >> 8), static_cast<uint8_t>(n + 8), 0, 0, id++, 0};
      pkt.insert(pkt.end(), payload.begin() + static_cast<ptrdiff_t>(at), payload.begin() + static_cast<ptrdiff_t>(at + n));
      // MSG_NOSIGNAL matters because the server may already have closed the connection. Writing
      // would then raise SIGPIPE and end the test program; this way it is a plain failure.
      if (::send(fd_, pkt.data(), pkt.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(pkt.size())) return false;
      at += n;
    } while (at < payload.size());
    return true;
  }
  bool sendRaw(const std::vector<uint8_t>& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // One whole response message; false when the connection closed or timed out.
  bool receive(std::vector<uint8_t>& out) {
    out.clear();
    while (true) {
      uint8_t h[8];
      if (!readFull(h, 8)) return false;
      // The length has the high byte first and includes the header. A value below 8 is refused on
      // the next line because len - 8 would otherwise wrap to a huge size.
      size_t len = (h[2] << 8) | h[3];
      if (len < 8) return false;
      size_t at = out.size();
      // Adds this packet's payload behind the earlier ones; headers are left out, so out holds the
      // bare message.
      out.resize(at + len - 8);
      if (!readFull(out.data() + at, len - 8)) return false;
      // The lowest status bit marks the last packet of a message.
      if (h[1] & 1) return true;
    }
  }
  // Carries out the two steps of a TDS login: a PRELOGIN message and its answer, then the login
  // record. Returns false if the connection failed, if a reply does not come, or if the final
  // reply holds no acknowledgement.
  bool login(const std::string& user, const std::string& password) {
    if (!ok_) return false;
    std::vector<uint8_t> pre = {0x00, 0x00, 0x0B, 0x00, 0x06, 0x01, 0x00, 0x11, 0x00, 0x01, 0xFF,
                                0x0C, 0x00, 0x07, 0xD0, 0x00, 0x00, 0x02};
    std::vector<uint8_t> reply;
    if (!send(0x12, pre) || !receive(reply)) return false;
    // The order is fixed by the login record: entry k fills the k-th offset slot. The password has
    // to stay at index 2, which the loop below relies on.
    std::vector<std::string> fields = {"host", user, password, "raw", "server", "", "lib", "", "snstock"};
    // The login record is a fixed part of 94 bytes followed by the texts. head collects the offset
    // slots and data the texts, so that the offsets can be worked out in one pass.
    std::vector<uint8_t> head(94, 0), data;
    size_t off = 94;
    size_t slot = 36;
    for (size_t k = 0; k < fields.size(); ++k) {
      std::vector<uint8_t> enc;
      putUcs2(enc, fields[k]);
      // TDS does not send the password in the clear form: the halves of each byte are swapped and
      // the result is combined with 0xA5. The letter a, 0x61, becomes 0x16 and then 0xB3; its zero
      // high byte becomes 0xA5.
      if (k == 2)
        for (auto& b : enc) b = static_cast<uint8_t>(((b << 4) | (b >> 4)) ^ 0xA5);
      // A slot holds the byte offset from the start of the record, low byte first, and then the
      // length in characters, not bytes. "host" stands at 94 with length 4 and takes 8 bytes, so
      // the next text starts at 102. One byte is written for the length, so fields must stay below
      // 256 characters.
      head[slot] = static_cast<uint8_t>(off);
      head[slot + 1] = static_cast<uint8_t>(off >> 8);
      head[slot + 2] = static_cast<uint8_t>(fields[k].size());
      head[slot + 3] = 0;
      data.insert(data.end(), enc.begin(), enc.end());
      off += enc.size();
      slot += 4;
    }
    std::vector<uint8_t> msg;
    // The total length of the record comes first and covers the fixed part and the texts.
    putU32(msg, static_cast<uint32_t>(94 + data.size()));
    putU32(msg, 0x74000004);
    // The packet size asked for, which agrees with the 4096 bytes that send() fills at most.
    putU32(msg, 4096);
    // Fills the fixed part up to 94 bytes with zeros, so the first text lands at the offset
    // written in its slot. The slots are then copied from byte 36 on, which leaves the numbers
    // written above untouched.
    msg.resize(94, 0);
    std::copy(head.begin() + 36, head.end(), msg.begin() + 36);
    msg[24] = 0xE0;
    msg[25] = 0x03;
    msg.insert(msg.end(), data.begin(), data.end());
    if (!send(0x10, msg) || !receive(reply)) return false;
    return std::find(reply.begin(), reply.end(), 0xAD) != reply.end();  // LOGINACK
  }
  bool connected() const { return ok_; }

 private:
  // Collects exactly n bytes, since recv may return fewer than asked for. A closed connection, an
  // error or the time limit from the constructor gives false. With n = 0 it succeeds at once, as
  // for a packet without payload.
  bool readFull(uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = recv(fd_, p + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
};

// The header block that stands before a batch or an RPC. The total of 22 counts itself: 4 bytes
// for the total and 18 for the one header, which are its own length (4), its type (2), a
// transaction descriptor (8) and the number of open requests (4).
std::vector<uint8_t> allHeaders() {
  std::vector<uint8_t> b;
  putU32(b, 22);
  putU32(b, 18);
  putU16(b, 2);
  for (int k = 0; k < 8; ++k) b.push_back(0);
  putU32(b, 1);
  return b;
}

std::vector<uint8_t> batchMessage(const std::string& sql) {
  // The text follows the headers without a length; the end of the message ends it. It is sent with
  // packet type 0x01.
  auto b = allHeaders();
  putUcs2(b, sql);
  return b;
}

// sp_executesql by name: N'select … @p1 … @p2', N'@p1 bigint, @p2 nvarchar(4000)', 7, N'abc'
std::vector<uint8_t> rpcMessage() {
  auto b = allHeaders();
  // The name's length in characters, which has to agree with the text on the next line. The zero
  // after the name is the field for option flags.
  putU16(b, 13);
  putUcs2(b, "sp_executesql");
  putU16(b, 0);
  // Writes one nvarchar parameter. The sizes are in bytes: at most 8000, which is nvarchar(4000),
  // and then twice the number of characters, so "abc" is written with length 6. Five bytes of
  // collation stand between the two.
  auto nvarchar = [&](const std::string& v) {
    b.push_back(0);  // no name
    b.push_back(0);  // status
    b.push_back(0xE7);
    putU16(b, 8000);
    for (uint8_t c : {0x09, 0x04, 0xD0, 0x00, 0x34}) b.push_back(c);
    putU16(b, static_cast<uint16_t>(v.size() * 2));
    putUcs2(b, v);
  };
  nvarchar("select count(*) from sn_record where id = @p1 or resCode = @p2");
  nvarchar("@p1 bigint, @p2 nvarchar(4000)");
  // The bigint parameter: no name, no status flags, the type for nullable integers, its largest
  // size and its actual size, both 8, then the value 7 with the low byte first.
  b.push_back(0);
  b.push_back(0);
  b.push_back(0x26);
  b.push_back(8);
  b.push_back(8);
  for (int k = 0; k < 8; ++k) b.push_back(k == 0 ? 7 : 0);
  nvarchar("abc");
  return b;
}

TEST_F(StandinOnlyTest, ARawClientLogsInAndRunsAnRpc) {
  RawTds raw(standin_->port());
  ASSERT_TRUE(raw.login("sa", "Standin#1"));
  std::vector<uint8_t> reply;
  ASSERT_TRUE(raw.send(0x03, rpcMessage()));
  ASSERT_TRUE(raw.receive(reply));
  EXPECT_EQ(reply.at(0), 0x81);  // COLMETADATA
  // The closing token is 13 bytes long: one for the token, two each for status and command, eight
  // for the row count. It therefore starts 13 bytes before the end.
  EXPECT_EQ(reply.at(reply.size() - 13), 0xFE);  // DONEPROC last
  RawTds wrong(standin_->port());
  EXPECT_FALSE(wrong.login("sa", "wrong"));
}

TEST_F(StandinOnlyTest, BrokenMessagesNeverBringItDown) {
  // A fixed seed gives the same messages in each run, so a failure can be repeated;
  // STANDIN_FUZZ_SEED chooses another series.
  std::mt19937 rng(std::getenv("STANDIN_FUZZ_SEED") ? static_cast<unsigned>(std::atoi(std::getenv("STANDIN_FUZZ_SEED"))) : 12345u);
  // A valid request as the starting point: with just a few bytes changed, a message gets further
  // into the server's parsing than pure noise would.
  const std::vector<uint8_t> rpc = rpcMessage();
  const std::vector<std::string> words = {
      "SELECT", "INSERT", "INTO", "VALUES", "FROM", "WHERE", "sn_record", "sn_code", "(", ")", ",", "=", "@p1",
      "N'x'", "'", "[", "]", "\"", "BEGIN", "TRAN", "COMMIT", "ROLLBACK", "IF", "ELSE", "END", "CASE", "WHEN",
      "THEN", "1", "0x", "CAST", "AS", "NVARCHAR(MAX)", "SCOPE_IDENTITY()", "@@TRANCOUNT", "*", ";", "--",
      "/*", "*/", "GO", "DECLARE", "@x", "INT", "SET", "CREATE", "TABLE", "IDENTITY(1,1)", "DROP", "EXEC",
      "sp_executesql", "TOP", "ORDER", "BY", "OFFSET", "FETCH", "NEXT", "ROWS", "ONLY", "PRINT", "USE",
      "OUTPUT", "INSERTED", ".", "DATEADD", "day", "WITH", "UNION", "ALL", "SET", "IDENTITY_INSERT", "ON"};
  std::unique_ptr<RawTds> raw;
  int answered = 0;
  // STANDIN_FUZZ_ROUNDS=n runs longer by hand.
  const int rounds = std::getenv("STANDIN_FUZZ_ROUNDS") ? std::atoi(std::getenv("STANDIN_FUZZ_ROUNDS")) : 400;
  for (int round = 0; round < rounds; ++round) {
    // One connection is used for as long as it answers. After a close the new login is itself a
    // check, since it fails the test if the program has gone down.
    if (!raw) {
      raw = std::make_unique<RawTds>(standin_->port());
      ASSERT_TRUE(raw->login("sa", "Standin#1")) << "round " << round;
    }
    std::vector<uint8_t> msg;
    uint8_t type = 0x03;
    switch (round % 4) {
      case 0:
      case 1: {  // a mutated RPC
        msg = rpc;
        int flips = 1 + static_cast<int>(rng() % 6);
        // Changes one to six bytes at random places. A place may be hit twice or receive its old
        // value, so now and then the message stays valid.
        for (int k = 0; k < flips; ++k) msg[rng() % msg.size()] = static_cast<uint8_t>(rng());
        // About one in three is also cut short, to anything from nothing to one byte less than the
        // full message.
        if (rng() % 3 == 0) msg.resize(rng() % msg.size());
        break;
      }
      case 2: {  // random T-SQL
        type = 0x01;
        std::string sql;
        int n = 1 + static_cast<int>(rng() % 12);
        // Joins one to twelve words. The list contains lone quotes, brackets and comment marks, so
        // unfinished literals and comments occur as well as plain syntax errors.
        for (int k = 0; k < n; ++k) sql += words[rng() % words.size()] + " ";
        msg = batchMessage(sql);
        break;
      }
      default: {  // another packet type with junk
        const uint8_t types[] = {0x01, 0x03, 0x0E, 0x06, 0x07, 0x12, 0x10, 0x55};
        // sizeof counts the entries correctly because each is one byte.
        type = types[rng() % sizeof types];
        // 0 to 63 bytes; an empty message goes out as a header alone.
        msg.resize(rng() % 64);
        for (auto& b : msg) b = static_cast<uint8_t>(rng());
        break;
      }
    }
    std::vector<uint8_t> reply;
    if (raw->send(type, msg) && raw->receive(reply)) {
      ++answered;
    } else {
      // Destroying the client closes its socket, and the next round logs in again.
      raw.reset();  // closed by the server: log in again
    }
  }
  // Guards against a run in which the server merely closes every connection. The bound is fixed,
  // so a run with a round count set by hand needs well over 100 rounds.
  EXPECT_GT(answered, 100);
  // Uses the connection from SetUp, which was open during all the rounds.
  EXPECT_EQ(db_.scalar("select 5"), "5");
}


TEST_F(StandinTest, TheTSqlOfTheReadme) {
  // Variables, IF/ELSE, blocks, PRINT.
  EXPECT_EQ(db_.scalar("DECLARE @a INT = 4, @b NVARCHAR(10); SET @b = N'x'; SET @a += 1; "
                       "IF @a > 4 BEGIN SELECT @b + N'y' + CAST(@a AS NVARCHAR(5)) END ELSE SELECT N'no'"),
            "xy5");
  // A SELECT that assigns a variable returns no row set, so the one value seen is 0 + 1.
  EXPECT_EQ(db_.scalar("DECLARE @n INT; SELECT @n = COUNT(*) FROM sn_record; SELECT @n + 1"), "1");
  std::vector<Result> rs;
  EXPECT_FALSE(db_.run("SELECT @undeclared", {}, rs));
  EXPECT_TRUE(isError(db_.errors.at(0).native, 137)) << describe(db_.errors);
  // TOP, OFFSET/FETCH, ORDER BY, aliases, string functions.
  db_.exec("INSERT INTO sn_record(resCode, amount) VALUES (N'a', 1), (N'b', 2), (N'c', 3), (N'd', 4)");
  EXPECT_EQ(db_.scalar("SELECT TOP 1 resCode FROM sn_record ORDER BY amount DESC"), "d");
  EXPECT_EQ(db_.scalar("SELECT TOP (1) resCode FROM dbo.sn_record WITH (NOLOCK) ORDER BY amount"), "a");
  Result page = db_.query("SELECT resCode AS code FROM [dbo].[sn_record] ORDER BY amount OFFSET 1 ROWS FETCH NEXT 2 ROWS ONLY");
  ASSERT_EQ(page.rows.size(), 2u);
  // The alias names the column, although the source column is resCode.
  EXPECT_EQ(page.names[0], "code");
  // Skipping one row of a, b, c, d and taking two leaves b and c.
  EXPECT_EQ(page.rows[0][0], "b");
  // The parts are ab, ef, X and z.
  EXPECT_EQ(db_.scalar("SELECT LEFT(N'abcdef', 2) + RIGHT(N'abcdef', 2) + UPPER(N'x') + ISNULL(NULL, N'z')"), "abefXz");
  EXPECT_EQ(db_.scalar("SELECT CHARINDEX(N'CD', N'abcdef')"), "3");
  EXPECT_EQ(db_.scalar("SELECT CONVERT(INT, N'42') + 1"), "43");
  // Date functions.
  EXPECT_EQ(db_.scalar("SELECT DATEADD(day, 1, '2024-02-28 10:00:00.000')"), "2024-02-29 10:00:00.000");
  // A text literal counts as datetime: so is the sum.
  EXPECT_EQ(db_.scalar("SELECT DATEADD(month, 1, '2024-01-31')"), "2024-02-29 00:00:00.000");
  // With a DATE as input the result is a DATE too, without a time. January 31 plus a month is cut
  // to the last day of February, the 29th in 2024.
  EXPECT_EQ(db_.scalar("SELECT DATEADD(month, 1, CAST('2024-01-31' AS DATE))"), "2024-02-29");
  EXPECT_EQ(db_.scalar("SELECT DATEADD(minute, -90, '2024-03-01 00:30:00')"), "2024-02-29 23:00:00.000");
  // 31 days of January and 29 of February.
  EXPECT_EQ(db_.scalar("SELECT DATEDIFF(day, '2024-01-01', '2024-03-01')"), "60");
  // DATEDIFF counts the boundaries crossed, not the time passed: one second across New Year is one
  // year.
  EXPECT_EQ(db_.scalar("SELECT DATEDIFF(year, '2023-12-31 23:59:59', '2024-01-01 00:00:00')"), "1");
  EXPECT_EQ(db_.scalar("SELECT DATEDIFF(second, '2024-01-01 00:00:00', '2024-01-01 01:00:01')"), "3601");
  EXPECT_EQ(db_.scalar("SELECT DATEPART(weekday, '2024-05-05')"), "1");  // a Sunday
  // Babelfish refuses DAY() of a text literal ("could not determine
  // polymorphic type"); SQL Server converts it.
  EXPECT_EQ(db_.scalar("SELECT DATEPART(month, '2024-05-05') * 100 + DAY(CAST('2024-05-05' AS DATE))"), "505");
  if (standin_) {
    EXPECT_EQ(db_.scalar("SELECT DAY('2024-05-05')"), "5");
  }
  EXPECT_EQ(db_.scalar("SELECT DATENAME(month, '2024-05-05')"), "May");
  EXPECT_EQ(db_.scalar("SELECT CASE WHEN DATEDIFF(minute, GETDATE(), DATEADD(hour, 1, GETDATE())) = 60 THEN 1 ELSE 0 END"), "1");
  EXPECT_EQ(db_.scalar("SELECT 7 / 2"), "3");
  // Integer division cuts toward zero, so the result is -3 and not -4.
  EXPECT_EQ(db_.scalar("SELECT -7 / 2"), "-3");
  EXPECT_EQ(db_.scalar("SELECT 7 % 3"), "1");
  // Literals take the database's default collation, case-insensitive.
  EXPECT_EQ(db_.scalar("SELECT CASE WHEN N'ABC' = N'abc' THEN 1 ELSE 0 END"), "1");
  EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM sn_record WHERE resCode = N'A'"), "1");  // columns: no case
  EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM sn_record WHERE resCode IN (N'A', N'B')"), "2");
  EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM sn_record WHERE resCode LIKE N'%C%'"), "1");
  // GROUP BY with expression columns.
  Result g = db_.query("SELECT resCode, SUM(amount) AS total, COUNT(*) AS n FROM sn_record GROUP BY resCode ORDER BY resCode");
  ASSERT_EQ(g.rows.size(), 4u);
  EXPECT_EQ(g.types[1], SQL_INTEGER);
  EXPECT_EQ(g.types[2], SQL_INTEGER);
  EXPECT_EQ(g.rows[3][1], "4");
  // Expression columns without a name have an empty name, as in SQL Server;
  // Babelfish names them after the function.
  Result unnamed = db_.query("SELECT COUNT(*), MAX(amount) FROM sn_record");
  EXPECT_TRUE(unnamed.names[0].empty() || !standin_) << unnamed.names[0];
  // OUTPUT INSERTED.
  Result out = db_.query("INSERT INTO sn_record(resCode, amount) OUTPUT INSERTED.id, INSERTED.resCode AS code "
                         "VALUES (N'o1', 1), (N'o2', 2)");
  ASSERT_EQ(out.rows.size(), 2u);
  EXPECT_EQ(out.names[1], "code");
  // The four rows a to d took the identities 1 to 4, so o1 is 5 and o2 is 6.
  EXPECT_EQ(out.rows[1][0], "6");
  auto scope = db_.scalar("SELECT SCOPE_IDENTITY()");  // a new scope (see above)
  EXPECT_TRUE(!scope.has_value() || (!standin_ && scope == "6")) << *scope;
  // No column list: the values go to the columns after the identity.
  Result o3 = db_.query("INSERT INTO sn_record OUTPUT INSERTED.resCode, INSERTED.id "
                        "VALUES (0, 0, N'o3', 0, 0, 0, NULL, '2024-01-01')");
  ASSERT_EQ(o3.rows.size(), 1u);
  EXPECT_EQ(o3.rows[0][0], "o3");
  EXPECT_EQ(o3.rows[0][1], "7");
  // Removes o1, o2 and o3 and leaves a to d, on which the count of the view below depends.
  db_.exec("DELETE FROM sn_record WHERE resCode LIKE N'o%'");
  // Temporary tables, views, ALTER, TRUNCATE.
  db_.exec("CREATE TABLE #t (id INT IDENTITY(10,1) PRIMARY KEY, v NVARCHAR(10)); INSERT INTO #t(v) VALUES (N'q')");
  EXPECT_EQ(db_.scalar("SELECT id FROM #t"), "10");
  db_.exec("DROP TABLE #t");
  db_.exec("CREATE VIEW big_records AS SELECT resCode, amount FROM sn_record WHERE amount > 2");
  // Of the amounts 1 to 4, two are above 2.
  EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM big_records"), "2");
  db_.exec("DROP VIEW big_records");
  db_.exec("ALTER TABLE sn_code ADD note NVARCHAR(20) NULL");
  EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'sn_code'"), "7");
  db_.exec("TRUNCATE TABLE sn_record");
  db_.exec("INSERT INTO sn_record(resCode) VALUES (N'again')");
  // TRUNCATE starts the identity again; a DELETE would have gone on from the earlier values.
  EXPECT_EQ(db_.scalar("SELECT id FROM sn_record"), "1");
  // Savepoints, NOCOUNT, XACT_ABORT, @@ROWCOUNT, RAISERROR, THROW, PRINT, USE.
  db_.exec("BEGIN TRAN; INSERT INTO sn_record(resCode) VALUES (N's1'); SAVE TRAN sp; "
           "INSERT INTO sn_record(resCode) VALUES (N's2'); ROLLBACK TRAN sp; COMMIT");
  // The row "again" and s1. s2 came after the savepoint and was undone, while s1 was committed
  // with the transaction.
  EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM sn_record"), "2");
  EXPECT_EQ(db_.scalar("UPDATE sn_record SET amount = 5; SELECT @@ROWCOUNT"), "2");
  db_.run("SET NOCOUNT ON; INSERT INTO sn_record(resCode) VALUES (N'n')", {}, rs);
  ASSERT_FALSE(rs.empty());
  // With NOCOUNT on no count is sent, so the driver has nothing but -1 to report.
  EXPECT_EQ(rs[0].rowCount, -1);
  db_.exec("SET NOCOUNT OFF");
  EXPECT_FALSE(db_.run("SET XACT_ABORT ON; BEGIN TRAN; INSERT INTO sn_record(resCode) VALUES (N'x1'); "
                       "INSERT INTO sn_record(resCode) VALUES (NULL); INSERT INTO sn_record(resCode) VALUES (N'x2')",
                       {}, rs));
  // The null value broke the batch and rolled the transaction back, so nothing is left open, and
  // neither x1 before the error nor x2 after it is stored.
  EXPECT_EQ(db_.scalar("SET XACT_ABORT OFF; SELECT @@TRANCOUNT"), "0");
  EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM sn_record WHERE resCode LIKE N'x%'"), "0");
  // Without XACT_ABORT a failed statement leaves the transaction and the batch going.
  EXPECT_FALSE(db_.run("BEGIN TRAN; INSERT INTO sn_record(resCode) VALUES (NULL); "
                       "INSERT INTO sn_record(resCode) VALUES (N'y1'); COMMIT",
                       {}, rs));
  // run() stops at the error, so the effect of the later statements is checked with a query of its
  // own.
  EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM sn_record WHERE resCode = N'y1'"), "1");
  EXPECT_EQ(db_.scalar("SELECT @@TRANCOUNT"), "0");
  EXPECT_FALSE(db_.run("RAISERROR('custom failure', 16, 1)", {}, rs));
  EXPECT_EQ(db_.errors.at(0).native, 50000);
  EXPECT_NE(db_.errors.at(0).text.find("custom failure"), std::string::npos);
  EXPECT_FALSE(db_.run("THROW 51000, 'thrown', 1", {}, rs));
  EXPECT_EQ(db_.errors.at(0).native, 51000);
  // The argument is passed by name, and the variable exists only inside the inner statement.
  EXPECT_EQ(db_.scalar("EXEC sp_executesql N'SELECT @a * 2', N'@a INT', @a = 21"), "42");
  // Only a database that exists can be used.
  EXPECT_FALSE(db_.run("USE no_such_database", {}, rs));
  EXPECT_EQ(db_.errors.at(0).native, 911) << describe(db_.errors);
  EXPECT_EQ(db_.scalar("SELECT DB_NAME()"), database_->database());
  EXPECT_EQ(db_.scalar("SELECT @@SPID") > "0", true);
  // Implicit transactions: the next statement begins one.
  db_.exec("SET IMPLICIT_TRANSACTIONS ON");
  db_.exec("INSERT INTO sn_record(resCode) VALUES (N'imp')");
  // No BEGIN was sent: the insert opened the transaction, and it stays open into this batch.
  EXPECT_EQ(db_.scalar("SELECT @@TRANCOUNT"), "1");
  db_.exec("ROLLBACK; SET IMPLICIT_TRANSACTIONS OFF");
  EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM sn_record WHERE resCode = N'imp'"), "0");
}


TEST_F(StandinTest, AQueryTimeoutCancelsTheRunningStatement) {
  // A statement that runs for minutes, cancelled by the driver's time limit.
  SQLHSTMT st;
  SQLAllocHandle(SQL_HANDLE_STMT, db_.dbc(), &st);
  // The limit is in seconds. When it runs out, the driver sends an attention, which asks the
  // server to stop the statement.
  SQLSetStmtAttr(st, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(1), 0);
  auto start = std::chrono::steady_clock::now();
  SQLRETURN rc = SQLExecDirect(
      st, (SQLCHAR*)"WITH c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000) SELECT COUNT(*) FROM c",
      SQL_NTS);
  EXPECT_FALSE(SQL_SUCCEEDED(rc));
  auto d = diagnostics(SQL_HANDLE_STMT, st);
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d[0].state, "HYT00") << describe(d);
  // Reported promptly: a driver that gave up alone, with the server still busy, would show in the
  // next statement.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  // SQL Server keeps the connection after a cancelled statement; Babelfish
  // may drop it (the driver then reports a communication failure), and the
  // rest runs on a fresh one there.
  std::vector<Result> six;
  Odbc fresh;
  // Points at whichever connection is usable from here on. fresh is declared outside the if
  // because the pointer refers to it until the end of the test.
  Odbc* after = &db_;
  if (!db_.run("select 6", {}, six)) {
    EXPECT_FALSE(standin_) << describe(db_.errors);
    EXPECT_EQ(db_.errors.at(0).state, "08S01") << describe(db_.errors);
    ASSERT_TRUE(fresh.connect(database_->odbcConnectionString())) << describe(fresh.errors);
    after = &fresh;
  } else {
    EXPECT_EQ(six.at(0).rows.at(0).at(0), "6");
  }
  if (standin_) {
    EXPECT_NE(standin_->log().find("cancelled by an attention"), std::string::npos);
  }

  // A statement waiting for another connection's lock is cancelled the same
  // way. The two change one row: a real server locks rows, not the table, so
  // two inserts would not wait for each other there.
  after->exec("INSERT INTO sn_record(resCode) VALUES (N'held')");
  Odbc holder;
  ASSERT_TRUE(holder.connect(database_->odbcConnectionString()));
  holder.autocommit(false);
  // Stays uncommitted, so the row is locked until holder.endTran() further down.
  holder.exec("UPDATE sn_record SET amount = 1 WHERE resCode = N'held'");
  after->autocommit(false);
  SQLAllocHandle(SQL_HANDLE_STMT, after->dbc(), &st);
  SQLSetStmtAttr(st, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(1), 0);
  start = std::chrono::steady_clock::now();
  // Changes the same row and therefore has to wait; the one-second limit ends the wait.
  rc = SQLExecDirect(st, (SQLCHAR*)"UPDATE sn_record SET amount = 2 WHERE resCode = N'held'", SQL_NTS);
  EXPECT_FALSE(SQL_SUCCEEDED(rc));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  // Frees the row. The cancelled update must not take effect now, which the last check confirms.
  ASSERT_TRUE(holder.endTran(true));
  std::vector<Result> later;
  if (after->run("INSERT INTO sn_record(resCode) VALUES (N'later')", {}, later)) {
    ASSERT_TRUE(after->endTran(true)) << describe(after->errors);
    after->autocommit(true);
  } else {
    EXPECT_FALSE(standin_) << describe(after->errors);  // dropped by Babelfish, as above
    Odbc again;
    ASSERT_TRUE(again.connect(database_->odbcConnectionString())) << describe(again.errors);
    again.exec("INSERT INTO sn_record(resCode) VALUES (N'later')");
  }
  // A new connection sees committed data alone, whatever state the earlier ones are in.
  Odbc check;
  ASSERT_TRUE(check.connect(database_->odbcConnectionString())) << describe(check.errors);
  EXPECT_EQ(check.scalar("SELECT COUNT(*) FROM sn_record"), "2");
  // The holder's value. A 2 would mean that the cancelled update ran after all.
  EXPECT_EQ(check.scalar("SELECT amount FROM sn_record WHERE resCode = N'held'"), "1");
}


// TLS in the PRELOGIN exchange: a client that requires it gets the whole
// session encrypted, one that merely can gets its login encrypted and the
// rest plain; without a certificate the stand-in offers none, and a client
// that requires TLS leaves before its login.
TEST_F(StandinOnlyTest, EncryptionAsTheClientAsks) {
  struct Case {
    const char* encryption;
    // What the server's log has to say about the negotiation, since a successful connection does
    // not show how much of it was encrypted.
    const char* logged;
  } cases[] = {
      {"require", "answered 1 (all encrypted)"},
      {"request", "answered 0 (the login encrypted)"},
  };
  for (const auto& c : cases) {
    // A new connection for each case, because encryption is settled once, before the login.
    Odbc client;
    ASSERT_TRUE(client.connect(standin_->odbcConnectionString() + ";Encryption=" + c.encryption))
        << c.encryption << ": " << describe(client.errors);
    EXPECT_EQ(client.scalar("select 7"), "7");
    // An answer of many packets, each its own TLS record or records.
    EXPECT_EQ(client.scalar("select len(replicate(N'x', 20000))"), "20000") << c.encryption;
    EXPECT_NE(log().find(c.logged), std::string::npos) << log();
  }

  Standin plain({.tls = false});
  Odbc request;
  EXPECT_TRUE(request.connect(plain.odbcConnectionString() + ";Encryption=request")) << describe(request.errors);
  EXPECT_EQ(request.scalar("select 8"), "8");
  Odbc require;
  EXPECT_FALSE(require.connect(plain.odbcConnectionString() + ";Encryption=require"));
  const std::string plainLog = plain.log();
  EXPECT_NE(plainLog.find("answered 2 (not supported)"), std::string::npos) << plainLog;
  // The one login is the client's that asked for TLS only where offered.
  size_t logins = 0;
  // Counts the login lines by searching on from one place behind the previous find.
  for (size_t at = plainLog.find("] login:"); at != std::string::npos; at = plainLog.find("] login:", at + 1)) ++logins;
  EXPECT_EQ(logins, 1u) << plainLog;
}

TEST(StandinProgram, VersionAndABrokenInitFile) {
  std::string out;
  EXPECT_EQ(run({standinBinary().string(), "--version"}, out), 0);
  EXPECT_NE(out.find("sqlserver-standin "), std::string::npos) << out;
  TempDir tmp;
  // The first batch is valid and the second is not, so the failure comes in the middle of the
  // file. The program has to exit with 1 and name the error instead of starting to serve.
  writeFile(tmp / "init.sql", "CREATE TABLE a (id INT)\nGO\nSELECT * FROM missing\nGO\n");
  EXPECT_EQ(run({standinBinary().string(), "--database", (tmp / "db").string(), "--init", (tmp / "init.sql").string(),
                 "--listen", "127.0.0.1:" + std::to_string(freePort())},
                out),
            1);
  EXPECT_NE(out.find("Invalid object name 'missing'"), std::string::npos) << out;
  EXPECT_NE(run({standinBinary().string(), "--no-such-option"}, out), 0);
  // The stand-in helper reports a start that fails.
  EXPECT_THROW(Standin({.init = tmp / "init.sql"}), std::runtime_error);
}


TEST_F(StandinTest, OutputParametersOfSpExecutesql) {
  SQLHSTMT st;
  SQLAllocHandle(SQL_HANDLE_STMT, db_.dbc(), &st);
  std::u16string stmt = toU16("INSERT INTO sn_record(resCode) VALUES (@code); SET @id = SCOPE_IDENTITY()");
  std::u16string decl = toU16("@code nvarchar(50), @id int OUTPUT");
  std::u16string code = toU16("out");
  // Lengths in bytes, two for each UTF-16 unit. The variables are bound by address, so they and
  // the strings have to live until the statement has run.
  SQLLEN l1 = static_cast<SQLLEN>(stmt.size() * 2), l2 = static_cast<SQLLEN>(decl.size() * 2),
         l3 = static_cast<SQLLEN>(code.size() * 2), l4 = 0;
  // Starts at a value that no identity here takes, so an output that was not written is noticed.
  SQLINTEGER id = -1;
  SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, stmt.size(), 0, stmt.data(), l1, &l1);
  SQLBindParameter(st, 2, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, decl.size(), 0, decl.data(), l2, &l2);
  SQLBindParameter(st, 3, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, code.size(), 0, code.data(), l3, &l3);
  SQLBindParameter(st, 4, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &id, 0, &l4);
  SQLRETURN rc = SQLExecDirect(st, (SQLCHAR*)"{call sp_executesql(?, ?, ?, ?)}", SQL_NTS);
  ASSERT_TRUE(SQL_SUCCEEDED(rc)) << describe(diagnostics(SQL_HANDLE_STMT, st));
  // Output values are guaranteed to be in place only when the results have been read to the end,
  // so the loop drains them before id is looked at.
  while (SQL_SUCCEEDED(SQLMoreResults(st))) {
  }
  EXPECT_EQ(id, 1);
  SQLFreeHandle(SQL_HANDLE_STMT, st);
}

TEST_F(StandinOnlyTest, TheOneLoginMayDoAnythingWithWhatExists) {
  EXPECT_EQ(db_.scalar("SELECT HAS_PERMS_BY_NAME('sn_code', 'OBJECT', 'INSERT')"), "1");
  EXPECT_EQ(db_.scalar("SELECT HAS_PERMS_BY_NAME('dbo.SN_RECORD', 'OBJECT', 'SELECT')"), "1");
  // An object that does not exist gives NULL, not 0.
  EXPECT_EQ(db_.scalar("SELECT HAS_PERMS_BY_NAME('missing', 'OBJECT', 'INSERT')"), std::nullopt);
  EXPECT_EQ(db_.scalar("SELECT HAS_PERMS_BY_NAME(NULL, 'DATABASE', 'CONNECT')"), "1");
}

TEST_F(StandinOnlyTest, StopsCleanlyOnSigterm) {
  db_.exec("INSERT INTO sn_record(resCode) VALUES (N'kept over a restart')");
  // Stops the server with the fixture's connection still open; the exit status has to be 0 all the
  // same.
  EXPECT_EQ(standin_->stop(), 0);
  EXPECT_FALSE(standin_->running());
  std::vector<Result> rs;
  EXPECT_FALSE(db_.run("select 1", {}, rs));  // the server is gone
  standin_->restart();
  // The old connection does not come back with the server, so reading the data needs a new one.
  Odbc again;
  ASSERT_TRUE(again.connect(standin_->odbcConnectionString())) << describe(again.errors);
  EXPECT_EQ(again.scalar("SELECT resCode FROM sn_record"), "kept over a restart");
}

// ---------------------------------------------------------------------------
// Application locks.

// What one call of a lock procedure gave: the value of `SELECT @r` (or the
// RPC's return value) and the errors the server sent along.
struct LockCall {
  // Empty when no value arrived or the value was NULL, as after a cancelled request. That keeps
  // "no answer" apart from the code 0, which means granted.
  std::optional<long long> code;
  std::vector<Diag> errors;
};

// Runs a batch to its end, whatever errors come on the way, and reads the
// first value of the last result that has one. (After an error that comes
// before any result the driver gives no further results: the batches below
// begin with a SELECT of their own.)
LockCall lockBatch(Odbc& db, const std::string& sql, SQLULEN queryTimeout = 0) {
  LockCall out;
  SQLHSTMT st;
  SQLAllocHandle(SQL_HANDLE_STMT, db.dbc(), &st);
  if (queryTimeout) SQLSetStmtAttr(st, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(queryTimeout), 0);
  SQLRETURN rc = SQLExecDirect(st, (SQLCHAR*)sql.c_str(), SQL_NTS);
  // The cap ends the loop even if the driver kept returning an error from SQLMoreResults without
  // moving on.
  for (int guard = 0; guard < 50; ++guard) {
    // SQL_SUCCESS_WITH_INFO is gathered too, so messages that come with a successful result are
    // kept next to real errors.
    if (rc != SQL_SUCCESS && rc != SQL_NO_DATA) {
      auto d = diagnostics(SQL_HANDLE_STMT, st);
      out.errors.insert(out.errors.end(), d.begin(), d.end());
    }
    if (rc == SQL_NO_DATA || rc == SQL_INVALID_HANDLE) break;
    SQLSMALLINT ncols = 0;
    SQLNumResultCols(st, &ncols);
    if (ncols > 0 && SQL_SUCCEEDED(SQLFetch(st))) {
      SQLBIGINT v = 0;
      SQLLEN ind = 0;
      // A later value replaces an earlier one, and NULL leaves it alone. The leading SELECT NULL
      // of the batches therefore does not count, and SELECT @r decides.
      if (SQL_SUCCEEDED(SQLGetData(st, 1, SQL_C_SBIGINT, &v, 0, &ind)) && ind != SQL_NULL_DATA) out.code = v;
    }
    // After a time-out the request has been cancelled and no more results will come, so asking for
    // them is pointless.
    if (rc == SQL_ERROR && ncols == 0 && out.errors.size() && out.errors.back().state == "HYT00") break;
    rc = SQLMoreResults(st);
  }
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  return out;
}

// sp_getapplock as a batch: EXEC @r = …; SELECT @r.
LockCall getLock(Odbc& db, const std::string& resource, const std::string& mode, const std::string& owner,
                 std::optional<int> timeoutMs, SQLULEN queryTimeout = 0) {
  // The arguments are pasted into the text as they are, so they must not contain a quote.
  std::string sql = "DECLARE @r int; EXEC @r = sp_getapplock @Resource = N'" + resource + "', @LockMode = '" + mode +
                    "', @LockOwner = '" + owner + "'";
  // Left out when empty, so that the procedure's own default applies. This limit is in
  // milliseconds and kept by the server; queryTimeout is in seconds and kept by the driver.
  if (timeoutMs) sql += ", @LockTimeout = " + std::to_string(*timeoutMs);
  return lockBatch(db, "SELECT NULL AS r; " + sql + "; SELECT @r AS r", queryTimeout);
}

LockCall releaseLock(Odbc& db, const std::string& resource, const std::string& owner) {
  // Gives 0 after a release and -999 if this owner does not hold the lock. The owner has to be the
  // one used when taking it.
  return lockBatch(db, "SELECT NULL AS r; DECLARE @r int; EXEC @r = sp_releaseapplock @Resource = N'" + resource +
                           "', @LockOwner = '" + owner + "'; SELECT @r AS r");
}

TEST_F(StandinOnlyTest, ApplicationLocksFollowSqlServersReturnCodes) {
  Odbc other;
  ASSERT_TRUE(other.connect(standin_->odbcConnectionString()));
  EXPECT_EQ(getLock(db_, "run", "Exclusive", "Session", 0).code, 0);
  EXPECT_EQ(getLock(db_, "run", "Exclusive", "Session", 0).code, 0);  // counted: two releases needed

  // Another session: refused at once, after its time-out, and for another
  // resource name only when that name is the same byte for byte.
  EXPECT_EQ(getLock(other, "run", "Exclusive", "Session", 0).code, -1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(getLock(other, "run", "Shared", "Session", 300).code, -1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(getLock(other, "RUN", "Exclusive", "Session", 0).code, 0);

  // Undoes one of the two grants. The lock is still held, so the other session is refused once
  // more, and only the second release frees it.
  EXPECT_EQ(releaseLock(db_, "run", "Session").code, 0);
  EXPECT_EQ(getLock(other, "run", "Exclusive", "Session", 0).code, -1);
  EXPECT_EQ(releaseLock(db_, "run", "Session").code, 0);
  EXPECT_EQ(getLock(other, "run", "Exclusive", "Session", 0).code, 0);

  // Shared locks go together; an exclusive one waits for them.
  EXPECT_EQ(getLock(db_, "read", "Shared", "Session", 0).code, 0);
  EXPECT_EQ(getLock(other, "read", "Shared", "Session", 0).code, 0);
  EXPECT_EQ(getLock(other, "upd", "Update", "Session", 0).code, 0);
  // Shared goes together with an Update lock, but two Update locks do not, which the next line
  // checks.
  EXPECT_EQ(getLock(db_, "upd", "Shared", "Session", 0).code, 0);
  EXPECT_EQ(getLock(db_, "upd", "Update", "Session", 0).code, -1);
  // The other session holds the same resource as Shared, which an exclusive lock cannot join.
  EXPECT_EQ(getLock(db_, "read", "Exclusive", "Session", 0).code, -1);

  // Calls that cannot run or that the procedure refuses: -999 with the
  // server's message, and the batch goes on.
  struct Bad {
    std::string sql;
    std::string says;
  } bad[] = {
      {"EXEC @r = sp_getapplock @Resource = N'x', @LockMode = 'Strong', @LockOwner = 'Session'", "@LockMode"},
      {"EXEC @r = sp_getapplock @LockMode = 'Shared', @LockOwner = 'Session'", "@Resource"},
      {"EXEC @r = sp_getapplock @Resource = N'x', @LockMode = 'Shared', @LockOwner = 'Nobody'", "@LockOwner"},
      {"EXEC @r = sp_getapplock @Resource = N'x', @LockMode = 'Shared'", "transaction"},
      {"EXEC @r = sp_getapplock @Resource = N'x', @LockMode = 'Shared', @Owner = 'Session'", "@Owner"},
      {"EXEC @r = sp_releaseapplock @Resource = N'never', @LockOwner = 'Session'", "not currently held"},
      {"EXEC @r = sp_releaseapplock @Resource = N'upd', @LockOwner = 'Transaction'", "not currently held"},
  };
  for (const auto& b : bad) {
    // The value 0 or -999 comes from SELECT @r after the failing call, so reading it also shows
    // that the batch went on.
    LockCall c = lockBatch(db_, "SELECT NULL AS r; DECLARE @r int; " + b.sql + "; SELECT @r AS r");
    EXPECT_EQ(c.code, -999) << b.sql;
    EXPECT_NE(describe(c.errors).find(b.says), std::string::npos) << b.sql << "\n" << describe(c.errors);
  }
  EXPECT_EQ(db_.scalar("select 1"), "1");
}

TEST_F(StandinOnlyTest, ALockGrantedAfterWaitingReturnsOne) {
  Odbc other;
  ASSERT_TRUE(other.connect(standin_->odbcConnectionString()));
  ASSERT_EQ(getLock(db_, "run", "Exclusive", "Session", 0).code, 0);
  // The main thread waits on other while this one uses db_, so no connection is used by two
  // threads at once.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    releaseLock(db_, "run", "Session");
  });
  // The code is 1 and not 0 because the lock was granted after a wait. The limit of ten seconds is
  // far above the 300 ms after which it is released.
  EXPECT_EQ(getLock(other, "run", "Exclusive", "Session", 10000).code, 1);
  releaser.join();
}

TEST_F(StandinOnlyTest, LocksEndWithTheirOwner) {
  Odbc other;
  ASSERT_TRUE(other.connect(standin_->odbcConnectionString()));

  // A transaction's lock ends with its commit or rollback; a session's stays.
  for (bool commit : {true, false}) {
    db_.autocommit(false);
    EXPECT_EQ(getLock(db_, "tx", "Exclusive", "Transaction", 0).code, 0);
    // The second lock, owned by the session, is the control: it has to outlive the same commit or
    // rollback that ends the first.
    EXPECT_EQ(getLock(db_, "session", "Exclusive", "Session", 0).code, 0);
    EXPECT_EQ(getLock(other, "tx", "Exclusive", "Session", 0).code, -1);
    ASSERT_TRUE(db_.endTran(commit));
    db_.autocommit(true);
    EXPECT_EQ(getLock(other, "tx", "Exclusive", "Session", 0).code, 0) << commit;
    // Both locks are given back so that the second turn, with a rollback, starts from the same
    // state.
    EXPECT_EQ(releaseLock(other, "tx", "Session").code, 0);
    EXPECT_EQ(getLock(other, "session", "Exclusive", "Session", 0).code, -1) << commit;
    EXPECT_EQ(releaseLock(db_, "session", "Session").code, 0);
  }

  // A session's locks end when its connection does.
  {
    Odbc gone;
    ASSERT_TRUE(gone.connect(standin_->odbcConnectionString()));
    EXPECT_EQ(getLock(gone, "dropped", "Exclusive", "Session", 0).code, 0);
    EXPECT_EQ(getLock(other, "dropped", "Exclusive", "Session", 0).code, -1);
  }
  LockCall after;
  // Up to 50 tries of 100 ms each. A try that is granted while waiting returns 1, and the loop
  // goes on; the session then holds the lock already, so the next call returns 0.
  for (int k = 0; k < 50 && after.code != 0; ++k) {  // the server notices the close a moment later
    after = getLock(other, "dropped", "Exclusive", "Session", 100);
  }
  EXPECT_EQ(after.code, 0);
}

TEST_F(StandinOnlyTest, LockProceduresAsTheDriverSendsThem) {
  Odbc other;
  ASSERT_TRUE(other.connect(standin_->odbcConnectionString()));

  // Inside sp_executesql, with the values as parameters (the access layer's way).
  std::vector<Result> rs;
  ASSERT_TRUE(execSql(db_,
                      "DECLARE @r int; EXEC @r = sp_getapplock @Resource = @p1, @LockMode = 'Exclusive', "
                      "@LockOwner = 'Session', @LockTimeout = @p2; SELECT @r AS r",
                      {Param::text("snstock.replenish"), Param::integer(100)}, rs))
      << describe(db_.errors);
  ASSERT_FALSE(rs.empty());
  ASSERT_FALSE(rs.back().rows.empty());
  EXPECT_EQ(rs.back().rows[0][0], "0");
  // The lock belongs to the session, so it is still held after the sp_executesql call that took it
  // has ended.
  EXPECT_EQ(getLock(other, "snstock.replenish", "Exclusive", "Session", 0).code, -1);

  // As an RPC of its own, arguments by position, the return code as the
  // procedure's return value.
  auto rpc = [](Odbc& db, const std::string& call, const std::vector<std::string>& texts, SQLINTEGER* timeout) {
    SQLHSTMT st;
    SQLAllocHandle(SQL_HANDLE_STMT, db.dbc(), &st);
    // A value that the procedures do not return, so a return code that never arrived is noticed.
    SQLINTEGER ret = 12345;
    SQLLEN retInd = 0, toInd = 0;
    std::vector<std::u16string> w;
    // Filled completely before anything is bound. Growing the vector later could move the strings
    // and break the addresses that the driver holds.
    for (const auto& t : texts) w.push_back(toU16(t));
    std::vector<SQLLEN> ind(w.size());
    SQLBindParameter(st, 1, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &ret, 0, &retInd);
    // Marker 1 is the return value, so text k is bound to marker k + 2.
    for (size_t k = 0; k < w.size(); ++k) {
      ind[k] = static_cast<SQLLEN>(w[k].size() * 2);
      SQLBindParameter(st, static_cast<SQLUSMALLINT>(k + 2), SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, w[k].size(),
                       0, w[k].data(), ind[k], &ind[k]);
    }
    // The time-out, where given, comes after the texts: with three of them it is marker 5.
    // sp_releaseapplock takes none, so its call passes nullptr.
    if (timeout)
      SQLBindParameter(st, static_cast<SQLUSMALLINT>(w.size() + 2), SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                       timeout, 0, &toInd);
    SQLRETURN rc = SQLExecDirect(st, (SQLCHAR*)call.c_str(), SQL_NTS);
    EXPECT_TRUE(SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) << describe(diagnostics(SQL_HANDLE_STMT, st));
    // The return value, like an output parameter, is dependable only after the results have been
    // read to the end.
    while (SQL_SUCCEEDED(SQLMoreResults(st))) {
    }
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    return ret;
  };
  SQLINTEGER zero = 0;
  EXPECT_EQ(rpc(other, "{? = call sp_getapplock(?, ?, ?, ?)}", {"snstock.replenish", "Exclusive", "Session"}, &zero),
            -1);
  // Releases the lock that was taken by name inside sp_executesql, so both ways of calling work on
  // the same lock.
  EXPECT_EQ(rpc(db_, "{? = call sp_releaseapplock(?, ?)}", {"snstock.replenish", "Session"}, nullptr), 0);
  EXPECT_EQ(rpc(other, "{? = call sp_getapplock(?, ?, ?, ?)}", {"snstock.replenish", "Exclusive", "Session"}, &zero),
            0);
}

TEST_F(StandinOnlyTest, AnAttentionEndsAWaitWithoutTimeOut) {
  Odbc other;
  ASSERT_TRUE(other.connect(standin_->odbcConnectionString()));
  ASSERT_EQ(getLock(db_, "run", "Exclusive", "Session", 0).code, 0);
  // No @LockTimeout: the wait has no limit of its own; the driver's query
  // time-out cancels it.
  auto start = std::chrono::steady_clock::now();
  LockCall waited = getLock(other, "run", "Exclusive", "Session", std::nullopt, 1);
  // The batch was cancelled before SELECT @r, so there is no code at all, not even -1.
  EXPECT_FALSE(waited.code.has_value());
  EXPECT_NE(describe(waited.errors).find("HYT00"), std::string::npos) << describe(waited.errors);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The cancelled request holds nothing, and its connection goes on.
  EXPECT_EQ(other.scalar("select 2"), "2");
  EXPECT_EQ(releaseLock(db_, "run", "Session").code, 0);
  Odbc third;
  ASSERT_TRUE(third.connect(standin_->odbcConnectionString()));
  // Would be refused if the cancelled request had stayed in the queue and received the lock on its
  // release.
  EXPECT_EQ(getLock(third, "run", "Exclusive", "Session", 0).code, 0);
}

}  // namespace
}  // namespace snstock::testing
