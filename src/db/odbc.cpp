#include "db/odbc.h"

#include <fmt/format.h>

#include <cstring>
#include <type_traits>

#include "log/logger.h"
#include "platform/clock.h"
#include "platform/odbc_api.h"

namespace snstock::db::odbc {

// odbc.h keeps the handles as void* so that no system header reaches its
// users; that is what SQLHANDLE is on both driver managers.
static_assert(std::is_same_v<SQLHANDLE, void*> && std::is_same_v<SQLHENV, void*> &&
              std::is_same_v<SQLHDBC, void*> && std::is_same_v<SQLSMALLINT, short> &&
              std::is_same_v<SQLRETURN, short>);

namespace {

bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

SQLWCHAR* w(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

// A statement handle, freed (and its cursor closed) on every path.
class Statement {
 public:
  explicit Statement(SQLHDBC dbc) {
    if (!ok(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h_))) h_ = SQL_NULL_HSTMT;
  }
  ~Statement() {
    if (h_ != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, h_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  SQLHSTMT get() const { return h_; }

 private:
  SQLHSTMT h_ = SQL_NULL_HSTMT;
};

// One bound parameter's buffer; kept at a fixed address until execution ends.
struct Bound {
  std::u16string wide;
  int64_t integer = 0;
  double number = 0;
  unsigned char bit = 0;
  Bytes bytes;
  SQLLEN indicator = 0;
};

std::string dateText(const SQL_DATE_STRUCT& d) {
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

std::string timestampText(const SQL_TIMESTAMP_STRUCT& t) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
}

// Beyond 4,000 characters the driver cuts a text bound as nvarchar: a long
// text (a multi-row statement, its declaration) goes as nvarchar(max).
SQLRETURN bindWide(SQLHSTMT s, SQLUSMALLINT n, Bound& b) {
  b.indicator = static_cast<SQLLEN>(b.wide.size() * sizeof(SQLWCHAR));
  return SQLBindParameter(s, n, SQL_PARAM_INPUT, SQL_C_WCHAR, b.wide.size() > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR,
                          std::max<SQLULEN>(1, b.wide.size()), 0, w(b.wide), b.indicator, &b.indicator);
}

// Binds `value` as parameter `n` from the buffer `b`.
SQLRETURN bindParam(SQLHSTMT s, SQLUSMALLINT n, const Param& value, Bound& b) {
  const auto& v = value.v;
  if (const auto* iv = std::get_if<int64_t>(&v)) {
    b.integer = *iv;
    return SQLBindParameter(s, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &b.integer,
                            0, &b.indicator);
  }
  if (const auto* dv = std::get_if<double>(&v)) {
    b.number = *dv;
    return SQLBindParameter(s, n, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0, &b.number,
                            0, &b.indicator);
  }
  if (const auto* bv = std::get_if<bool>(&v)) {
    b.bit = *bv ? 1 : 0;
    return SQLBindParameter(s, n, SQL_PARAM_INPUT, SQL_C_BIT, SQL_BIT, 1, 0, &b.bit, 0,
                            &b.indicator);
  }
  if (const auto* sv = std::get_if<std::string>(&v)) {
    b.wide = toUtf16(*sv);
    return bindWide(s, n, b);
  }
  if (const auto* yv = std::get_if<Bytes>(&v)) {
    b.bytes = *yv;
    if (b.bytes.empty()) b.bytes.push_back(0);  // a valid address; length says 0
    b.indicator = static_cast<SQLLEN>(yv->size());
    return SQLBindParameter(s, n, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_VARBINARY,
                            std::max<SQLULEN>(1, yv->size()), 0, b.bytes.data(), b.indicator,
                            &b.indicator);
  }
  // Null.
  b.wide.assign(1, u' ');
  b.indicator = SQL_NULL_DATA;
  return SQLBindParameter(s, n, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 1, 0, w(b.wide), 0, &b.indicator);
}

// Sends `p`: a plain batch without parameters; with them, as
// sp_executesql(statement, declaration, values...), the statement and its
// declaration as nvarchar, integers as bigint, text as nvarchar. `bound`
// holds the buffers until the statement ends. nullptr when sent, else what
// failed.
const char* send(SQLHSTMT s, const Prepared& p, std::vector<Bound>& bound) {
  std::u16string text = toUtf16(p.text);
  SQLRETURN rc;
  if (p.params.empty()) {
    rc = SQLExecDirectW(s, w(text), static_cast<SQLINTEGER>(text.size()));
  } else {
    bound.resize(p.params.size() + 2);
    bound[0].wide = std::move(text);
    bound[1].wide = toUtf16(declaration(p.params));
    std::string call = "{call sp_executesql(?, ?";
    for (size_t i = 0; i < p.params.size(); ++i) call += ", ?";
    call += ")}";
    // The last parameter first: the driver grows its parameter records to
    // the highest number bound, one record at a time, so binding upwards
    // copies them over and over (quadratic in a multi-row insert's thousands).
    for (size_t i = p.params.size(); i-- > 0;)
      if (!ok(bindParam(s, static_cast<SQLUSMALLINT>(i + 3), p.params[i], bound[i + 2])))
        return "binding a parameter failed";
    if (!ok(bindWide(s, 2, bound[1])) || !ok(bindWide(s, 1, bound[0]))) return "binding the statement failed";
    std::u16string call16 = toUtf16(call);
    rc = SQLExecDirectW(s, w(call16), static_cast<SQLINTEGER>(call16.size()));
  }
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO && rc != SQL_NO_DATA) return "the statement failed";
  return nullptr;
}

struct Column {
  std::string name;
  SQLSMALLINT type = 0;
};

// The names and SQL types of the current result's `count` columns.
bool describe(SQLHSTMT s, SQLSMALLINT count, std::vector<Column>& columns) {
  columns.assign(static_cast<size_t>(count), {});
  for (SQLSMALLINT i = 1; i <= count; ++i) {
    std::u16string name(256, u'\0');
    SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    if (!ok(SQLDescribeColW(s, static_cast<SQLUSMALLINT>(i), w(name), static_cast<SQLSMALLINT>(name.size()),
                            &nameLen, &type, &size, &digits, &nullable)))
      return false;
    name.resize(std::min<size_t>(static_cast<size_t>(nameLen), name.size() - 1));
    columns[static_cast<size_t>(i - 1)] = {toUtf8(name), type};
  }
  return true;
}

// Reads column `n` of the current row by its SQL type; false on a driver
// error.
bool readColumn(SQLHSTMT s, SQLUSMALLINT n, SQLSMALLINT type, ColumnValue& out) {
  SQLLEN ind = 0;
  switch (type) {
    case SQL_INTEGER:
    case SQL_SMALLINT:
    case SQL_TINYINT:
    case SQL_BIGINT: {
      int64_t v = 0;
      if (!ok(SQLGetData(s, n, SQL_C_SBIGINT, &v, 0, &ind))) return false;
      out = ind == SQL_NULL_DATA ? ColumnValue() : ColumnValue(ColumnValue::Storage(v));
      return true;
    }
    case SQL_NUMERIC:
    case SQL_DECIMAL:
    case SQL_FLOAT:
    case SQL_REAL:
    case SQL_DOUBLE: {
      double v = 0;
      if (!ok(SQLGetData(s, n, SQL_C_DOUBLE, &v, 0, &ind))) return false;
      out = ind == SQL_NULL_DATA ? ColumnValue() : ColumnValue(ColumnValue::Storage(v));
      return true;
    }
    case SQL_BIT: {
      unsigned char v = 0;
      if (!ok(SQLGetData(s, n, SQL_C_BIT, &v, 0, &ind))) return false;
      out = ind == SQL_NULL_DATA ? ColumnValue() : ColumnValue(ColumnValue::Storage(v != 0));
      return true;
    }
    case SQL_TYPE_DATE:
    case SQL_DATE: {
      SQL_DATE_STRUCT v{};
      if (!ok(SQLGetData(s, n, SQL_C_TYPE_DATE, &v, sizeof v, &ind))) return false;
      out = ind == SQL_NULL_DATA ? ColumnValue() : ColumnValue(ColumnValue::Storage(dateText(v)));
      return true;
    }
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP:
    case -155: {  // datetimeoffset
      SQL_TIMESTAMP_STRUCT v{};
      if (!ok(SQLGetData(s, n, SQL_C_TYPE_TIMESTAMP, &v, sizeof v, &ind))) return false;
      out = ind == SQL_NULL_DATA ? ColumnValue()
                                 : ColumnValue(ColumnValue::Storage(timestampText(v)));
      return true;
    }
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY: {
      Bytes all;
      unsigned char buf[8192];
      for (;;) {
        SQLRETURN g = SQLGetData(s, n, SQL_C_BINARY, buf, sizeof buf, &ind);
        if (g == SQL_NO_DATA) break;
        if (!ok(g)) return false;
        if (ind == SQL_NULL_DATA) {
          out = ColumnValue();
          return true;
        }
        size_t got = (ind == SQL_NO_TOTAL || ind > static_cast<SQLLEN>(sizeof buf))
                         ? sizeof buf
                         : static_cast<size_t>(ind);
        all.insert(all.end(), buf, buf + got);
        if (g == SQL_SUCCESS) break;
      }
      out = ColumnValue(ColumnValue::Storage(std::move(all)));
      return true;
    }
    default: {
      // Character types (and anything else) as wide text, so that every
      // script survives the trip.
      std::u16string all;
      SQLWCHAR buf[4096];
      const size_t cap = sizeof buf / sizeof buf[0] - 1;
      for (;;) {
        SQLRETURN g = SQLGetData(s, n, SQL_C_WCHAR, buf, sizeof buf, &ind);
        if (g == SQL_NO_DATA) break;
        if (!ok(g)) return false;
        if (ind == SQL_NULL_DATA) {
          out = ColumnValue();
          return true;
        }
        size_t got = (ind == SQL_NO_TOTAL || ind / static_cast<SQLLEN>(sizeof(SQLWCHAR)) >
                                                 static_cast<SQLLEN>(cap))
                         ? cap
                         : static_cast<size_t>(ind) / sizeof(SQLWCHAR);
        all.append(reinterpret_cast<const char16_t*>(buf), got);
        if (g == SQL_SUCCESS) break;
      }
      out = ColumnValue(ColumnValue::Storage(toUtf8(all)));
      return true;
    }
  }
}

}  // namespace

std::vector<std::string> installedDrivers(Error& error) {
  std::vector<std::string> names;
  std::shared_ptr<Env> env = Env::create(error);
  if (!env) return names;
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  // Bounded: a broken driver list must not keep the service here.
  for (int i = 0; i < 256; ++i) {
    std::u16string name(256, u'\0');
    std::u16string attributes(1024, u'\0');
    SQLSMALLINT nameLen = 0, attributesLen = 0;
    SQLRETURN rc = SQLDriversW(env->handle(), direction, w(name), static_cast<SQLSMALLINT>(name.size()),
                               &nameLen, w(attributes), static_cast<SQLSMALLINT>(attributes.size()),
                               &attributesLen);
    if (rc == SQL_NO_DATA) break;
    if (!ok(rc)) {
      error = Error::of("the ODBC driver manager could not list its drivers");
      break;
    }
    direction = SQL_FETCH_NEXT;
    name.resize(std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(nameLen, 0)), name.size() - 1));
    names.push_back(toUtf8(name));
  }
  return names;
}

