#include "db/database.h"

#include <fmt/format.h>

#include <atomic>
#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

#include "common/convert.h"
#include "config/reader.h"
#include "config/secret.h"
#include "config/value.h"
#include "db/inserts.h"
#include "db/odbc.h"
#include "db/pipeline.h"
#include "db/pool.h"
#include "db/settings.h"
#include "log/logger.h"
#include "platform/freetds_config.h"
#include "platform/clock.h"
#include "platform/file_access.h"
#include "platform/sql_server_drivers.h"

namespace snstock::db {

namespace {

// A connection that could not be made: the server tried, the driver's
// words, and what to look at.
std::string unreachableText(const Node& node, const std::string& said) {
  // No part of a link reaches an error text: it may hold the password.
  const std::string server =
      !node.link.empty() ? std::string("the server named in [database] link")
      : node.port.empty() ? fmt::format("{} (no port set: the driver's default)", node.host)
                          : fmt::format("{}:{}", node.host, node.port);
  return fmt::format(
      "cannot reach the database server at {}: {}; check [database] host and port, that the server is running "
      "with its TCP/IP protocol enabled on that port, and that no firewall blocks it",
      server, said);
}

// Transaction ids count across every handle of the process.
std::atomic<int64_t> gTransactionIds{0};

// The catalogue query behind insert from a column map: the columns of the
// table in the login's own schema (a table of the same name in another schema
// is another table), in column order. The name is matched without regard to
// case on both sides, so that a database whose collation compares the
// catalogue with regard to case finds it too.
constexpr std::string_view kColumnsQuery =
    "SELECT TABLE_NAME, COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS "
    "WHERE TABLE_SCHEMA = SCHEMA_NAME() AND UPPER(TABLE_NAME) = UPPER(?) "
    "ORDER BY TABLE_NAME, ORDINAL_POSITION";

// The driver for a node that names none: the system's only one, or the
// first of its preferred ones that the driver manager lists.
std::string installedDriver(Error& error) {
  const std::span<const std::string_view> preferred = platform::sqlServerDrivers();
  if (preferred.size() == 1) return std::string(preferred.front());
  Error listing;
  std::optional<std::string> d = pickDriver(preferred, odbc::installedDrivers(listing));
  if (d) return *d;
  error = noDriverError(preferred);
  if (listing) error = error.withText(error.text() + " (" + listing.text() + ")");
  return {};
}

class Handle;

class Transaction final : public Tx {
 public:
  Transaction(Handle& h, odbc::Connection& c, int64_t id) : h_(h), c_(c), id_(id) {}
  Rows getAll(std::string_view statement, const Params& params) override;
  Row getOne(std::string_view statement, const Params& params) override;
  std::pair<int64_t, Error> insert(std::string_view table, const ColumnMap& columns) override;
  std::pair<int64_t, Error> insertRows(std::string_view table, const ColumnMap& shared,
                                       const RowSet& rows) override;
  int64_t id() const override { return id_; }

 private:
  Handle& h_;
  odbc::Connection& c_;
  int64_t id_;
};

class Handle final : public Database {
 public:
  Handle(std::string group, Node node, std::shared_ptr<log::Logger> trace)
      : group_(std::move(group)), node_(std::move(node)), trace_(std::move(trace)) {
    // Chosen once, as the handle is built: the driver list is the machine's
    // and does not change under a running service.
    if (!namesDriver(node_)) {
      Error e;
      node_.driver = installedDriver(e);
      if (e) {
        conn_.error = e;
        return;
      }
    }
    conn_ = connectionString(node_);
    if (!conn_.error && !conn_.freeTdsSectionName.empty())
      if (Error e = platform::addFreeTdsSection(conn_.freeTdsSectionName, conn_.freeTdsSection)) {
        conn_.error = e;
        conn_.text.clear();
      }
    if (!conn_.error) pool_ = std::make_unique<Pool>(conn_.text, node_);
  }

  Rows getAll(std::string_view statement, const Params& params) override {
    Prepared p = prepare(statement, params);
    if (conn_.error) return {{}, fail(p, conn_.error, {}, 0, false)};
    const auto start = platform::clock().monotonic();
    Error err;
    bool stringRefused = false;
    std::unique_ptr<odbc::Connection> c = pool_->acquire(err, &stringRefused);
    if (!c) return {{}, fail(p, withLoginFix(err), start, 0, !stringRefused)};
    // Back to the pool on every path, unless the link broke.
    struct Lease {
      Pool& pool;
      std::unique_ptr<odbc::Connection>& c;
      ~Lease() {
        const bool healthy = !c->broken();
        pool.release(std::move(c), healthy);
      }
    } lease{*pool_, c};
    Rows rows = run(*c, p, start, 0).first;
    if (rows.error && rows.error.kind() == ErrorKind::Passing && c->broken())
      rows.error = afterBrokenLink(rows.error, p.traced);
    return rows;
  }

