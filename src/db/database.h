// The SQL access layer: one process-wide database handle per group, built
// from the `database` section at the first request that succeeds, backed by a
// pool of ODBC connections. Every statement goes through one pipeline: list
// parameters spread, each `?` replaced by @p1, @p2, ... from left to right,
// double quotes removed, then sent as a plain batch (no parameters) or as an
// sp_executesql call (integers as bigint, text as nvarchar).
//
// CONTRACT (other modules rely on these declarations; the implementation may
// add to them):
//   - database() returns the handle of group `default` or throws SetupError.
//   - Database::getAll / getOne / transaction / session; Tx::getOne / insert /
//     insertRows; Session::getOne.
//   - Statement errors carry: the client's text, ", ", the statement with its
//     values written in, and a line feed.
//
// Thread-safety: Database is safe to use from several threads; a Tx belongs
// to the body it is handed to.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace snstock::config {
class Value;
}
namespace snstock::log {
class Logger;
}

namespace snstock::db {

using Bytes = std::vector<unsigned char>;

// A statement parameter. A list is spread into its elements.
struct Param {
  using List = std::vector<Param>;
  std::variant<std::nullptr_t, int64_t, double, bool, std::string, Bytes, List> v;

  Param() : v(nullptr) {}
  Param(std::nullptr_t) : v(nullptr) {}
  Param(int32_t i) : v(int64_t{i}) {}
  Param(int64_t i) : v(i) {}
  Param(double d) : v(d) {}
  Param(bool b) : v(b) {}
  Param(std::string s) : v(std::move(s)) {}
  Param(std::string_view s) : v(std::string(s)) {}
  Param(const char* s) : v(std::string(s)) {}
  Param(Bytes b) : v(std::move(b)) {}
  Param(List l) : v(std::move(l)) {}
};
using Params = std::vector<Param>;

// One column value of a result row, converted by the column's server type.
class ColumnValue {
 public:
  using Storage = std::variant<std::monostate, int64_t, double, bool, std::string, Bytes>;
  ColumnValue() = default;
  explicit ColumnValue(Storage s) : v_(std::move(s)) {}

  bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
  // NULL 0; bool 1/0; integer narrowed (saturating); float truncated; text
  // read loosely ("010" 8, "0x10" 16, "12.9" 12, "abc" 0).
  int32_t readInt() const;
  // NULL ""; text unchanged; numbers in decimal; bytes as the text they spell.
  std::string readText() const;
  // NULL none; text as its UTF-8 bytes.
  Bytes readBytes() const;
  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

// One result row: column name (exactly as the server names it) to value.
// An absent column reads as NULL.
class Record {
 public:
  const ColumnValue& operator[](std::string_view column) const;
  void set(std::string column, ColumnValue value);
  bool has(std::string_view column) const;
  const std::map<std::string, ColumnValue, std::less<>>& columns() const { return cols_; }

 private:
  std::map<std::string, ColumnValue, std::less<>> cols_;
};

struct Rows {
  std::vector<Record> rows;  // the records read (also those before an error)
  Error error;
};

struct Row {
  std::optional<Record> row;  // no row is not an error
  Error error;
  // Any column of "no row" reads as NULL.
  const ColumnValue& operator[](std::string_view column) const;
};

// Column name to value, for insert from a column map.
using ColumnMap = std::map<std::string, Param, std::less<>>;

// Rows per statement of an insert of many rows (Tx::insertRows). SQL Server
// takes up to 1,000 rows in one VALUES list, but the server's work per row
// grows with the statement's size: measured against a real engine, 1,000-row
// statements stored a batch 1.8 times slower than 200-row ones, and 100 to
// 250 rows were within a few per cent of each other.
inline constexpr size_t kRowsPerStatement = 200;

// Rows for an insert of many rows: the columns each row sets, and each row's
// values in that order.
struct RowSet {
  std::vector<std::string> columns;
  std::vector<Params> rows;
};

class Tx {
 public:
  virtual ~Tx() = default;
  virtual Rows getAll(std::string_view statement, const Params& params = {}) = 0;
  virtual Row getOne(std::string_view statement, const Params& params = {}) = 0;
  // Rows changed, or an error.
  virtual std::pair<int64_t, Error> insert(std::string_view table, const ColumnMap& columns) = 0;
  // Inserts every row of `rows`, each with the `shared` columns too, in the
  // order given. Names match the table's columns as insert() matches them.
  // The access layer sends multi-row parameterised inserts: at most
  // kRowsPerStatement rows per statement (SQL Server takes 1,000), each
  // request within the server's 2,100 parameters,
  // the shared values bound once per statement. A failing statement's error
  // names it, shortened when long, with the number of rows it held; the
  // statements before it are left to the transaction, which rolls back.
  // This default sends one insert() per row.
  virtual std::pair<int64_t, Error> insertRows(std::string_view table, const ColumnMap& shared,
                                               const RowSet& rows);
  virtual int64_t id() const = 0;  // the transaction id shown in the trace
};

// A connection of the caller's own, for what the server ties to one session
// (an application lock): opened by Database::session() outside the pool (it
// neither waits for nor takes a pooled connection) and closed when this
// object is dropped, so nothing of the session outlives it. Used by one
// thread at a time.
class Session {
 public:
  virtual ~Session() = default;
  virtual Row getOne(std::string_view statement, const Params& params = {}) = 0;
};

class Database {
 public:
  virtual ~Database() = default;
  virtual Rows getAll(std::string_view statement, const Params& params = {}) = 0;
  virtual Row getOne(std::string_view statement, const Params& params = {}) = 0;
  // Begins a transaction, runs `body`, commits when it returns no error and
  // rolls back otherwise; an exception escaping the body becomes an error
  // with its message. Returns the body's error (also when the rollback after
  // it fails, which is then traced), or that of begin or commit. Begin,
  // commit and rollback are bounded by the statement time limit; after a
  // broken or timed-out link no rollback is sent: the connection is closed,
  // and the server rolls back as the session ends.
  virtual Error transaction(const std::function<Error(Tx&)>& body) = 0;
  // A connection of the caller's own (connected and logged in), or nullptr
  // with `error` set.
  virtual std::unique_ptr<Session> session(Error& error) = 0;
  // The longest one statement (or begin, commit, rollback) can take: the
  // wait for a pooled connection and the statement, each queryTimeout, and
  // a login, loginTimeout. Here the defaults of those settings.
  virtual std::chrono::seconds statementLimit() const {
    return std::chrono::seconds(30) + 2 * std::chrono::seconds(300);
  }
};

// The database handle cannot be built from the configuration.
class SetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An error text of this layer without the statement it goes on with (", "
// and the statement, in any letter case, and the line after): the client's
// words and the fix, for a line outside the log (a status, --check).
std::string withoutStatement(std::string_view text);

// The handle of `group` (built at the first request that succeeds). When
// the configuration cannot be had, the SetupError carries the reader's own
// reason (config::Reader::loadError()).
Database& database(std::string_view group = "default");
// Drops every built handle (tests only).
void resetForTesting();

// Builds a handle for `group` from a `database` section directly, without the
// process-wide configuration (what database() does at its first request).
// The statement trace goes to `trace` when given, otherwise to a logger
// built from the section's `logger` table or the section itself. Throws
// SetupError when the section holds no such group, the node's type is not
// mssql, its password file or credential cannot be read (resolvePassword),
// or the trace settings cannot be applied. Connects nothing.
std::unique_ptr<Database> open(const config::Value& section, std::string_view group = "default",
                               std::shared_ptr<log::Logger> trace = nullptr);

}  // namespace snstock::db