std::shared_ptr<Env> Env::create(Error& error) {
  std::shared_ptr<Env> env(new Env());
  if (!ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env->h_))) {
    env->h_ = SQL_NULL_HENV;
    error = Error::of("the ODBC driver manager could not allocate an environment");
    return nullptr;
  }
  if (!ok(SQLSetEnvAttr(env->h_, SQL_ATTR_ODBC_VERSION,
                        reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(SQL_OV_ODBC3)), 0))) {
    error = Error::of("the ODBC driver manager does not offer ODBC 3");
    return nullptr;
  }
  return env;
}

Env::~Env() {
  if (h_ != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, h_);
}

Error Connection::diagnose(short type, void* h, const char* fallback) {
  std::string text;
  ErrorKind kind = ErrorKind::Passing;
  for (SQLSMALLINT i = 1;; ++i) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    std::u16string msg(1024, u'\0');
    SQLSMALLINT len = 0;
    SQLRETURN rc = SQLGetDiagRecW(type, h, i, state, &native, w(msg),
                                  static_cast<SQLSMALLINT>(msg.size()), &len);
    if (!ok(rc)) break;
    if (len >= static_cast<SQLSMALLINT>(msg.size())) {
      msg.assign(static_cast<size_t>(len) + 1, u'\0');
      SQLGetDiagRecW(type, h, i, state, &native, w(msg), static_cast<SQLSMALLINT>(msg.size()),
                     &len);
    }
    msg.resize(std::min<size_t>(static_cast<size_t>(len), msg.size()));
    std::u16string st(reinterpret_cast<const char16_t*>(state), 5);
    std::string sqlstate = toUtf8(st);
    // Class 08 is a lost or refused link; HYT00/HYT01 a time limit reached,
    // after which the driver's state of the exchange is not to be trusted.
    if (sqlstate.rfind("08", 0) == 0 || sqlstate == "HYT00" || sqlstate == "HYT01")
      broken_ = true;
    // The driver manager speaks only about the string and the driver it
    // names, never about the server.
    std::string m = toUtf8(msg);
    if (sqlstate.rfind("IM", 0) == 0 || m.find("Driver Manager]") != std::string::npos)
      stringRefused_ = true;
    // Class 23 is a violated constraint (a duplicate key, a NULL where none
    // is allowed): the same rows are refused every time.
    if (sqlstate.rfind("23", 0) == 0) kind = ErrorKind::Permanent;
    // 28000 (SQL Server's error 18456): the server refused the login.
    if (sqlstate == "28000" || native == 18456) kind = ErrorKind::LoginRefused;
    if (!text.empty()) text += "; ";
    text += m;
  }
  if (text.empty()) text = fallback;
  return Error::of(text, kind);
}