  Row getOne(std::string_view statement, const Params& params) override {
    return first(getAll(statement, params));
  }

  std::chrono::seconds statementLimit() const override {
    return node_.loginTimeout + 2 * node_.queryTimeout;
  }

  Error transaction(const std::function<Error(Tx&)>& body) override {
    try {
      return transact(body);
    } catch (const std::exception& e) {
      return Error::of(e.what());
    } catch (...) {
      return Error::of("the transaction failed for an unknown reason");
    }
  }

  std::unique_ptr<Session> session(Error& error) override;

  static Row first(Rows rows) {
    Row r;
    if (!rows.rows.empty()) r.row = std::move(rows.rows.front());
    r.error = std::move(rows.error);
    return r;
  }

  // Runs a prepared statement on `c`; the statement's error carries the
  // statement with its values.
  std::pair<Rows, int64_t> run(odbc::Connection& c, const Prepared& p,
                               std::chrono::steady_clock::time_point start, int64_t txid) {
    odbc::Result r = c.execute(p);
    Rows out{std::move(r.rows), {}};
    if (r.error) {
      out.error = fail(p, r.error, start, txid, true);
    } else {
      trace(log::Level::Debug, start, txid, p.traced, {});
    }
    return {std::move(out), r.rowCount};
  }

  std::pair<Rows, int64_t> runOn(odbc::Connection& c, std::string_view statement,
                                 const Params& params, int64_t txid) {
    Prepared p = prepare(statement, params);
    return run(c, p, platform::clock().monotonic(), txid);
  }

  // The columns of `table`, looked up once and kept for the process. A lookup
  // that failed or found nothing is not kept: the next insert looks again
  // (the table may be created meanwhile). nullopt with `err` set when the
  // lookup failed or could not tell which table is meant.
  std::optional<TableColumns> columns(odbc::Connection& c, std::string_view table, int64_t txid,
                                      Error& err) {
    {
      std::lock_guard lock(columnsMu_);
      if (auto it = columns_.find(table); it != columns_.end()) return it->second;
    }
    Rows rows = runOn(c, kColumnsQuery, {Param(std::string(table))}, txid).first;
    if (rows.error) {
      err = rows.error;
      return std::nullopt;
    }
    // Several tables whose names differ only in case (possible under a
    // case-sensitive collation): the one spelt exactly as asked, else none.
    std::map<std::string, std::vector<std::string>> byTable;
    for (const auto& rec : rows.rows)
      byTable[rec["TABLE_NAME"].readText()].push_back(rec["COLUMN_NAME"].readText());
    TableColumns found{std::string(table), {}};
    if (auto exact = byTable.find(found.table); exact != byTable.end()) {
      found.columns = exact->second;
    } else if (byTable.size() == 1) {
      found.table = byTable.begin()->first;
      found.columns = byTable.begin()->second;
    } else if (byTable.size() > 1) {
      std::string names;
      for (const auto& [name, cols] : byTable) names += (names.empty() ? "" : ", ") + name;
      err = Error::of(fmt::format(
          "the table name {} matches several tables that differ only in letter case ({}); "
          "name one of them as the catalogue spells it",
          table, names));
      return std::nullopt;
    }
    if (found.columns.empty()) return found;
    std::lock_guard lock(columnsMu_);
    columns_.emplace(std::string(table), found);
    return found;
  }

  void trace(log::Level level, std::chrono::steady_clock::time_point start, int64_t txid,
             std::string_view text, const Error& err) {
    if (!node_.debug || !trace_) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(platform::clock().monotonic() -
                                                                    start)
                  .count();
    std::string msg = fmt::format("[{:>3} ms] [{}] ", ms, group_);
    if (txid) msg += fmt::format("[{}] ", txid);
    msg += text;
    if (err) msg += "\nError: " + scrub(err.text());
    trace_->write(level, msg);
  }

 private:
  friend class Transaction;