Error Connection::checkLimit(short rc, short type, void* h, const char* which, std::chrono::seconds limit) {
  if (rc == SQL_SUCCESS) return {};
  const Error said = diagnose(type, h, "no diagnostics");
  const std::string text = fmt::format("the ODBC driver {} the {} time limit of {} s: {}",
                                       ok(rc) ? "changed" : "refused", which, limit.count(), said.text());
  if (!ok(rc)) return Error::of(text);
  try {
    log::defaultLogger().write(log::Level::Warning, text);
  } catch (...) {
    // A logger that cannot be set up is reported by the run itself.
  }
  return {};
}

std::unique_ptr<Connection> Connection::open(std::shared_ptr<Env> env, const std::string& connStr,
                                             std::chrono::seconds loginTimeout,
                                             std::chrono::seconds queryTimeout, Error& error,
                                             bool& stringRefused) {
  std::unique_ptr<Connection> c(new Connection());
  c->env_ = std::move(env);
  c->queryTimeout_ = queryTimeout;
  if (!ok(SQLAllocHandle(SQL_HANDLE_DBC, c->env_->handle(), &c->h_))) {
    c->h_ = SQL_NULL_HDBC;
    error = Error::of("the ODBC driver manager could not allocate a connection");
    return nullptr;
  }
  auto secs = [](std::chrono::seconds s) {
    return reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(s.count()));
  };
  // A login without its limit could wait for ever: a refusal is the
  // connection's error, a value the driver changed is said as a warning.
  if (Error e = c->checkLimit(SQLSetConnectAttr(c->h_, SQL_ATTR_LOGIN_TIMEOUT, secs(loginTimeout), 0),
                              SQL_HANDLE_DBC, c->h_, "login", loginTimeout)) {
    error = e;
    return nullptr;
  }
  std::u16string in = toUtf16(connStr);
  SQLRETURN rc = SQLDriverConnectW(c->h_, nullptr, w(in), static_cast<SQLSMALLINT>(in.size()),
                                   nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  // The string held the password: wipe our copy.
  std::fill(in.begin(), in.end(), u'\0');
  if (!ok(rc)) {
    error = c->diagnose(SQL_HANDLE_DBC, c->h_, "the driver refused the connection");
    // A link that could not be made at all (class 08 while connecting, or
    // the login's time limit) rather than a login the server answered.
    if (error.kind() == ErrorKind::Passing && c->broken_ && !c->stringRefused_)
      error = Error::of(error.text(), ErrorKind::Unreachable);
    stringRefused = c->stringRefused_;
    return nullptr;
  }
  c->connected_ = true;
  c->opened_ = platform::clock().monotonic();
  return c;
}