  // A statement's error: the client's text, ", ", the statement with its
  // values, a line feed; a connection string the client cannot take gives
  // its text alone.
  Error fail(const Prepared& p, const Error& clientError,
             std::chrono::steady_clock::time_point start, int64_t txid, bool withStatement) {
    std::string text = scrub(clientError.text());
    if (withStatement) text += ", " + p.traced + "\n";
    Error e = clientError.withText(text);
    if (start.time_since_epoch().count() == 0) start = platform::clock().monotonic();
    trace(log::Level::Error, start, txid, p.traced, e);
    return e;
  }

  // A connection that could not be had, with what the operator can do about
  // it: for a refused login, where its password came from; for integrated
  // login through a driver other than Microsoft's, that driver.
  Error withLoginFix(const Error& error) const {
    std::string fix;
    const bool integrated = node_.user.empty() && node_.link.empty();
    if (integrated && !vendorDriver(node_.driver)) {
      fix = fmt::format(
          "no user is set, so the login is integrated, which only Microsoft's \"ODBC Driver 18 for SQL "
          "Server\" or \"ODBC Driver 17 for SQL Server\" can do; the driver used is \"{}\" (`driver`, or the "
          "automatic choice): install Microsoft's driver, or set user and passFile",
          node_.driver);
    } else if (error.kind() == ErrorKind::LoginRefused) {
      if (integrated)
        fix = fmt::format("the login is integrated: the account {} must be a login of the server",
                          platform::processUser());
      else if (!node_.passFile.empty())
        fix = fmt::format("the password comes from passFile ({}); check it and user", node_.passFile);
      else if (node_.passOutside)
        fix = fmt::format("the password comes from the credential {}; check it and user",
                          config::kDatabaseCredential);
      else if (!node_.link.empty())
        fix = "the password comes from link; check it and the user in it";
      else if (node_.pass.empty())
        fix = fmt::format("no password is given: set passFile, the credential {} or pass; check user too",
                          config::kDatabaseCredential);
      else
        fix = "the password comes from pass in the configuration; check it and user";
    }
    if (fix.empty() && error.kind() != ErrorKind::LoginRefused) {
      // A link that is not encrypted or not verified as asked: every run
      // fails the same way until the settings or the server change. The
      // driver reports it as a link it could not make, so this comes first.
      fix = tlsFix(node_, error.text());
      if (!fix.empty()) return Error::of(error.text() + "; " + fix, ErrorKind::LoginRefused);
    }
    if (error.kind() == ErrorKind::Unreachable) return error.withText(unreachableText(node_, error.text()));
    if (fix.empty()) return error;
    return error.withText(error.text() + "; " + fix);
  }

  // A statement whose link broke under it (an idle connection of the pool
  // whose server went away): the driver's words for that are often no more
  // than "Unknown error", so a fresh connection is tried, bounded by the
  // login's time limit, to tell whether the server can be reached at all.
  // When it cannot, the error says so, with the server, the port and the
  // fix; otherwise it stays as it was. Nothing is sent again.
  Error afterBrokenLink(const Error& failed, std::string_view statement) {
    Error probe;
    if (pool_->openOwn(probe) || probe.kind() != ErrorKind::Unreachable) return failed;
    return Error::of(unreachableText(node_, scrub(probe.text()) + " (the link in use had broken: " +
                                                withoutStatement(failed.text()) + ")") +
                         ", " + std::string(statement) + "\n",
                     ErrorKind::Unreachable);
  }

  // No error text or trace line may carry the password, whatever the
  // driver chose to repeat.
  std::string scrub(std::string text) const {
    const std::string& pw = conn_.password;
    if (pw.size() < 2) return text;
    for (size_t at = text.find(pw); at != std::string::npos; at = text.find(pw, at + 3))
      text.replace(at, pw.size(), "***");
    return text;
  }

  // Begin, commit and rollback travel as statements on a connection in
  // autocommit mode, so that each is bounded by the statement time limit like
  // any other statement: the driver bounds its own transaction requests only
  // through a connection-string setting. A link that broke or timed out gets
  // no rollback (it would wait on a server that does not answer): the
  // connection is closed instead, and the server rolls back as the session ends.
  Error transact(const std::function<Error(Tx&)>& body) {
    auto start = platform::clock().monotonic();
    if (conn_.error) {
      trace(log::Level::Error, start, 0, "BEGIN", conn_.error);
      return Error::of(scrub(conn_.error.text()));
    }
    Error err;
    std::unique_ptr<odbc::Connection> c = pool_->acquire(err);
    if (!c) {
      err = withLoginFix(err);
      err = err.withText(scrub(err.text()));
      trace(log::Level::Error, start, 0, "BEGIN", err);
      return err;
    }
    // Back to the pool only when it is known to be outside any transaction;
    // closed otherwise.
    struct Lease {
      Pool& pool;
      std::unique_ptr<odbc::Connection>& c;
      bool clean = true;
      ~Lease() {
        // Asked before the move: the order of a call's arguments is the compiler's.
        const bool reusable = clean && !c->broken();
        pool.release(std::move(c), reusable);
      }
    } lease{*pool_, c};
    int64_t id = 0;  // given when the transaction has begun
    auto control = [&](std::string_view word, std::string_view sent) -> Error {
      const auto at = platform::clock().monotonic();
      odbc::Result r = c->execute(Prepared{std::string(sent), std::string(word), {}});
      if (!r.error) {
        if (word == "BEGIN") id = ++gTransactionIds;
        trace(log::Level::Debug, at, id, word, {});
        return {};
      }
      lease.clean = false;
      std::string text = scrub(r.error.text());
      if (word == "COMMIT" && c->broken())
        text += " (no answer to the commit: whether the server stored the transaction is unknown)";
      Error e = Error::of(text + ", " + std::string(word) + "\n");
      trace(log::Level::Error, at, id, word, e);
      if (word == "BEGIN" && c->broken()) return afterBrokenLink(e, word);
      return e;
    };

    if (Error e = control("BEGIN", "BEGIN TRANSACTION")) return e;
    lease.clean = false;

    Error result;
    {
      Transaction tx(*this, *c, id);
      try {
        result = body(tx);
      } catch (const std::exception& e) {
        result = Error::of(e.what());
      } catch (...) {
        result = Error::of("the transaction body failed for an unknown reason");
      }
    }
    if (!result) {
      if (Error e = control("COMMIT", "COMMIT TRANSACTION")) return e;
      lease.clean = true;
      return result;
    }
    if (c->broken()) {
      trace(log::Level::Error, platform::clock().monotonic(), id, "ROLLBACK",
            Error::of("not sent: the link broke or timed out; the connection is closed and the "
                      "server rolls the transaction back"));
      return result;
    }
    // The server may have ended the transaction itself (some errors do). A
    // rollback refused after a failed body still leaves nothing of the body:
    // the body's error is the reason the operator needs, the refusal is
    // traced and the connection closed.
    if (!control("ROLLBACK", "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION")) lease.clean = true;
    return result;
  }

  std::string group_;
  Node node_;
  std::shared_ptr<log::Logger> trace_;
  ConnectionString conn_;
  std::unique_ptr<Pool> pool_;
  std::mutex columnsMu_;
  std::map<std::string, TableColumns, std::less<>> columns_;
};

// A connection of its own, outside the pool: closed when dropped.
class HeldSession final : public Session {
 public:
  HeldSession(Handle& h, std::unique_ptr<odbc::Connection> c) : h_(h), c_(std::move(c)) {}
  HeldSession(const HeldSession&) = delete;
  HeldSession& operator=(const HeldSession&) = delete;
  Row getOne(std::string_view statement, const Params& params) override {
    return Handle::first(h_.runOn(*c_, statement, params, 0).first);
  }