Connection::~Connection() {
  if (h_ == SQL_NULL_HDBC) return;
  if (connected_) SQLDisconnect(h_);
  SQLFreeHandle(SQL_HANDLE_DBC, h_);
}

bool Connection::broken() {
  if (broken_) return true;
  SQLUINTEGER dead = SQL_CD_FALSE;
  if (ok(SQLGetConnectAttr(h_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) && dead == SQL_CD_TRUE)
    broken_ = true;
  return broken_;
}

Result Connection::execute(const Prepared& p) {
  Result r;
  Statement st(h_);
  if (st.get() == SQL_NULL_HSTMT) {
    r.error = diagnose(SQL_HANDLE_DBC, h_, "the driver could not allocate a statement");
    return r;
  }
  SQLHSTMT s = st.get();
  auto fail = [&](const char* fallback) {
    r.error = diagnose(SQL_HANDLE_STMT, s, fallback);
    // The driver's "Unknown error" on the statement may have its cause on
    // the connection (a write or read that failed): both are told.
    if (r.error.text().find("Unknown error") != std::string::npos) {
      const Error more = diagnose(SQL_HANDLE_DBC, h_, "");
      if (!more.text().empty() && more.text() != r.error.text())
        r.error = r.error.withText(r.error.text() + "; " + more.text());
    }
    return r;
  };
  // A statement without its limit could wait for ever: it is not sent.
  if ((r.error = checkLimit(SQLSetStmtAttr(s, SQL_ATTR_QUERY_TIMEOUT,
                                           reinterpret_cast<SQLPOINTER>(
                                               static_cast<uintptr_t>(queryTimeout_.count())),
                                           0),
                            SQL_HANDLE_STMT, s, "query", queryTimeout_)))
    return r;
  std::vector<Bound> bound;
  if (const char* failed = send(s, p, bound)) return fail(failed);

  // Counts come first (an INSERT before its SELECT): walk on until a result
  // has columns or none is left.
  SQLSMALLINT cols = 0;
  for (;;) {
    cols = 0;
    if (!ok(SQLNumResultCols(s, &cols))) return fail("reading the result failed");
    if (cols > 0) break;
    SQLLEN count = 0;
    if (ok(SQLRowCount(s, &count)) && count > 0) r.rowCount += count;
    const SQLRETURN rc = SQLMoreResults(s);
    if (rc == SQL_NO_DATA) return r;
    if (!ok(rc)) return fail("reading the result failed");
  }
  std::vector<Column> columns;
  if (!describe(s, cols, columns)) return fail("describing the result failed");
  for (;;) {
    const SQLRETURN rc = SQLFetch(s);
    if (rc == SQL_NO_DATA) break;
    if (!ok(rc)) return fail("reading a row failed");
    Record rec;
    for (size_t i = 0; i < columns.size(); ++i) {
      ColumnValue v;
      if (!readColumn(s, static_cast<SQLUSMALLINT>(i + 1), columns[i].type, v)) return fail("reading a row failed");
      rec.set(columns[i].name, std::move(v));
    }
    r.rows.push_back(std::move(rec));
  }
  // Read the rest of the answer (the procedure's end) so the statement
  // closes without cancelling anything on the server.
  for (;;) {
    const SQLRETURN rc = SQLMoreResults(s);
    if (rc == SQL_NO_DATA) break;
    if (!ok(rc)) return fail("reading the result failed");
  }
  return r;
}

}  // namespace snstock::db::odbc