 private:
  Handle& h_;
  std::unique_ptr<odbc::Connection> c_;
};

std::unique_ptr<Session> Handle::session(Error& error) {
  if (conn_.error) {
    error = Error::of(scrub(conn_.error.text()));
    return nullptr;
  }
  Error err;
  std::unique_ptr<odbc::Connection> c = pool_->openOwn(err);
  if (!c) {
    err = withLoginFix(err);
    error = err.withText(scrub(err.text()));
    return nullptr;
  }
  return std::make_unique<HeldSession>(*this, std::move(c));
}

Rows Transaction::getAll(std::string_view statement, const Params& params) {
  return h_.runOn(c_, statement, params, id_).first;
}

Row Transaction::getOne(std::string_view statement, const Params& params) {
  return Handle::first(getAll(statement, params));
}

std::pair<int64_t, Error> Transaction::insert(std::string_view table, const ColumnMap& values) {
  Error err;
  std::optional<TableColumns> found = h_.columns(c_, table, id_, err);
  if (!found) return {0, err};
  const auto [statement, params] = insertStatement(*found, values);
  auto [rows, changed] = h_.runOn(c_, statement, params, id_);
  if (rows.error) return {0, rows.error};
  return {changed, {}};
}

std::pair<int64_t, Error> Transaction::insertRows(std::string_view table, const ColumnMap& shared,
                                                  const RowSet& set) {
  for (size_t r = 0; r < set.rows.size(); ++r)
    if (set.rows[r].size() != set.columns.size())
      return {0, Error::of(fmt::format("insert into {}: row {} has {} values for {} columns", table,
                                       r + 1, set.rows[r].size(), set.columns.size()))};
  if (set.rows.empty()) return {0, {}};
  Error err;
  std::optional<TableColumns> found = h_.columns(c_, table, id_, err);
  if (!found) return {0, err};
  const RowsInsert insert(*found, shared, set);
  if (insert.error()) return {0, insert.error()};
  int64_t total = 0;
  for (size_t i = 0; i < insert.chunks(); ++i) {
    const auto start = platform::clock().monotonic();
    auto [rows, changed] = h_.run(c_, insert.chunk(i), start, id_);
    if (rows.error) return {total, rows.error};
    total += changed;
  }
  return {total, {}};
}

std::mutex gHandlesMu;
std::map<std::string, std::unique_ptr<Database>, std::less<>> gHandles;

}  // namespace

std::pair<int64_t, Error> Tx::insertRows(std::string_view table, const ColumnMap& shared,
                                         const RowSet& set) {
  int64_t total = 0;
  for (const Params& row : set.rows) {
    if (row.size() != set.columns.size())
      return {total, Error::of(fmt::format("insert into {}: a row has {} values for {} columns",
                                           table, row.size(), set.columns.size()))};
    ColumnMap values = shared;
    for (size_t k = 0; k < row.size(); ++k) values[set.columns[k]] = row[k];
    auto [changed, err] = insert(table, values);
    if (err) return {total, err};
    total += changed;
  }
  return {total, {}};
}

std::unique_ptr<Database> open(const config::Value& section, std::string_view group,
                               std::shared_ptr<log::Logger> trace) {
  Groups groups = parseGroups(section);
  auto it = groups.find(group);
  if (it == groups.end() || it->second.empty())
    throw SetupError(fmt::format("database group \"{}\" is not configured", group));
  // Several nodes per group (roles, weights) are not needed: the first serves.
  Node node = it->second.front();
  // A type taken from the front of `link` is not repeated: no part of a link
  // reaches an error text.
  if (node.type.empty())
    throw SetupError(
        "database type is not set: give type = \"mssql\" or begin link with \"mssql:\"");
  if (node.type != "mssql")
    throw SetupError(node.typeInLink
                         ? std::string("the database type in front of link is not supported, only mssql")
                         : fmt::format("database type \"{}\" is not supported, only mssql", node.type));
  // The password file is read each time a handle is built, as the section is.
  if (Error e = resolvePassword(node)) throw SetupError(e.text());
  if (!trace) {
    const config::Value* settings = &section;
    if (section.isTable())
      if (const config::Value* l = config::findLoose(section.table(), "logger"); l && l->isTable())
        settings = l;
    try {
      trace = log::Logger::create("database", settings);
    } catch (const std::exception& e) {
      throw SetupError(e.what());
    }
  }
  return std::make_unique<Handle>(std::string(group), node, std::move(trace));
}

std::string withoutStatement(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  size_t end = lower.find('\n');
  for (const char* verb : {", select ", ", insert ", ", update ", ", delete ", ", exec", ", begin ", ", commit",
                           ", rollback", ", if ", ", declare ", ", set "})
    end = std::min(end, lower.find(verb));
  return std::string(text.substr(0, end));
}

Database& database(std::string_view group) {
  std::lock_guard lock(gHandlesMu);
  if (auto it = gHandles.find(group); it != gHandles.end()) return *it->second;
  config::Reader& r = config::reader();
  // Without a configuration the reader's reason is the one to give: the
  // folders searched, the system's error, or the parser's message with path
  // and line.
  if (Error why = r.loadError()) throw SetupError(why.text());
  std::shared_ptr<const config::Value> section = r.readTopSection("database");
  if (!section || !section->isTable())
    throw SetupError("the configuration has no database section");
  std::unique_ptr<Database> h = open(*section, group);
  Database& ref = *h;
  gHandles.emplace(std::string(group), std::move(h));
  return ref;
}

void resetForTesting() {
  std::lock_guard lock(gHandlesMu);
  gHandles.clear();
}

}  // namespace snstock::db
