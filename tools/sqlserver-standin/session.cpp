/*
 * Serves one client connection from login to disconnect: TDS messages come in, T-SQL text is
 * translated and run on the connection's own SQLite handle, and results go back as TDS tokens. A
 * batch and an RPC call both end in runBatch, which parses the text, walks its nodes and passes
 * plain statements through runSimple to runTranslated; a Ctx carries the variables, the held-back
 * DONE and the error flag of one request. Transactions have two halves: trancount_ is what the
 * client sees, sqliteTxn_ whether SQLite has one open, and the second starts later. Errors travel
 * as SqlError to runNodes or the request handler. A cancel sets cancelled_ and unwinds until
 * finishBatch answers it. openDatabase must run before anything else uses db_.
 */
#include "session.h"

#include "tls.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <set>
#include <thread>

namespace standin {

using sql::Tok;

namespace {

// Owns a prepared statement and finalizes it when the scope is left, so that a SqlError thrown by
// bind or fail between the prepare and the last step does not leak it. Copying is ruled out
// because two owners would finalize the same statement twice.
class Stmt {
 public:
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

// Copies one cell of the current row into a Value that outlives the next step. The type is asked
// before the value is fetched, because SQLite's conversions may change what the type call reports.
Value columnValue(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return Value::integer(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT:
      return Value::real(sqlite3_column_double(st, i));
    case SQLITE_TEXT: {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      // The length comes from sqlite3_column_bytes, asked after the text itself, so a text with a
      // zero byte inside is copied whole.
      return Value::text(std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i))));
    }
    case SQLITE_BLOB: {
      auto p = static_cast<const char*>(sqlite3_column_blob(st, i));
      // SQLite returns a null pointer for a blob of length zero; it becomes an empty blob here,
      // not a NULL.
      return Value::blob(p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i))) : std::string());
    }
    default:
      return Value::null();
  }
}

// A value converted for a variable declared with a T-SQL type.
Value coerce(const Value& v, const std::string& type) {
  // NULL stays NULL whatever the type, and without a type the value is passed on as it is.
  if (v.isNull() || type.empty()) return v;
  std::string aff = sql::sqliteAffinity(type);
  if (aff == "INTEGER") {
    if (v.kind == Value::Kind::Int) return v;
    // The cast drops the fraction toward zero: 3.9 becomes 3 and -3.9 becomes -3.
    if (v.kind == Value::Kind::Real) return Value::integer(static_cast<int64_t>(v.d));
    if (v.kind == Value::Kind::Text) {
      char* end = nullptr;
      std::string t = trim(v.s);
      long long x = std::strtoll(t.c_str(), &end, 10);
      // The number must take up the whole trimmed text: for "42" the end pointer stands on the
      // terminating zero, for "42x" on the x, and that is an error.
      if (!t.empty() && end && *end == '\0') return Value::integer(x);
      throw SqlError(245, "Conversion failed when converting the nvarchar value '" + v.s + "' to data type int.");
    }
  }
  if (aff == "REAL" || aff == "NUMERIC") {
    if (v.kind == Value::Kind::Text) {
      char* end = nullptr;
      std::string t = trim(v.s);
      double d = std::strtod(t.c_str(), &end);
      // The same test as for integers. The result is a real even for "5", under NUMERIC as well as
      // REAL.
      if (!t.empty() && end && *end == '\0') return Value::real(d);
      throw SqlError(8114, "Error converting data type nvarchar to numeric.");
    }
    // Only REAL turns an integer into a real; under NUMERIC an integer keeps its exact 64-bit
    // value.
    if (aff == "REAL" && v.kind == Value::Kind::Int) return Value::real(static_cast<double>(v.i));
  }
  if (aff == "TEXT" && (v.kind == Value::Kind::Int || v.kind == Value::Kind::Real)) {
    return Value::text(v.kind == Value::Kind::Int ? std::to_string(v.i) : Value::real(v.d).literal());
  }
  // Pairs without a rule above, a blob for example, keep their kind.
  return v;
}

// Splits a parameter declaration at the commas outside parentheses. "@A int, @b decimal(10,2)
// OUTPUT" gives the names @a and @b and, if types is given, the matching types without OUTPUT.
// Both lists grow together, so one index serves both; types is appended to and not cleared here.
std::vector<std::string> declaredNames(const std::string& decl, std::vector<std::string>* types = nullptr) {
  std::vector<std::string> names;
  if (trim(decl).empty()) return names;
  auto toks = sql::tokenize(decl);
  size_t start = 0;
  int depth = 0;
  // Goes one past the last token, so that the last piece, which has no comma after it, is closed
  // by the same code as the others.
  for (size_t k = 0; k <= toks.size(); ++k) {
    bool end = k == toks.size();
    if (!end && toks[k].op("(")) ++depth;
    if (!end && toks[k].op(")")) --depth;
    if (end || (depth == 0 && toks[k].op(","))) {
      if (k > start && toks[start].type == Tok::Var) {
        names.push_back(lower(toks[start].v));
        if (types) {
          // The type ends before OUTPUT, OUT or the "=" of a default, whichever comes first, and
          // otherwise at the comma.
          size_t te = k;
          for (size_t q = start + 1; q < k; ++q)
            if (toks[q].is("OUTPUT") || toks[q].is("OUT") || toks[q].op("=")) {
              te = q;
              break;
            }
          types->push_back(sql::joinTokens(toks, start + 1, te));
        }
      }
      start = k + 1;
    }
  }
  return names;
}

}  // namespace

// Text as an SQLite string literal.
static std::string sqlText(const std::string& s) {
  // Quotes inside are doubled: O'Brien becomes 'O''Brien'. Needed where a text goes into SQL that
  // takes no bound parameters here, such as the file name of ATTACH.
  std::string r = "'";
  for (char c : s) r += c == '\'' ? std::string("''") : std::string(1, c);
  return r + "'";
}

// Long texts in the log: their start and their length.
static std::string shortened(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  // s[cut] is the first byte left out, and it exists because s is longer than max. With max 5 and
  // a two-byte character at bytes 4 and 5, the cut moves back from 5 to 4.
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  return s.substr(0, cut) + "…(" + std::to_string(s.size()) + " bytes)";
}

// ---------------------------------------------------------------------------

Session::Session(Server& server, int fd, uint16_t spid)
    : server_(server), fd_(fd), spid_(spid), chan_(fd), out_(fd >= 0 ? &chan_ : nullptr, 4096), lockSession_(server.appLocks().newSession()) {}

// Gives back what the session holds in a fixed order: locks, kept statements, the open
// transaction, then the connection.
Session::~Session() {
  // A session's application locks end with it, whatever owns them.
  server_.appLocks().releaseSession(lockSession_);
  // Kept statements go before the close, because sqlite3_close_v2 keeps a connection alive for as
  // long as a statement on it is left.
  for (auto& kept : stmtOrder_) sqlite3_finalize(kept.st);
  if (db_) {
    // Rolled back here and not left to the close, since sqliteRollback also writes the identity
    // marks back.
    if (sqliteTxn_) sqliteRollback();
    sqlite3_close_v2(db_);
  }
}

// A statement that runs again (the same insert for every thousand rows, the
// same query for every product) is prepared once and kept: SQLite prepares
// it anew by itself when the schema changed meanwhile.
Session::CachedStmt::CachedStmt(Session& s, const std::string& sqlText, bool keep) {
  // A kept statement is reused only while nobody is stepping it. A SQLite statement has one
  // position and one set of bindings, so a nested run of the same text must get a statement of its
  // own.
  auto it = s.stmtByText_.find(sqlText);
  if (keep && it != s.stmtByText_.end() && !it->second->busy) {
    // splice relinks the list node without moving it, so the iterators in stmtByText_ and the
    // kept_ pointers stay valid. The front is the most recently used entry.
    s.stmtOrder_.splice(s.stmtOrder_.begin(), s.stmtOrder_, it->second);
    kept_ = &*it->second;
    kept_->busy = true;
    st_ = kept_->st;
    return;
  }
  // prepare throws on bad SQL, before anything has been added to the list or the map.
  st_ = s.prepare(sqlText);
  // With keep false, or with the text's entry busy, kept_ stays null and this object alone owns
  // the statement; the destructor then finalizes it.
  if (!keep || it != s.stmtByText_.end()) return;
  constexpr size_t kMaxStatements = 32;
  s.stmtOrder_.push_front({sqlText, st_, true});
  s.stmtByText_.emplace(s.stmtOrder_.front().text, s.stmtOrder_.begin());
  kept_ = &s.stmtOrder_.front();
  // Walks from the least recently used entry to the front until 32 are left. Busy entries are
  // skipped, so the list may be longer while many are in use, and the new entry, marked busy
  // above, cannot be thrown out at once.
  for (auto last = s.stmtOrder_.end(); s.stmtOrder_.size() > kMaxStatements && last != s.stmtOrder_.begin();) {
    --last;
    if (last->busy) continue;
    // The map entry goes first, while the list entry that holds its text still exists.
    s.stmtByText_.erase(last->text);
    sqlite3_finalize(last->st);
    last = s.stmtOrder_.erase(last);
  }
}

// Finalizes a statement of its own, but only returns a kept one to the cache.
Session::CachedStmt::~CachedStmt() {
  if (!kept_) {
    sqlite3_finalize(st_);
    return;
  }
  // The reset ends a read that was left halfway, which would otherwise stay open on the database,
  // and clearing the bindings frees the copied values. Only after both may the entry be marked as
  // free.
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  kept_->busy = false;
}

// The result of ROLLBACK is ignored on purpose: fail also calls this after SQLite has ended the
// transaction by itself, and then there is nothing to roll back. The marks are written afterwards,
// outside the transaction, so that they last. If the sequence falls back to 10 and the lost
// inserts had used 11 and 12, it is raised to 12 and the next insert gets 13.
void Session::sqliteRollback() {
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqliteTxn_ = false;
  // Identity values given out by the rolled-back inserts are not given out
  // again, as in SQL Server: the sequence keeps its high-water mark.
  for (const auto& [table, high] : identityHigh_) {
    // The UPDATE serves a table that has a row in sqlite_sequence, and max keeps it from lowering
    // the value. The INSERT adds the row when the rolled-back inserts were the table's first.
    // NOCASE is needed because identityHigh_ has its names in lower case.
    for (const char* q : {"UPDATE main.sqlite_sequence SET seq = max(seq, ?1) WHERE name = ?2 COLLATE NOCASE",
                          "INSERT INTO main.sqlite_sequence(name, seq) SELECT name, ?1 FROM main.sqlite_schema "
                          "WHERE type = 'table' AND name = ?2 COLLATE NOCASE AND NOT EXISTS "
                          "(SELECT 1 FROM main.sqlite_sequence WHERE name = ?2 COLLATE NOCASE)"}) {
      sqlite3_stmt* st = nullptr;
      // The prepare fails when sqlite_sequence does not exist, as SQLite creates it only with the
      // first AUTOINCREMENT table. The step is then skipped, and finalizing the null statement
      // does nothing.
      if (sqlite3_prepare_v2(db_, q, -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(st, 1, high);
        sqlite3_bind_text(st, 2, table.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
      }
      sqlite3_finalize(st);
    }
  }
  // The marks belong to one transaction; kept longer, they would be applied again by a later
  // rollback.
  identityHigh_.clear();
}

// The setting is tested first, so that the line is not put together when logging is off. Lines
// that must appear regardless go to server_.log with force.
void Session::log(const std::string& line) {
  if (server_.config().log) server_.log("[" + std::to_string(spid_) + "] " + line);
}

// Asked from SQLite's progress and busy handlers and from a lock wait. Once true it stays true
// through cancelled_, so that every level of the running request sees it until finishBatch clears
// it. A session without a socket cannot be cancelled.
bool Session::attentionPending() {
  if (fd_ < 0) return false;
  if (cancelled_) return true;
  // Nothing else is sent while a request runs: what waits is an attention
  // packet, or the end of the connection.
  const int b = chan_.peekNow();
  // This only looks at what is waiting. The attention packet itself is read later by run(), which
  // drops it if attentionAnswered_ is set.
  if (b == -2 || b == tds::kAttention) {
    cancelled_ = true;
    return true;
  }
  return false;
}

// A nonzero result makes SQLite stop the running statement with SQLITE_INTERRUPT, which fail turns
// into the cancel.
int Session::onProgress(void* self) { return static_cast<Session*>(self)->attentionPending() ? 1 : 0; }

// SQLite calls this when a lock is taken, with the number of earlier calls for the same wait.
// Returning 1 makes it try again; 0 makes the statement fail as busy.
int Session::onBusy(void* self, int count) {
  auto* s = static_cast<Session*>(self);
  auto now = std::chrono::steady_clock::now();
  // The first call of a wait starts the clock, so the limit is on elapsed time and not on the sum
  // of the sleeps.
  if (count == 0) s->busySince_ = now;
  if (s->attentionPending()) return 0;
  if (now - s->busySince_ >= std::chrono::milliseconds(s->server_.config().busyTimeoutMs)) return 0;
  // Sleeps 1, 2, 4, 8, 16 and 32 ms and then 50 ms each time: the shift stops at 64, which the
  // outer min cuts to 50. Holding count at 6 also keeps the shift from overflowing in a long wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1 << std::min(count, 6), 50)));
  return 1;
}

void Session::openDatabase() {
  const auto& cfg = server_.config();
  // NOMUTEX turns off SQLite's own locking for this connection, so only one thread at a time may
  // use the session. db_ is normally set even when opening fails, which is what lets the message
  // be read and the destructor close it.
  int rc = sqlite3_open_v2(cfg.databaseFile.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) throw std::runtime_error("cannot open " + cfg.databaseFile + ": " + sqlite3_errmsg(db_));
  sqlite3_busy_handler(db_, onBusy, this);
  // Roughly every 20000 virtual machine steps SQLite asks whether the client has cancelled. A
  // smaller number reacts sooner but polls the socket more often.
  sqlite3_progress_handler(db_, 20000, onProgress, this);
  // Result codes now carry detail in their upper bits, so a comparison with a primary code has to
  // mask them with 0xFF, as fail does.
  sqlite3_extended_result_codes(db_, 1);
  // SQLite keeps this setting per connection, not in the file, so each session has to switch it
  // on.
  execPlain("PRAGMA foreign_keys = ON");
  execPlain("PRAGMA synchronous = NORMAL");
  catalog_.caseSensitive = cfg.caseSensitiveCatalog;
  catalog_.schemas = schemaNames(cfg.databaseFile);
  // Attachments also belong to one connection. A schema that another session creates after this
  // point is not attached here.
  for (const auto& schema : catalog_.schemas)
    execPlain("ATTACH DATABASE " + sqlText(schemaFile(cfg.databaseFile, schema)) + " AS \"" + schema + "\"");
  // Receives the addresses of database_ and user_, whose contents change later: the login sets
  // both and USE changes the database.
  prepareConnection(db_, &database_, &user_, catalog_);
  // The session itself is the function's user data, so it must stay at the same address for as
  // long as db_ is open.
  sqlite3_create_function_v2(db_, "applock_mode", 3, SQLITE_UTF8, this, fnAppLockMode, nullptr, nullptr, nullptr);
}

// For statements whose rows do not matter. A failure leaves through fail as a SqlError.
void Session::execPlain(const std::string& sqlText) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sqlText.c_str(), nullptr, nullptr, &err);
  // The message is freed unread, as fail takes the error from the connection; freeing null is
  // allowed.
  sqlite3_free(err);
  if (rc != SQLITE_OK) fail(rc, sqlText);
}

// Every path throws, and callers rely on that: none of them handles a return.
void Session::fail(int rc, const std::string& sqliteSql) {
  // Taken first, because sqliteRollback runs further statements on the connection, and these
  // replace its error state.
  SqlError e = mapError(db_, rc, database_);
  // Autocommit being on while sqliteTxn_ is set means that SQLite has ended the transaction
  // itself. transactionLost_ tells runNodes to bring trancount_ and the locks in line.
  if (sqliteTxn_ && sqlite3_get_autocommit(db_)) {
    sqliteRollback();  // SQLite rolled it back already; keep the identity marks
    transactionLost_ = true;
  }
  // The mask reduces an extended code to its primary one. The error with number 0 only unwinds the
  // stack: runNodes and onRpc see cancelled_ and do not send it.
  if (cancelled_ || (rc & 0xFF) == SQLITE_INTERRUPT) {
    cancelled_ = true;
    log("cancelled by an attention: " + sqliteSql);
    throw SqlError(0, "cancelled");
  }
  log("sqlite: " + std::string(sqlite3_errmsg(db_)) + " in: " + sqliteSql);
  throw e;
}

// ---------------------------------------------------------------------------
// Login.

bool Session::handshake() {
  // False ends the connection without a protocol error: the client left, TLS failed or the login
  // was refused. Malformed data throws ProtocolError instead. PRELOGIN is optional; a client may
  // begin with LOGIN7.
  tds::Message m;
  if (!tds::readMessage(chan_, m)) return false;
  bool loginOnlyTls = false;
  if (m.type == tds::kPrelogin) {
    tds::Reader r(m.data);
    // A PRELOGIN without the encryption option counts as coming from a client without TLS.
    uint8_t encryption = 2;
    while (!r.atEnd()) {
      uint8_t token = r.u8();
      if (token == 0xFF) break;
      // An option is a token byte followed by offset and length, each two bytes with the high byte
      // first. The bytes 00 20 00 01 mean one byte at offset 32, counted from the start of the
      // message.
      auto hb = r.bytes(4);
      size_t off = (hb[0] << 8) | hb[1];
      size_t len = (hb[2] << 8) | hb[3];
      // Checked before the data is read. Both numbers are at most 65535, so their sum cannot
      // overflow.
      if (off + len > m.data.size()) throw ProtocolError("bad PRELOGIN option");
      if (token == 1 && len >= 1) encryption = m.data[off];
    }
    // ENCRYPT_OFF 0, ENCRYPT_ON 1, ENCRYPT_NOT_SUP 2, ENCRYPT_REQ 3. With a
    // certificate: a client that requires TLS gets it for the whole
    // session, one that merely can gets it for the login; without, and for
    // a client without TLS, none.
    SSL_CTX* ctx = server_.tlsContext();
    // With a certificate 0 is answered by 0, 1 and 3 by 1, and 2 by 2; without one the answer is
    // 2.
    const uint8_t answer = !ctx || encryption == 2 ? 2 : encryption == 0 ? 0 : 1;
    log("prelogin: client encryption option " + std::to_string(encryption) + ", answered " +
        std::to_string(answer) +
        (answer == 2 ? " (not supported)" : answer == 0 ? " (the login encrypted)" : " (all encrypted)"));
    // VERSION, ENCRYPTION, INSTOPT, THREADID, MARS, terminator.
    const uint8_t reply[] = {0x00, 0x00, 0x1A, 0x00, 0x06, 0x01, 0x00, 0x20, 0x00, 0x01, 0x02, 0x00, 0x21,
                             0x00, 0x01, 0x03, 0x00, 0x22, 0x00, 0x00, 0x04, 0x00, 0x22, 0x00, 0x01, 0xFF,
                             16,   0,    0x03, 0xE8, 0x00, 0x00, answer, 0x00, 0x00};
    // The offsets in the reply are fixed numbers. Five entries of 5 bytes and the terminator take
    // 26 bytes, so the version starts at 0x1A, the encryption byte at 0x20, the instance byte at
    // 0x21 and the MARS byte at 0x22, 35 bytes in all. The empty thread id shares 0x22 with MARS.
    // Adding an option shifts all of them.
    tds::Response::writePacket(&chan_, tds::kReply, 0x01, reply, sizeof reply, 1);
    if (answer != 2) {
      std::string why;
      // Has to follow the plain PRELOGIN reply, because the client starts TLS only after reading
      // the answer. A failure is logged even without --log.
      SSL* ssl = tls::handshake(chan_, ctx, why);
      if (!ssl) {
        server_.log("[" + std::to_string(spid_) + "] TLS handshake failed: " + why, true);
        return false;
      }
      chan_.startTls(ssl);
      loginOnlyTls = answer == 0;
      log(std::string("tls: handshake done, ") + (loginOnlyTls ? "the login encrypted" : "all encrypted"));
    }
    // The next message must be the login; it is read through TLS if that was started above.
    if (!tds::readMessage(chan_, m)) return false;
    // The login alone was encrypted: the rest is plain, and so is the answer.
    if (loginOnlyTls) chan_.stopTls();
  }
  if (m.type != tds::kLogin7) throw ProtocolError("LOGIN7 expected");
  tds::Login login = tds::parseLogin7(m.data);
  uint32_t v = login.tdsVersion;
  if (v < tds::kTds71 && v != 0x70000000) throw ProtocolError("TDS version below 7.0");
  // Rounds the client's version down to the newest one known here, so a client above 7.4 is served
  // as 7.4. Reading headers and writing tokens both depend on this value from now on.
  tdsVersion_ = v >= tds::kTds74 ? tds::kTds74 : v >= tds::kTds73B ? tds::kTds73B : v >= tds::kTds73A ? tds::kTds73A
              : v >= tds::kTds72 ? tds::kTds72 : v >= tds::kTds71 ? tds::kTds71 : 0x70000000;
  out_.tdsVersion = tdsVersion_;
  user_ = login.userName;
  const auto& cfg = server_.config();
  log("login: user '" + login.userName + "', database '" + login.database + "', application '" + login.appName +
      "', host '" + login.hostName + "', TDS " + std::to_string((tdsVersion_ >> 28) & 0xF) + "." +
      std::to_string((tdsVersion_ >> 24) & 0xF));
  // The user name is compared without regard to case, the password exactly. A refused client gets
  // the error and a DONE but no login acknowledgement.
  if (!cfg.user.empty() && (!iequals(login.userName, cfg.user) || login.password != cfg.password)) {
    out_.message(true, 18456, 1, 14, "Login failed for user '" + login.userName + "'.", "standin", "", 1);
    out_.done(tds::kDone, tds::kDoneError, 0, 0);
    out_.finish();
    log("login refused for user '" + login.userName + "'");
    return false;
  }
  size_t packetSize = login.packetSize;
  if (packetSize == 0) packetSize = 4096;
  // A client that names no size gets 4096; others are held between 512 and 32767, so a request for
  // 100 becomes 512.
  packetSize = std::max<size_t>(512, std::min<size_t>(packetSize, 32767));
  if (!login.database.empty()) database_ = login.database;
  // Remembered apart from database_, so that USE can find the way back after a change to master,
  // for example.
  login_database_ = database_;
  out_.envChange(1, database_, "master");
  out_.message(false, 5701, 2, 0, "Changed database context to '" + database_ + "'.", "standin", "", 1);
  out_.envChangeBytes(7, std::vector<uint8_t>(tds::kCollation, tds::kCollation + 5), {});
  out_.envChange(2, "us_english", "");
  out_.message(false, 5703, 1, 0, "Changed language setting to us_english.", "standin", "", 1);
  out_.loginAck(tdsVersion_, "Microsoft SQL Server");
  out_.envChange(4, std::to_string(packetSize), "4096");
  out_.done(tds::kDone, tds::kDoneFinal, 0, 0);
  out_.finish();
  // The new size applies only after the login reply has gone out; the reply that announces it
  // still travels in the old packets of 4096 bytes.
  out_.setPacketSize(packetSize);
  return true;
}

// The life of a connection. Protocol errors are logged only with --log, other exceptions always,
// and neither kind leaves this method.
void Session::run() {
  try {
    openDatabase();
    // A client that does not log in within 30 seconds is dropped.
    timeval limit{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (!handshake()) return;
    // A zero limit switches the timeout off again, as a logged-in client may be silent for any
    // length of time between requests.
    timeval none{0, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    tds::Message m;
    while (tds::readMessage(chan_, m)) {
      // These two status bits ask for a reset before the request in the same message runs; 0x10
      // keeps the open transaction. If both are set, 0x08 decides.
      if (m.status & 0x08) resetConnection(false);
      else if (m.status & 0x10) resetConnection(true);
      switch (m.type) {
        case tds::kSqlBatch:
          onBatch(m);
          break;
        case tds::kRpc:
          onRpc(m);
          break;
        case tds::kTransactionManager:
          onTransactionManager(m);
          break;
        case tds::kAttention:
          log("attention");
          // An attention that stopped a request was already answered by the DONE in finishBatch,
          // and a second answer would put the client out of step. One that comes after the request
          // had ended is answered below.
          if (attentionAnswered_) {
            attentionAnswered_ = false;  // answered when it stopped the request
            break;
          }
          out_.done(tds::kDone, tds::kDoneAttn, 0, 0);
          out_.finish();
          break;
        default:
          throw ProtocolError("unsupported packet type " + std::to_string(m.type));
      }
    }
    log("disconnected");
  } catch (const ProtocolError& e) {
    log(std::string("connection closed: ") + e.what());
  } catch (const std::exception& e) {
    server_.log("[" + std::to_string(spid_) + "] connection failed: " + e.what(), true);
  }
  // Only the log line is written here; the rollback is done by the destructor.
  if (sqliteTxn_) log("rolling back the transaction left open");
}

void Session::resetConnection(bool keepTransaction) {
  // The locks are released before descriptor_ is cleared, because the descriptor names the
  // transaction that owns them.
  if (!keepTransaction && trancount_ > 0) {
    if (sqliteTxn_) sqliteRollback();
    server_.appLocks().releaseTransaction(lockSession_, descriptor_);
    trancount_ = 0;
    descriptor_ = 0;
  }
  nocount_ = false;
  implicitTransactions_ = false;
  xactAbort_ = false;
  // Handles given out before are unknown from now on, and sp_execute answers them with error 8179.
  // nextHandle_ goes on counting, so an old number does not come to mean a new statement.
  prepared_.clear();
}

// Runs a script through the same path as client batches, split at GO. Each piece gets a fresh Ctx,
// so variables do not survive a GO. On failure error holds the first message and the batch it came
// from.
bool Session::runScript(const std::string& text, std::string& error) {
  openDatabase();
  for (const auto& batch : sql::splitGo(text)) {
    if (trim(batch).empty()) continue;
    Ctx ctx;
    runBatch(batch, ctx);
    finishBatch(ctx);
    out_.finish();
    // Set by sendError for a session without a socket; it is the only way in which a failed
    // statement is noticed here.
    if (!scriptError_.empty()) {
      error = scriptError_ + "\nin the batch:\n" + batch;
      return false;
    }
  }
  // Closing the session would roll the open transaction back and quietly lose the script's work,
  // so this counts as a failure.
  if (trancount_ > 0) {
    error = "the init file left a transaction open";
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Requests.

void Session::onBatch(const tds::Message& m) {
  tds::Reader r(m.data);
  tds::readAllHeaders(r, tdsVersion_);
  // What follows the headers is the text alone, in UTF-16, hence half as many units as bytes.
  std::string text = r.utf16(r.remaining() / 2);
  if (server_.config().log) log("batch: " + shortened(text, 8000));
  Ctx ctx;
  runBatch(text, ctx);
  finishBatch(ctx);
  out_.finish();
}

// One message may hold several calls. Each has a name or number, option flags and parameters, and
// ends at a separator byte or at the end of the message. Each call gets its own Ctx and its own
// DONEPROC; the message is finished once, after the last.
void Session::onRpc(const tds::Message& m) {
  tds::Reader r(m.data);
  tds::readAllHeaders(r, tdsVersion_);
  while (!r.atEnd()) {
    std::string proc;
    uint16_t nameLen = r.u16();
    int procId = -1;
    // A name length of 0xFFFF says that a two-byte procedure number follows instead of a name.
    if (nameLen == 0xFFFF) procId = r.u16();
    else proc = r.utf16(nameLen);
    r.u16();  // option flags
    std::vector<tds::RpcParam> params;
    while (!r.atEnd()) {
      uint8_t b = r.peek();
      // One of these bytes where a parameter would begin is the separator before the next call.
      if (b == 0x80 || b == 0xFF || b == 0xFE) break;
      params.push_back(tds::readParam(r));
    }
    bool more = false;
    if (!r.atEnd()) {
      r.u8();
      // Data after the separator means another call, so this call's last DONE must carry the flag
      // for more.
      more = !r.atEnd();
    }
    std::string p = lower(proc);
    if (p.rfind("sys.", 0) == 0) p = p.substr(4);
    if (p.rfind("dbo.", 0) == 0) p = p.substr(4);
    // Well-known numbers become names, so that the code below decides by name alone. An unknown
    // number gets a text that matches nothing and ends in error 2812.
    if (procId == 10) p = "sp_executesql";
    else if (procId == 11) p = "sp_prepare";
    else if (procId == 12) p = "sp_execute";
    else if (procId == 13) p = "sp_prepexec";
    else if (procId == 15) p = "sp_unprepare";
    else if (procId >= 0) p = "procedure id " + std::to_string(procId);

    if (server_.config().log) {
      std::string line = "rpc " + p + ":";
      for (size_t k = 0; k < params.size(); ++k) {
        line += (k ? ", " : " ") + (params[k].name.empty() ? std::string() : params[k].name + " = ");
        // The first parameter, which is the statement of sp_executesql, is logged at up to 8000
        // bytes, the others at up to 400.
        line += shortened(params[k].value.literal(), k == 0 ? 8000 : 400);
      }
      log(line);
    }

    Ctx ctx;
    // Makes statementDone write its token at once as DONEINPROC instead of holding it back.
    ctx.rpc = true;
    std::optional<int32_t> procStatus;  // a procedure's own return code
    bool returnHandle = false;
    int32_t handle = 0;
    std::string handleName;
    struct Output {
      size_t index;
      std::string var;
      std::string type;
    };
    std::vector<Output> outputs;
    // Puts the parameters from index first on into ctx.vars and notes which ones go back as
    // output. Parameters without a name are matched with the declaration by position.
    auto bindValues = [&](const std::string& decl, size_t first) {
      // The same declaration comes with every statement of a kind (thousands
      // of names for a multi-row insert): read once, kept while it repeats.
      if (decl != lastDeclaration_) {
        // Cleared first, because declaredNames appends to the list of types.
        lastDeclaredTypes_.clear();
        lastDeclaredNames_ = declaredNames(decl, &lastDeclaredTypes_);
        lastDeclaration_ = decl;
      }
      const std::vector<std::string>& names = lastDeclaredNames_;
      const std::vector<std::string>& types = lastDeclaredTypes_;
      size_t pos = 0;
      for (size_t k = first; k < params.size(); ++k, ++pos) {
        // With "@a int, @b int" declared and first 2, an unnamed params[2] becomes @a and
        // params[3] becomes @b. A parameter beyond the declared names is skipped.
        std::string n = params[k].name.empty() ? (pos < names.size() ? names[pos] : std::string()) : lower(params[k].name);
        if (n.empty()) continue;
        ctx.vars[n] = params[k].value;
        if (params[k].status & 0x01) {  // OUTPUT: its final value goes back
          // The declared type is preferred for the value sent back; the type the client sent
          // serves when the name is not in the declaration.
          auto it = std::find(names.begin(), names.end(), n);
          std::string type = it != names.end() ? types[static_cast<size_t>(it - names.begin())] : params[k].typeName;
          outputs.push_back({k, n, type});
        }
      }
    };
    // A missing parameter or one that is not text counts as an empty text, so callers need not
    // check the count.
    auto textParam = [&](size_t k) -> std::string {
      if (k >= params.size() || params[k].value.kind != Value::Kind::Text) return std::string();
      return params[k].value.s;
    };
    try {
      if (p == "sp_executesql") {
        if (params.empty() || params[0].value.kind != Value::Kind::Text)
          throw SqlError(214, "Procedure expects parameter '@statement' of type 'ntext/nchar/nvarchar'.");
        bindValues(textParam(1), 2);
        runBatch(params[0].value.s, ctx);
      } else if (p == "sp_prepare" || p == "sp_prepexec") {
        if (params.size() < 3) throw SqlError(201, "Procedure or function '" + p + "' expects parameter '@stmt', which was not supplied.");
        // Only the texts are kept under the handle, not a SQLite statement. sp_execute runs them
        // like a new batch and gains from the caches for parsing and for statements.
        handle = nextHandle_++;
        prepared_[handle] = {textParam(2), textParam(1)};
        returnHandle = true;
        handleName = params[0].name;
        if (p == "sp_prepexec") {
          // The parameters are handle, declaration, statement and then the values, which is why
          // the values start at 3.
          bindValues(textParam(1), 3);
          runBatch(textParam(2), ctx);
        }
      } else if (p == "sp_execute") {
        if (params.empty()) throw SqlError(201, "Procedure or function 'sp_execute' expects parameter '@handle', which was not supplied.");
        auto it = prepared_.find(static_cast<int32_t>(params[0].value.i));
        // The kind is tested as well, so that nothing but an integer is accepted as a handle.
        if (params[0].value.kind != Value::Kind::Int || it == prepared_.end())
          throw SqlError(8179, "Could not find prepared statement with handle " + params[0].value.literal() + ".");
        // The declaration was stored by the prepare, so here the values follow directly after the
        // handle.
        bindValues(it->second.declaration, 1);
        runBatch(it->second.statement, ctx);
      } else if (p == "sp_unprepare") {
        if (!params.empty()) prepared_.erase(static_cast<int32_t>(params[0].value.i));
      } else if (p == "sp_getapplock" || p == "sp_releaseapplock") {
        std::vector<ProcArg> args;
        for (const auto& param : params) args.push_back({param.name, param.value});
        // Kept apart from the error state, because these procedures report through their return
        // code, -999 for a refused call.
        procStatus = runAppLockProc(p, args, ctx);
      } else {
        throw SqlError(2812, "Could not find stored procedure '" + (proc.empty() ? p : proc) + "'.", 62);
      }
    } catch (const SqlError& e) {
      // A cancelled request sends no error; finishBatch answers it below.
      if (!cancelled_) sendError(ctx, e);
    }
    // Further calls in the same message are dropped, and the single DONE from finishBatch ends the
    // whole reply.
    if (cancelled_) {
      finishBatch(ctx);
      break;
    }
    // A procedure's own code goes first; otherwise -6 reports that some statement failed, and 0
    // that none did.
    out_.returnStatus(procStatus ? *procStatus : ctx.anyError ? -6 : 0);
    if (returnHandle) out_.returnValueInt(0, handleName, handle);
    // Output values are read only now, after the run, so they show what the statements assigned.
    // If the declared type is not recognised, the type sent by the client describes the column.
    for (const auto& o : outputs) {
      tds::Column c;
      if (!columnFor(o.type, c)) columnFor(params[o.index].typeName, c);
      out_.returnValue(static_cast<uint16_t>(o.index), params[o.index].name, c, ctx.vars[o.var]);
    }
    out_.done(tds::kDoneProc, static_cast<uint16_t>((more ? tds::kDoneMore : 0) | (ctx.anyError ? tds::kDoneError : 0)),
              0xE0, 0);
  }
  out_.finish();
}

void Session::onTransactionManager(const tds::Message& m) {
  tds::Reader r(m.data);
  tds::readAllHeaders(r, tdsVersion_);
  // Transactions driven by the client library instead of by SQL text. ctx is passed on as null
  // below because nothing has been reported yet that would have to go out first.
  uint16_t type = r.u16();
  Ctx ctx;
  try {
    switch (type) {
      case 5: {  // TM_BEGIN_XACT
        // The isolation level and the name are read past and have no effect.
        r.u8();
        r.bVarchar();
        log("tm: begin");
        // A begin inside an open transaction only raises the count, as in beginTransaction.
        if (trancount_ > 0) ++trancount_;
        else beginTransaction(nullptr);
        break;
      }
      case 7:    // TM_COMMIT_XACT
      case 8: {  // TM_ROLLBACK_XACT
        r.bVarchar();
        bool beginNext = false;
        if (!r.atEnd()) {
          // The low bit asks for a new transaction right after this one ends; its isolation level
          // and name follow and are read past.
          beginNext = r.u8() & 0x01;
          if (beginNext && !r.atEnd()) {
            r.u8();
            if (!r.atEnd()) r.bVarchar();
          }
        }
        log(std::string("tm: ") + (type == 7 ? "commit" : "rollback") + (beginNext ? ", begin the next" : ""));
        if (trancount_ > 0) {
          if (type == 7) {
            // This request ends the transaction at any depth. At a count of 3, setting it to 1
            // makes commitTransaction count down to 0 and really commit, instead of only leaving
            // one level.
            trancount_ = 1;
            commitTransaction(nullptr);
          } else {
            rollbackTransaction(nullptr);
          }
        }
        if (beginNext) beginTransaction(nullptr);
        break;
      }
      case 9: {  // TM_SAVE_XACT
        std::string name = r.bVarchar();
        if (trancount_ == 0) throw SqlError(628, "Cannot issue SAVE TRANSACTION when there is no active transaction.");
        // Without BEGIN, a SAVEPOINT would make SQLite open a transaction of its own, of which
        // sqliteTxn_ would know nothing.
        ensureSqliteTransaction();
        execPlain("SAVEPOINT \"" + name + "\"");
        break;
      }
      default:
        throw SqlError(50000, "The SQL Server stand-in does not support transaction manager request " +
                                  std::to_string(type) + ".");
    }
  } catch (const SqlError& e) {
    sendError(ctx, e);
  }
  finishBatch(ctx);
  out_.finish();
}

// ---------------------------------------------------------------------------
// Tokens.

void Session::beforeToken(Ctx& ctx) {
  // Writes the held-back DONE, now marked as having more behind it. It has to be called before any
  // other token of a batch is written, or the tokens would reach the client out of order.
  if (!ctx.pending) return;
  out_.done(tds::kDone, static_cast<uint16_t>(ctx.pendingStatus | tds::kDoneMore), ctx.pendingCmd, ctx.pendingCount);
  ctx.pending = false;
}

// Reports the end of a statement. In a batch the DONE is held back, since only the last one may
// lack the flag for more, and which is the last is known only at the end. With two statements, the
// second pushes out the first with the flag, and finishBatch sends the second without it. In an
// RPC a DONEPROC always follows, so nothing is held.
void Session::statementDone(Ctx& ctx, uint16_t status, uint16_t cmd, uint64_t count) {
  if (ctx.rpc) {
    out_.done(tds::kDoneInProc, static_cast<uint16_t>(status | tds::kDoneMore), cmd, count);
    return;
  }
  beforeToken(ctx);
  ctx.pending = true;
  ctx.pendingStatus = status;
  ctx.pendingCmd = cmd;
  ctx.pendingCount = count;
}

void Session::finishBatch(Ctx& ctx) {
  // The held-back DONE is dropped along with the rest. Clearing cancelled_ lets the next request
  // run, and attentionAnswered_ makes run() skip the attention packet that is still unread.
  if (cancelled_) {
    // The rest of the results is dropped; the client reads up to this DONE.
    cancelled_ = false;
    attentionAnswered_ = true;
    ctx.pending = false;
    out_.done(tds::kDone, tds::kDoneAttn, 0, 0);
    return;
  }
  if (ctx.pending) {
    out_.done(tds::kDone, ctx.pendingStatus, ctx.pendingCmd, ctx.pendingCount);
    ctx.pending = false;
  } else {
    // A batch that reported no statement, one with only SET or DDL for example, still owes the
    // client one DONE.
    out_.done(tds::kDone, tds::kDoneFinal, 0, 0);
  }
}

// Sends an error within a request and notes it in three places: ctx.anyError for the end of an
// RPC, lastError_ for @@error, and scriptError_ for runScript, which keeps only the first.
void Session::sendError(Ctx& ctx, const SqlError& e) {
  ctx.anyError = true;
  lastError_ = e.number;
  log("error " + std::to_string(e.number) + ": " + e.what());
  if (fd_ < 0 && scriptError_.empty())
    scriptError_ = "Msg " + std::to_string(e.number) + ", Level " + std::to_string(e.severity) + ": " + e.what();
  beforeToken(ctx);
  // Up to severity 10 the text is only a message; above that it is an error, and the failed
  // statement also gets a DONE with the error flag.
  bool isError = e.severity > 10;
  out_.message(isError, e.number, static_cast<uint8_t>(e.state), static_cast<uint8_t>(e.severity), e.what(),
               "standin", ctx.rpc ? "sp_executesql" : "", 1);
  if (isError) statementDone(ctx, tds::kDoneError, 0, 0);
}

// A message without consequences: no error flag, no change to @@error and no DONE of its own.
void Session::sendInfo(Ctx& ctx, int number, const std::string& text) {
  beforeToken(ctx);
  out_.message(false, number, 1, 0, text, "standin", "", 1);
}

// ---------------------------------------------------------------------------
// Transactions.

std::vector<uint8_t> Session::descriptorBytes(uint64_t d) const {
  // The lowest byte comes first: 0x10001 becomes 01 00 01 00 00 00 00 00.
  std::vector<uint8_t> b(8);
  for (int k = 0; k < 8; ++k) b[static_cast<size_t>(k)] = static_cast<uint8_t>(d >> (8 * k));
  return b;
}

void Session::ensureSqliteTransaction() {
  // Called when the first statement needs it and not at BEGIN TRAN, so a transaction that has run
  // nothing yet holds no lock on the database.
  if (sqliteTxn_) return;
  // IMMEDIATE: the write lock is taken (waiting up to the busy timeout) before
  // the first statement, so that transactions that read then write queue up
  // instead of failing as deadlocked.
  int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(rc, "BEGIN IMMEDIATE");
  // Set only after success, so that fail does not mistake a refused BEGIN for a lost transaction.
  sqliteTxn_ = true;
}

// Only the outermost begin gets a descriptor and is announced to the client; a nested one just
// raises the count. ctx is null for requests that have no held-back DONE.
void Session::beginTransaction(Ctx* ctx) {
  ++trancount_;
  if (trancount_ > 1) return;
  descriptor_ = server_.nextTransactionDescriptor();
  if (ctx) beforeToken(*ctx);
  out_.envChangeBytes(8, descriptorBytes(descriptor_), {});
}

void Session::commitTransaction(Ctx* ctx) {
  if (trancount_ == 0)
    throw SqlError(3902, "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.");
  // An inner commit only counts down; the work is made permanent when the count reaches 0.
  if (--trancount_ > 0) return;
  if (sqliteTxn_) {
    int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      // A failed COMMIT may leave SQLite's transaction open, so the count goes back to 1 and the
      // client can still roll back. If SQLite did end it, fail sets transactionLost_.
      trancount_ = 1;
      fail(rc, "COMMIT");
    }
    sqliteTxn_ = false;
    // After a commit the values stand in the sequence itself, and the marks are no longer needed.
    identityHigh_.clear();
  }
  // Released only after the COMMIT, so that a session waiting for the lock finds the data already
  // written.
  server_.appLocks().releaseTransaction(lockSession_, descriptor_);
  if (ctx) beforeToken(*ctx);
  // The client is told which transaction ended, so descriptor_ must keep its value until this has
  // been written.
  out_.envChangeBytes(9, {}, descriptorBytes(descriptor_));
  descriptor_ = 0;
}

// Ends every level at once: a count of 3 goes to 0, unlike a commit, which leaves one level at a
// time.
void Session::rollbackTransaction(Ctx* ctx) {
  if (trancount_ == 0)
    throw SqlError(3903, "The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION.");
  if (sqliteTxn_) sqliteRollback();
  server_.appLocks().releaseTransaction(lockSession_, descriptor_);
  trancount_ = 0;
  if (ctx) beforeToken(*ctx);
  out_.envChangeBytes(10, {}, descriptorBytes(descriptor_));
  descriptor_ = 0;
}

// ---------------------------------------------------------------------------
// Statements.

std::shared_ptr<Session::Parsed> Session::parsed(const std::string& text) {
  // A cache of parsed batches, most recently used first, limited to 32 texts and to 4194304 bytes
  // of text. The tree is shared, so a caller can go on using one that has since been thrown out.
  constexpr size_t kMaxBatches = 32;
  constexpr size_t kMaxBytes = 4u << 20;
  if (auto it = parsedByText_.find(text); it != parsedByText_.end()) {
    parsedOrder_.splice(parsedOrder_.begin(), parsedOrder_, it->second);
    return it->second->second;
  }
  auto p = std::make_shared<Parsed>();
  p->nodes = sql::parseBatch(sql::tokenize(text));  // throws SqlError: nothing kept
  // A text above the byte limit would push out all the others and then itself, so it is returned
  // without being kept.
  if (text.size() > kMaxBytes) return p;
  parsedOrder_.emplace_front(text, p);
  parsedByText_.emplace(parsedOrder_.front().first, parsedOrder_.begin());
  parsedBytes_ += text.size();
  // Drops from the back. The new entry at the front stays, since it fits the limits by itself. The
  // size and the map entry are taken care of before pop_back destroys the text that both need.
  while (parsedOrder_.size() > kMaxBatches || parsedBytes_ > kMaxBytes) {
    parsedBytes_ -= parsedOrder_.back().first.size();
    parsedByText_.erase(parsedOrder_.back().first);
    parsedOrder_.pop_back();
  }
  return p;
}

// Parses and runs one text. A syntax error anywhere in it is sent before any statement has run;
// errors of single statements are dealt with in runNodes.
void Session::runBatch(const std::string& text, Ctx& ctx) {
  std::shared_ptr<Parsed> batch;
  try {
    batch = parsed(text);
  } catch (const SqlError& e) {
    sendError(ctx, e);
    return;
  }
  // Held here, so that a nested batch that pushes it out of the cache
  // leaves it whole; the outer batch's own comes back afterwards.
  Parsed* outer = running_;
  running_ = batch.get();
  try {
    runNodes(batch->nodes, ctx);
  } catch (const ProtocolError&) {
    // A protocol error goes on to run() and ends the connection; running_ is restored first, as on
    // the normal way out.
    running_ = outer;
    throw;
  } catch (const std::exception& e) {
    // Anything unforeseen fails the request, not the connection.
    sendError(ctx, SqlError(50000, std::string("The SQL Server stand-in failed: ") + e.what()));
  }
  running_ = outer;
}

// Runs nodes in order and catches errors one node at a time, so that the next statement may still
// run after a failure. Nested blocks use the same Ctx, which is how a stop deep inside ends the
// outer levels too.
void Session::runNodes(std::span<const sql::Node> nodes, Ctx& ctx) {
  for (const auto& n : nodes) {
    if (ctx.aborted || ctx.returned || cancelled_ || (fd_ < 0 && !scriptError_.empty())) return;
    try {
      switch (n.kind) {
        case sql::Node::Simple:
          runSimple(n.toks, ctx);
          break;
        case sql::Node::If:
          // The first body node is the THEN branch and the second, if there is one, the ELSE. A
          // single node is passed on as a span of length one.
          if (condition(n.toks, ctx)) runNodes({&n.body[0], 1}, ctx);
          else if (n.body.size() > 1) runNodes({&n.body[1], 1}, ctx);
          break;
        case sql::Node::Block:
          runNodes(n.body, ctx);
          break;
      }
    } catch (const SqlError& e) {
      if (!cancelled_) sendError(ctx, e);
      if (transactionLost_) {
        // SQLite ended the whole transaction (an interrupted write does): so does the session.
        transactionLost_ = false;
        // SQLite's side is already gone and sqliteTxn_ is false, so this only resets the count,
        // releases the locks and tells the client.
        if (trancount_ > 0) rollbackTransaction(&ctx);
      }
      if (cancelled_) {
        // Stops the remaining nodes of this request; the DONE for the cancel comes from
        // finishBatch.
        ctx.aborted = true;
        return;
      }
      // Under XACT_ABORT any error inside a transaction undoes it and ends the batch. Otherwise
      // only errors that statementLevel does not accept end the batch, and the transaction stays
      // open.
      if (xactAbort_ && trancount_ > 0) {
        rollbackTransaction(&ctx);
        ctx.aborted = true;
      } else if (!statementLevel(e.number)) {
        ctx.aborted = true;
      }
    }
  }
}

// Computes the expression in the tokens from b up to but not including e by having SQLite run it
// as a SELECT. Only the first column of the first row counts, and no row gives NULL.
Value Session::evaluate(const std::vector<Tok>& toks, size_t b, size_t e, Ctx& ctx) {
  if (b >= e) throw SqlError(102, "Incorrect syntax near the end of the statement.");
  auto tr = sql::translateExpr(toks, b, e);
  Stmt st(prepare("SELECT " + tr.sql));
  bind(st.get(), tr.params, ctx);
  int rc = sqlite3_step(st.get());
  if (rc == SQLITE_ROW) return columnValue(st.get(), 0);
  if (rc != SQLITE_DONE) fail(rc, tr.sql);
  return Value::null();
}

bool Session::condition(const std::vector<Tok>& toks, Ctx& ctx) {
  auto tr = sql::translateExpr(toks, 0, toks.size());
  // The CASE turns the unknown result of a comparison with NULL into 0, so that an IF takes its
  // ELSE branch then.
  Stmt st(prepare("SELECT CASE WHEN (" + tr.sql + ") THEN 1 ELSE 0 END"));
  bind(st.get(), tr.params, ctx);
  int rc = sqlite3_step(st.get());
  if (rc != SQLITE_ROW) fail(rc, tr.sql);
  return sqlite3_column_int(st.get(), 0) != 0;
}

// Compiles exactly one statement; the caller has to finalize it, through Stmt or CachedStmt.
sqlite3_stmt* Session::prepare(const std::string& sqlText) {
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sqlText.c_str(), static_cast<int>(sqlText.size()), &st, &tail);
  if (rc != SQLITE_OK) fail(rc, sqlText);
  // SQLite reports success but no statement for a text that is empty or only a comment.
  if (!st) throw SqlError(102, "Incorrect syntax near the end of the statement.");
  // SQLite compiles only the first statement and would silently leave the rest unrun, so anything
  // after it is an error. The statement is finalized first, as no owner has it yet.
  if (tail && !trim(tail).empty()) {
    sqlite3_finalize(st);
    throw SqlError(102, "Incorrect syntax near '" + trim(tail).substr(0, 20) + "'.");
  }
  return st;
}

// Gives each parameter its value, from the session for names with @@ and from ctx.vars for the
// others. Names must come in lower case, the form in which the variables are stored.
void Session::bind(sqlite3_stmt* st, const std::vector<std::string>& params, Ctx& ctx) {
  for (size_t k = 0; k < params.size(); ++k) {
    const std::string& n = params[k];
    Value v;
    if (n.rfind("@@", 0) == 0) {
      // The scope identity lives in the Ctx, so inserts inside a nested sp_executesql, which has
      // its own Ctx, do not change it for the caller. @@identity belongs to the session and does
      // see them.
      if (n == "@@scope_identity") v = ctx.scopeIdentity;
      else if (n == "@@identity") v = identity_;
      else if (n == "@@trancount") v = Value::integer(trancount_);
      else if (n == "@@rowcount") v = Value::integer(rowcount_);
      else if (n == "@@error") v = Value::integer(lastError_);
      else if (n == "@@spid") v = Value::integer(spid_);
      else if (n == "@@version")
        v = Value::text(std::string("Microsoft SQL Server 2022 - SQL Server stand-in ") + STANDIN_VERSION +
                        " over SQLite " + sqlite3_libversion());
      else if (n == "@@servername") v = Value::text("standin");
      else if (n == "@@servicename") v = Value::text("MSSQLSERVER");
      else if (n == "@@language") v = Value::text("us_english");
      else if (n == "@@max_precision") v = Value::integer(38);
      else if (n == "@@textsize") v = Value::integer(2147483647);
      else if (n == "@@datefirst") v = Value::integer(7);
      else if (n == "@@lock_timeout") v = Value::integer(-1);
      else if (n == "@@fetch_status") v = Value::integer(-1);
      else if (n == "@@options") v = Value::integer(nocount_ ? 512 : 0);
      else if (n == "@@microsoftversion") v = Value::integer(0x10000000 | 1000);
    } else {
      auto it = ctx.vars.find(n);
      if (it == ctx.vars.end()) {
        std::string shown = n;
        throw SqlError(137, "Must declare the scalar variable \"" + shown + "\".", 2);
      }
      v = it->second;
    }
    // SQLite counts parameters from 1, the list from 0.
    int idx = static_cast<int>(k + 1);
    switch (v.kind) {
      case Value::Kind::Null:
        sqlite3_bind_null(st, idx);
        break;
      case Value::Kind::Int:
        sqlite3_bind_int64(st, idx, v.i);
        break;
      case Value::Kind::Real:
        sqlite3_bind_double(st, idx, v.d);
        break;
      case Value::Kind::Text:
        // SQLite must make its own copy, because v is gone at the end of this pass while the
        // statement still has to run. The explicit length keeps zero bytes inside the text.
        sqlite3_bind_text(st, idx, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
        break;
      case Value::Kind::Blob:
        sqlite3_bind_blob(st, idx, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
        break;
    }
  }
}

// Decides by the first word. What the session has to do itself, such as transactions, variables
// and messages, is handled here; everything else goes to the translator and on to SQLite.
void Session::runSimple(const std::vector<Tok>& toks, Ctx& ctx) {
  if (toks.empty()) return;
  const Tok& f = toks[0];
  if (f.type != Tok::Word) throw SqlError(102, "Incorrect syntax near '" + f.v + "'.");
  std::string w = upper(f.v);
  // Gives an empty text past the end or for a token that is not a word, so the tests below need no
  // length checks.
  auto word = [&](size_t k) { return k < toks.size() && toks[k].type == Tok::Word ? upper(toks[k].v) : std::string(); };
  if (w == "BEGIN") {
    std::string w1 = word(1);
    if (w1 == "TRAN" || w1 == "TRANSACTION") return beginTransaction(&ctx);
    if (w1 == "DISTRIBUTED") return beginTransaction(&ctx);
    throw SqlError(50000, "The SQL Server stand-in does not support BEGIN " + w1 + ".");
  }
  if (w == "COMMIT") return commitTransaction(&ctx);
  if (w == "ROLLBACK") {
    size_t k = 1;
    if (word(k) == "TRAN" || word(k) == "TRANSACTION" || word(k) == "WORK") ++k;
    if (k < toks.size() && toks[k].isName() && trancount_ > 0) {
      // ROLLBACK TRAN savepoint: back to it, the transaction stays open.
      std::string sp = toks[k].v;
      if (!sqliteTxn_) return;
      char* err = nullptr;
      // A name may be a savepoint's or the transaction's own. When SQLite knows no such savepoint,
      // the code goes on and rolls the whole transaction back.
      int rc = sqlite3_exec(db_, ("ROLLBACK TO SAVEPOINT \"" + sp + "\"").c_str(), nullptr, nullptr, &err);
      sqlite3_free(err);
      if (rc == SQLITE_OK) return;
    }
    return rollbackTransaction(&ctx);
  }
  if (w == "SAVE") {
    size_t k = 1;
    if (word(k) == "TRAN" || word(k) == "TRANSACTION") ++k;
    if (k >= toks.size()) throw SqlError(102, "Incorrect syntax near 'SAVE'.");
    if (trancount_ == 0) throw SqlError(628, "Cannot issue SAVE TRANSACTION when there is no active transaction.");
    ensureSqliteTransaction();
    execPlain("SAVEPOINT \"" + toks[k].v + "\"");
    return;
  }
  if (w == "SET") return runSet(toks, ctx);
  if (w == "DECLARE") return runDeclare(toks, ctx);
  if (w == "PRINT") {
    Value v = evaluate(toks, 1, toks.size(), ctx);
    // PRINT of NULL sends an empty line.
    sendInfo(ctx, 0, v.isNull() ? "" : (v.kind == Value::Kind::Text ? v.s : v.literal()));
    return;
  }
  if (w == "USE") {
    if (toks.size() < 2) throw SqlError(102, "Incorrect syntax near 'USE'.");
    // Only databases that exist: the session's own and the system ones.
    const std::string want = toks[1].v;
    bool known = false;
    for (const std::string& name : {login_database_, std::string("master"), std::string("tempdb"), std::string("msdb")})
      known = known || upper(name) == upper(want);
    if (!known)
      throw SqlError(911, "Database '" + want + "' does not exist. Make sure that the name is entered correctly.");
    std::string old = database_;
    // Only the name changes; the SQLite connection stays the same. Keys of application locks
    // contain this name, so a lock taken before a USE has a different key after it.
    database_ = want;
    beforeToken(ctx);
    out_.envChange(1, database_, old);
    sendInfo(ctx, 5701, "Changed database context to '" + database_ + "'.");
    return;
  }
  if (w == "EXEC" || w == "EXECUTE") return runExecuteSql(toks, ctx);
  if (w == "CREATE" && word(1) == "SCHEMA") return createSchema(toks);
  if (w == "RETURN") {
    // Ends only the text that belongs to this Ctx; a batch that called it through sp_executesql
    // goes on.
    ctx.returned = true;
    return;
  }
  if (w == "CHECKPOINT") return;
  if (w == "RAISERROR") {
    // RAISERROR('text', severity, state)
    size_t open = 1;
    if (open >= toks.size() || !toks[open].op("(")) throw SqlError(102, "Incorrect syntax near 'RAISERROR'.");
    std::vector<Value> args;
    int depth = 0;
    size_t start = open + 1;
    // Splits at commas on the first parenthesis level, so commas inside a nested call stay in
    // their argument. The scan begins at the opening parenthesis, which brings the depth to 1; the
    // closing one brings it back to 0 and ends the last argument.
    for (size_t k = open; k < toks.size(); ++k) {
      if (toks[k].op("(")) ++depth;
      if (toks[k].op(")") && --depth == 0) {
        args.push_back(evaluate(toks, start, k, ctx));
        break;
      }
      if (depth == 1 && toks[k].op(",")) {
        args.push_back(evaluate(toks, start, k, ctx));
        start = k + 1;
      }
    }
    std::string text = !args.empty() ? (args[0].kind == Value::Kind::Text ? args[0].s : args[0].literal()) : "";
    // With only a text given, severity 16 and state 1 are used.
    int severity = args.size() > 1 ? static_cast<int>(args[1].i) : 16;
    int state = args.size() > 2 ? static_cast<int>(args[2].i) : 1;
    // Up to severity 10 the text is only a message and the batch goes on. Above that it is thrown
    // and handled by runNodes like any other error.
    if (severity <= 10) return sendInfo(ctx, 50000, text);
    throw SqlError(50000, text, state, severity);
  }
  if (w == "THROW") {
    std::vector<std::pair<size_t, size_t>> parts;
    size_t start = 1;
    for (size_t k = 1; k <= toks.size(); ++k)
      if (k == toks.size() || toks[k].op(",")) {
        parts.push_back({start, k});
        start = k + 1;
      }
    // Number, message and state are all required, so a THROW with fewer parts is a syntax error.
    // The severity is always 16.
    if (parts.size() < 3) throw SqlError(102, "Incorrect syntax near 'THROW'.");
    Value num = evaluate(toks, parts[0].first, parts[0].second, ctx);
    Value msg = evaluate(toks, parts[1].first, parts[1].second, ctx);
    Value state = evaluate(toks, parts[2].first, parts[2].second, ctx);
    throw SqlError(static_cast<int>(num.i), msg.s, static_cast<int>(state.i), 16);
  }
  if (w == "WHILE" || w == "GOTO" || w == "BREAK" || w == "CONTINUE" || w == "WAITFOR" || w == "MERGE" ||
      w == "GRANT" || w == "REVOKE" || w == "DENY")
    throw SqlError(50000, "The SQL Server stand-in does not support " + w + ".");
  if (w == "ELSE" || w == "END") throw SqlError(156, "Incorrect syntax near the keyword '" + w + "'.");
  if (running_) {
    // Translations are stored under the address of the token list inside the parsed batch. That is
    // valid because runBatch holds the batch while it runs, and it means that a batch found in the
    // cache is not translated again.
    auto it = running_->translations.find(&toks);
    if (it == running_->translations.end()) it = running_->translations.emplace(&toks, sql::translate(toks)).first;
    return runTranslated(it->second, ctx);
  }
  runTranslated(sql::translate(toks), ctx);
}

void Session::runSet(const std::vector<Tok>& toks, Ctx& ctx) {
  if (toks.size() >= 3 && toks[1].type == Tok::Var) {
    std::string name = lower(toks[1].v);
    auto it = ctx.vars.find(name);
    if (it == ctx.vars.end()) throw SqlError(137, "Must declare the scalar variable \"" + toks[1].v + "\".", 2);
    const Tok& op = toks[2];
    // Computed before the assignment, so that SET @n = @n + 1 reads the old value.
    Value v = evaluate(toks, 3, toks.size(), ctx);
    if (op.op("=")) {
      it->second = v;
    } else if (op.op("+=") || op.op("-=") || op.op("*=") || op.op("/=")) {
      // Rewrites @n *= 2 + 3 as @n * @__rhs, with the right side already computed. With @n at 4
      // the result is 20; pasting the tokens together would give 11.
      std::vector<Tok> e = {{Tok::Var, toks[1].v}, {Tok::Op, op.v.substr(0, 1)}, {Tok::Var, "@__rhs"}};
      ctx.vars["@__rhs"] = v;
      // SQLite's + adds numbers, so joining texts needs ||.
      if (op.op("+=") && (it->second.kind == Value::Kind::Text)) e[1].v = "||";
      it->second = evaluate(e, 0, e.size(), ctx);
      ctx.vars.erase("@__rhs");
    } else {
      throw SqlError(102, "Incorrect syntax near '" + op.v + "'.");
    }
    return;
  }
  std::string opt = toks.size() > 1 ? upper(toks[1].v) : "";
  // The setting is the last token, whatever stands between it and the option's name.
  std::string val = toks.empty() ? "" : upper(toks.back().v);
  bool on = val == "ON";
  if (opt == "NOCOUNT") nocount_ = on;
  else if (opt == "IDENTITY_INSERT") {
    // SET IDENTITY_INSERT [dbo.]table ON|OFF: one table at a time.
    std::string table;
    // The last name before ON or OFF wins, so dbo.Orders gives Orders.
    for (size_t k = 2; k + 1 < toks.size(); ++k)
      if (toks[k].isName()) table = toks[k].v;
    // ON replaces the table named before. OFF has an effect only when it names the current table.
    if (on) identityInsertTable_ = table;
    else if (iequals(identityInsertTable_, table)) identityInsertTable_.clear();
  }
  else if (opt == "IMPLICIT_TRANSACTIONS") implicitTransactions_ = on;
  else if (opt == "XACT_ABORT") xactAbort_ = on;
  // Every other option (ANSI_*, TEXTSIZE, QUOTED_IDENTIFIER, DATEFORMAT, ISOLATION LEVEL, …) is accepted.
}

// Splits the list like declaredNames, at commas outside parentheses, so decimal(10,2) stays in one
// piece. Each variable is stored before the next one is read, so in DECLARE @a int = 1, @b int =
// @a the second can use the first.
void Session::runDeclare(const std::vector<Tok>& toks, Ctx& ctx) {
  size_t start = 1;
  int depth = 0;
  for (size_t k = 1; k <= toks.size(); ++k) {
    bool end = k == toks.size();
    if (!end && toks[k].op("(")) ++depth;
    if (!end && toks[k].op(")")) --depth;
    if (!(end || (depth == 0 && toks[k].op(",")))) continue;
    if (k > start) {
      if (toks[start].type != Tok::Var) throw SqlError(102, "Incorrect syntax near '" + toks[start].v + "'.");
      // Everything up to the first "=" is the type, and what follows is the value; without one, eq
      // stays at the end of the piece.
      size_t eq = k;
      for (size_t q = start + 1; q < k; ++q)
        if (toks[q].op("=")) {
          eq = q;
          break;
        }
      size_t typeStart = start + 1;
      if (typeStart < eq && toks[typeStart].is("AS")) ++typeStart;
      std::string type = sql::joinTokens(toks, typeStart, eq);
      if (iequals(type, "TABLE") || upper(type).rfind("TABLE", 0) == 0 || iequals(type, "CURSOR"))
        throw SqlError(50000, "The SQL Server stand-in does not support table or cursor variables.");
      Value v;
      // The value is converted to the declared type, so DECLARE @n int = '42' stores the integer
      // 42.
      if (eq < k) v = coerce(evaluate(toks, eq + 1, k, ctx), type);
      ctx.vars[lower(toks[start].v)] = v;
    }
    start = k + 1;
  }
}

void Session::runExecuteSql(const std::vector<Tok>& toks, Ctx& ctx) {
  // EXEC sp_executesql N'…' [, N'@a int, …' [, @a = value | value, …]]
  size_t k = 1;
  std::string returnVar;
  if (k + 2 < toks.size() && toks[k].type == Tok::Var && toks[k + 1].op("=")) {  // EXEC @ret = proc
    returnVar = lower(toks[k].v);
    k += 2;
  }
  std::string proc;
  // Walks a dotted name and keeps its last part, so sys.sp_executesql gives sp_executesql.
  while (k < toks.size() && (toks[k].isName() || toks[k].op("."))) {
    if (toks[k].isName()) proc = toks[k].v;
    ++k;
  }
  const std::string procName = lower(proc);
  if (procName != "sp_executesql" && procName != "sp_getapplock" && procName != "sp_releaseapplock")
    throw SqlError(2812, "Could not find stored procedure '" + proc + "'.", 62);
  std::vector<std::pair<size_t, size_t>> args;
  size_t start = k;
  int depth = 0;
  // Collects the arguments as token ranges without the end token; they are evaluated later, once
  // it is known which procedure needs them.
  for (size_t q = k; q <= toks.size(); ++q) {
    bool end = q == toks.size();
    if (!end && toks[q].op("(")) ++depth;
    if (!end && toks[q].op(")")) --depth;
    if (end || (depth == 0 && toks[q].op(","))) {
      if (q > start) args.push_back({start, q});
      start = q + 1;
    }
  }
  if (procName != "sp_executesql") {
    // Checked before the procedure runs, so that no lock is taken when its result has nowhere to
    // go.
    if (!returnVar.empty() && !ctx.vars.contains(returnVar))
      throw SqlError(137, "Must declare the scalar variable \"" + returnVar + "\".", 2);
    std::vector<ProcArg> procArgs;
    for (auto [ab, ae] : args) {
      ProcArg a;
      // "@name = value" has at least three tokens; anything shorter is an argument by position.
      // The value starts two tokens later.
      if (ae - ab >= 3 && toks[ab].type == Tok::Var && toks[ab + 1].op("=")) {
        a.name = toks[ab].v;
        ab += 2;
      }
      a.value = evaluate(toks, ab, ae, ctx);
      procArgs.push_back(std::move(a));
    }
    int32_t status = runAppLockProc(procName, procArgs, ctx);
    if (!returnVar.empty()) ctx.vars[returnVar] = Value::integer(status);
    return;
  }
  if (args.empty()) throw SqlError(201, "Procedure or function 'sp_executesql' expects parameter '@statement', which was not supplied.");
  Value stmt = evaluate(toks, args[0].first, args[0].second, ctx);
  Value decl = args.size() > 1 ? evaluate(toks, args[1].first, args[1].second, ctx) : Value::text("");
  // The inner text sees only its own parameters, not the caller's variables. The rpc flag is
  // handed on, so that both write the same kind of DONE token.
  Ctx inner;
  inner.rpc = ctx.rpc;
  auto names = declaredNames(decl.s);
  for (size_t a = 2; a < args.size(); ++a) {
    auto [ab, ae] = args[a];
    std::string name;
    if (ae - ab >= 3 && toks[ab].type == Tok::Var && toks[ab + 1].op("=")) {
      name = lower(toks[ab].v);
      ab += 2;
    } else if (a - 2 < names.size()) {
      name = names[a - 2];
    }
    // OUTPUT is no part of the expression and has to go before the value is evaluated.
    if (ae > ab && (toks[ae - 1].is("OUTPUT") || toks[ae - 1].is("OUT"))) --ae;
    // Evaluated with the caller's Ctx, since the expression may use the caller's variables.
    if (!name.empty()) inner.vars[name] = evaluate(toks, ab, ae, ctx);
  }
  // The caller's held-back DONE belongs before anything that the inner statements write.
  beforeToken(ctx);
  // The inner statements' results go out as part of this batch.
  inner.pending = false;
  runBatch(stmt.s, inner);
  // The inner batch leaves its last DONE held back in its own Ctx. It is written here with the
  // flag for more, because the outer batch still sends the final one.
  if (inner.pending) {
    out_.done(tds::kDone, static_cast<uint16_t>(inner.pendingStatus | tds::kDoneMore), inner.pendingCmd,
              inner.pendingCount);
  }
  // Passed on so that an RPC around this batch reports the failure in its return status and its
  // last DONE.
  if (inner.anyError) ctx.anyError = true;
}

std::string Session::appLockKey(const std::string& principal, std::string resource) const {
  // nvarchar(255): longer names are cut, and compared byte for byte.
  size_t chars = 0, cut = 0;
  // Counts characters by skipping UTF-8 continuation bytes and stops at the first byte of the
  // 256th, so the cut does not split a character.
  for (; cut < resource.size(); ++cut)
    if ((static_cast<unsigned char>(resource[cut]) & 0xC0) != 0x80 && ++chars > 255) break;
  resource.resize(cut);
  // The separator keeps the parts apart: without it, principal "ab" with resource "c" would equal
  // "a" with "bc". Only the database name is folded to lower case.
  return lower(database_) + '\x1f' + principal + '\x1f' + resource;
}

// Called by SQLite while a statement of this session runs. The arguments are principal, resource
// and lock owner.
void Session::fnAppLockMode(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto* self = static_cast<Session*>(sqlite3_user_data(ctx));
  auto arg = [&](int k) {
    // SQLite gives a null pointer for a NULL argument; it counts as an empty text here.
    const unsigned char* t = k < argc ? sqlite3_value_text(argv[k]) : nullptr;
    return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
  };
  const std::string ownerName = lower(trim(arg(2)));
  if (ownerName != "transaction" && ownerName != "session") {
    // The error goes back through SQLite's own call, because a C++ exception must not pass through
    // its C code. It then appears as the failure of the running statement.
    sqlite3_result_error(ctx, ("Option '" + arg(2) + "' not recognized for '@LockOwner' parameter").c_str(), -1);
    return;
  }
  AppLocks::Owner owner{self->lockSession_, 0};
  // Owner 0 stands for the session. Without an open transaction the largest number is used, which
  // no descriptor reaches, as they count up from 0x10001.
  if (ownerName == "transaction") owner.transaction = self->trancount_ > 0 ? self->descriptor_ : ~uint64_t{0};
  const std::string mode = self->server_.appLocks().modeOf(self->appLockKey(arg(0), arg(1)), owner);
  sqlite3_result_text(ctx, mode.c_str(), static_cast<int>(mode.size()), SQLITE_TRANSIENT);
}

// Runs sp_getapplock or sp_releaseapplock for both the RPC and the EXEC path and gives back the
// procedure's return code. The order in names is the order for arguments without a name.
int32_t Session::runAppLockProc(const std::string& proc, const std::vector<ProcArg>& args, Ctx& ctx) {
  const bool get = proc == "sp_getapplock";
  const std::vector<std::string> names = get ? std::vector<std::string>{"@resource", "@lockmode", "@lockowner",
                                                                        "@locktimeout", "@dbprincipal"}
                                             : std::vector<std::string>{"@resource", "@lockowner", "@dbprincipal"};
  // A call that cannot run is an error; a value the procedure refuses only
  // a message. Neither ends the batch: the caller sees -999 and goes on.
  auto invalid = [&](int number, const std::string& text) {
    sendError(ctx, SqlError(number, text));
    return -999;
  };
  auto refused = [&](const std::string& text) {
    sendInfo(ctx, 0, text);
    return -999;
  };
  std::map<std::string, Value> given;
  for (size_t k = 0; k < args.size(); ++k) {
    std::string n = args[k].name.empty() ? (k < names.size() ? names[k] : std::string()) : lower(args[k].name);
    if (n.empty()) return invalid(8144, "Procedure or function " + proc + " has too many arguments specified.");
    if (std::find(names.begin(), names.end(), n) == names.end())
      return invalid(8145, args[k].name + " is not a parameter for procedure " + proc + ".");
    // When a parameter is given twice, the later value counts.
    given[n] = args[k].value;
  }
  // A missing parameter and a NULL are treated alike: both give no text, so the default or the
  // error for a missing parameter applies.
  auto text = [&](const std::string& n) -> std::optional<std::string> {
    auto it = given.find(n);
    if (it == given.end() || it->second.isNull()) return std::nullopt;
    const Value& v = it->second;
    return v.kind == Value::Kind::Text ? v.s : v.literal();
  };

  std::optional<std::string> resource = text("@resource");
  if (!resource)
    return invalid(201, "Procedure or function '" + proc + "' expects parameter '@Resource', which was not supplied.");
  const std::string principal = text("@dbprincipal").value_or("public");
  const std::string key = appLockKey(principal, *resource);

  const std::string ownerName = lower(trim(text("@lockowner").value_or("Transaction")));
  if (ownerName != "transaction" && ownerName != "session")
    return refused("Option '" + *text("@lockowner") + "' not recognized for '@LockOwner' parameter");
  AppLocks::Owner owner{lockSession_, 0};
  if (ownerName == "transaction") {
    // Only taking a lock needs a transaction. A release without one goes on with an owner that
    // holds nothing and ends in error 1223 below.
    if (trancount_ == 0 && get)
      return refused("You attempted to acquire a transactional application lock without an active transaction.");
    owner.transaction = trancount_ > 0 ? descriptor_ : ~uint64_t{0};
  }

  if (!get) {
    if (!server_.appLocks().release(key, owner))
      return invalid(1223, "Cannot release the application lock (Database Principal: '" + principal +
                               "', Resource: '" + *resource + "') because it is not currently held.");
    log("application lock released: " + *resource);
    return 0;
  }

  std::optional<std::string> modeName = text("@lockmode");
  if (!modeName)
    return invalid(201, "Procedure or function 'sp_getapplock' expects parameter '@LockMode', which was not supplied.");
  std::optional<AppLocks::Mode> mode = AppLocks::modeNamed(*modeName);
  if (!mode)
    return refused("Option '" + *modeName + "' not recognized for '@LockMode' parameter");
  // Without @LockTimeout, @@LOCK_TIMEOUT (-1): no limit, as any negative value.
  std::optional<std::chrono::milliseconds> timeout;
  if (auto t = text("@locktimeout")) {
    char* end = nullptr;
    std::string v = trim(*t);
    long long ms = std::strtoll(v.c_str(), &end, 10);
    // The whole trimmed text must be a number, so "10s" is refused.
    if (v.empty() || !end || *end != '\0')
      return invalid(8114, "Error converting data type nvarchar to int.");
    // A negative number leaves the limit unset, and the wait then has no end of its own.
    if (ms >= 0) timeout = std::chrono::milliseconds(ms);
  }
  // A wait ends early on an attention or a closed connection.
  int rc = server_.appLocks().acquire(key, *mode, owner, timeout, [this] { return attentionPending(); });
  log("application lock " + *modeName + " on '" + *resource + "' for the " + ownerName + ": " + std::to_string(rc));
  // The wait was broken off, so this is handled as a cancel: the exception unwinds the request and
  // no return code is sent.
  if (rc == -2) {
    cancelled_ = true;
    throw SqlError(0, "cancelled");
  }
  return rc;
}

// CREATE SCHEMA name [AUTHORIZATION owner]: a SQLite database of its own
// beside the main file, attached under the schema's name, so that
// name.table works as in SQL Server. Connections opened later attach it too.
void Session::createSchema(const std::vector<Tok>& toks) {
  if (toks.size() < 3 || !toks[2].isName()) throw SqlError(102, "Incorrect syntax near 'SCHEMA'.");
  const std::string name = toks[2].v;
  // Compared without regard to case, because SQLite also finds attached databases that way.
  for (const auto& s : catalog_.schemas)
    if (iequals(s, name)) throw SqlError(2714, "There is already an object named '" + name + "' in the database.", 6);
  if (!validSchemaName(name))
    throw SqlError(50000, "The SQL Server stand-in takes schema names of letters, digits and underscores only, "
                          "other than dbo and sys: '" + name + "'.");
  // SQLite cannot change a database to WAL inside a transaction, so the request is refused before
  // anything has been attached.
  if (trancount_ > 0) throw SqlError(50000, "The SQL Server stand-in cannot create a schema inside a transaction.");
  execPlain("ATTACH DATABASE " + sqlText(schemaFile(server_.config().databaseFile, name)) + " AS \"" + name + "\"");
  execPlain("PRAGMA \"" + name + "\".journal_mode = WAL");
  // Entered only after both steps worked, so that a failed one leaves no name behind. The
  // catalogue views are then made again from the longer list.
  catalog_.schemas.push_back(name);
  createCatalogViews(db_, catalog_);
}

// Runs one translated statement: opens the transactions it needs, adapts an INSERT to the identity
// column, steps it, and reports the rows or the count.
void Session::runTranslated(const sql::Translation& tr, Ctx& ctx) {
  // With implicit transactions on, the first statement of any kind but Other opens one, and it
  // stays open until a commit or rollback.
  if (implicitTransactions_ && trancount_ == 0 && tr.kind != sql::Translation::Other) beginTransaction(&ctx);
  // Inside a transaction even a SELECT takes SQLite's write lock here. Without one, SQLite commits
  // each statement by itself.
  if (trancount_ > 0) ensureSqliteTransaction();
  // A copy, because the translation is kept for later runs and must not be changed.
  std::string sqlText = tr.sql;
  if (tr.kind == sql::Translation::Insert) {
    // The identity column: given a value only under SET IDENTITY_INSERT, and
    // left out of an INSERT that names no columns, as SQL Server does.
    // SQLite's parsed schema answers without a query.
    const char* schema = nullptr;
    // Asked about "rowid", SQLite describes the INTEGER PRIMARY KEY column that stands for it, so
    // autoinc tells whether the table has an identity.
    int autoinc = 0;
    for (const char* sc : {"main", "temp"}) {
      if (sqlite3_table_column_metadata(db_, sc, tr.table.c_str(), "rowid", nullptr, nullptr, nullptr, nullptr,
                                        &autoinc) == SQLITE_OK) {
        schema = sc;
        break;
      }
    }
    if (schema && autoinc) {
      // Adds the list of all columns but the key. For a table with identity id and columns a and
      // b, INSERT INTO T VALUES (1, 2) gets ("a", "b") put in, so the two values do not land in id
      // and a.
      if (tr.columnListAt != std::string::npos) {
        std::string others;
        Stmt q(prepare(std::string("SELECT name FROM pragma_table_info(?1, '") + schema + "') WHERE pk <> 1 ORDER BY cid"));
        sqlite3_bind_text(q.get(), 1, tr.table.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(q.get()) == SQLITE_ROW) {
          std::string quoted = "\"";
          for (const char* p = reinterpret_cast<const char*>(sqlite3_column_text(q.get(), 0)); *p; ++p)
            quoted += *p == '"' ? std::string("\"\"") : std::string(1, *p);
          others += (others.empty() ? "" : ", ") + quoted + "\"";
        }
        sqlText.insert(tr.columnListAt, " (" + others + ")");
      } else if (!iequals(identityInsertTable_, tr.table)) {
        // Looks for the identity among the named columns. A name SQLite does not know is passed
        // over here and reported by the prepare below.
        for (const auto& c : tr.insertColumns) {
          int pk = 0, ai = 0;
          if (sqlite3_table_column_metadata(db_, schema, tr.table.c_str(), c.c_str(), nullptr, nullptr, nullptr, &pk,
                                            &ai) == SQLITE_OK &&
              pk && ai)
            throw SqlError(544, "Cannot insert explicit value for identity column in table '" + tr.table +
                                    "' when IDENTITY_INSERT is set to OFF.");
        }
      }
    }
  }
  // The cache key is the final text, with any column list that was put in. DDL and other
  // statements are prepared for one run and then finalized.
  CachedStmt st(*this, sqlText, tr.kind != sql::Translation::Ddl && tr.kind != sql::Translation::Other);
  bind(st.get(), tr.params, ctx);
  int ncols = sqlite3_column_count(st.get());
  if (ncols > 0 && tr.kind == sql::Translation::Query) {
    if (!tr.assignVars.empty()) {
      int64_t rows = 0;
      int rc;
      // SELECT @a = x sends no result. Each row overwrites the variables, so the last one wins,
      // and with no row they keep their values.
      while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        ++rows;
        for (int c = 0; c < ncols && static_cast<size_t>(c) < tr.assignVars.size(); ++c) {
          auto it = ctx.vars.find(tr.assignVars[static_cast<size_t>(c)]);
          if (it == ctx.vars.end())
            throw SqlError(137, "Must declare the scalar variable \"" + tr.assignVars[static_cast<size_t>(c)] + "\".", 2);
          it->second = columnValue(st.get(), c);
        }
      }
      if (rc != SQLITE_DONE) fail(rc, tr.sql);
      rowcount_ = rows;
      return;
    }
    sendResults(st.get(), tr, ctx);
    return;
  }
  int64_t changes;
  if (ncols > 0) {
    // INSERT … OUTPUT: its rows are a result.
    sendResults(st.get(), tr, ctx);
    // SQLite sets the count only when the statement has finished, and sendResults steps it to the
    // end. It also reports the statement, which is why the last line of this method does so only
    // for ncols 0.
    changes = sqlite3_changes64(db_);
  } else {
    int rc;
    // Rows that a statement of another kind may return are stepped over, since it takes effect
    // fully only when it has run to its end.
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) fail(rc, tr.sql);
    changes = sqlite3_changes64(db_);
  }
  // Statements that belong to the translated one. They run after the change count has been read,
  // because they may overwrite it.
  for (const auto& extra : tr.after) {
    char* err = nullptr;
    int erc = sqlite3_exec(db_, extra.c_str(), nullptr, nullptr, &err);
    sqlite3_free(err);
    if (erc != SQLITE_OK && !tr.ignoreAfterErrors) fail(erc, extra);
  }
  uint16_t cmd = 0;
  switch (tr.kind) {
    case sql::Translation::Insert:
      cmd = 0xC3;
      break;
    case sql::Translation::Update:
      cmd = 0xC5;
      break;
    case sql::Translation::Delete:
      cmd = 0xC4;
      break;
    default:
      rowcount_ = 0;
      return;  // DDL: no count
  }
  rowcount_ = changes;
  // An insert that added no row leaves the last identity values as they were.
  if (tr.kind == sql::Translation::Insert && changes > 0) {
    // An identity (AUTOINCREMENT rowid) table: SQLite's parsed schema tells, without a query.
    int autoinc = 0;
    for (const char* schema : {"main", "temp"}) {
      if (sqlite3_table_column_metadata(db_, schema, tr.table.c_str(), "rowid", nullptr, nullptr, nullptr, nullptr,
                                        &autoinc) == SQLITE_OK)
        break;
    }
    if (autoinc) {
      // This is the last row's number: an insert that gets 5, 6 and 7 reports 7.
      int64_t id = sqlite3_last_insert_rowid(db_);
      ctx.scopeIdentity = Value::integer(id);
      identity_ = ctx.scopeIdentity;
      // Only an insert inside a transaction can be rolled back, so only then is a mark needed. max
      // keeps it from falling when IDENTITY_INSERT puts in a lower number.
      if (sqliteTxn_) {
        int64_t& high = identityHigh_[lower(tr.table)];
        high = std::max(high, id);
      }
    }
  }
  if (ncols == 0) statementDone(ctx, nocount_ ? 0 : tds::kDoneCount, cmd, static_cast<uint64_t>(changes));
}

// Sends a result set. The columns must be described before the first row goes out, while SQLite
// has types per value, so a type is sought in the translator's hint, then in the declared type,
// and last in the values of the first rows.
void Session::sendResults(sqlite3_stmt* st, const sql::Translation& tr, Ctx& ctx) {
  int ncols = sqlite3_column_count(st);
  std::vector<tds::Column> cols(static_cast<size_t>(ncols));
  std::vector<bool> known(static_cast<size_t>(ncols), false);
  // The translator's list is used only when it has as many entries as SQLite has columns;
  // otherwise its positions could not be relied on.
  bool listMatches = tr.listKnown && tr.aliases.size() == static_cast<size_t>(ncols);
  for (int i = 0; i < ncols; ++i) {
    auto& c = cols[static_cast<size_t>(i)];
    size_t ui = static_cast<size_t>(i);
    const char* origin = sqlite3_column_origin_name(st, i);
    const char* name = sqlite3_column_name(st, i);
    std::string n = name ? name : "";
    if (listMatches) {
      // An alias wins, then the table's own spelling for a plain column. An expression without an
      // alias gets no name, where SQLite would show its text.
      if (!tr.aliases[ui].empty()) n = tr.aliases[ui];
      else if (origin && tr.simpleColumn[ui]) n = origin;
      else if (!tr.simpleColumn[ui]) n = "";
    } else if (origin && iequals(origin, n)) {
      n = origin;
    }
    c.name = n;
    std::string hint = listMatches ? tr.types[ui] : "";
    // A usable hint settles the column, and the lookup in the table is skipped.
    if (!hint.empty() && columnFor(hint, c)) {
      known[ui] = true;
      continue;
    }
    const char* decl = sqlite3_column_decltype(st, i);
    std::string declared = decl ? decl : "";
    const char* table = sqlite3_column_table_name(st, i);
    const char* dbName = sqlite3_column_database_name(st, i);
    if (origin && table && dbName) {
      int notNull = 0, primaryKey = 0, autoinc = 0;
      if (sqlite3_table_column_metadata(db_, dbName, table, origin, nullptr, nullptr, &notNull, &primaryKey,
                                        &autoinc) == SQLITE_OK) {
        c.nullable = !notNull && !primaryKey;
        // SQLite allows AUTOINCREMENT only on a column declared INTEGER, so the declared type says
        // nothing more here. The table's CREATE text is searched for the identity's type instead.
        if (autoinc && primaryKey) {
          c.identity = true;
          c.nullable = false;
          Stmt q(prepare(std::string("SELECT sql FROM \"") + dbName + "\".sqlite_schema WHERE type = 'table' AND name = ?1"));
          sqlite3_bind_text(q.get(), 1, table, -1, SQLITE_TRANSIENT);
          if (sqlite3_step(q.get()) == SQLITE_ROW && sqlite3_column_text(q.get(), 0))
            declared = identityTypeIn(reinterpret_cast<const char*>(sqlite3_column_text(q.get(), 0)));
        }
      }
    }
    if (!declared.empty() && columnFor(declared, c)) known[ui] = true;
  }
  bool allKnown = std::all_of(known.begin(), known.end(), [](bool b) { return b; });
  std::vector<std::vector<Value>> buffered;
  bool done = false;
  int rc = SQLITE_ROW;
  auto readRow = [&]() {
    std::vector<Value> row(static_cast<size_t>(ncols));
    for (int i = 0; i < ncols; ++i) row[static_cast<size_t>(i)] = columnValue(st, i);
    return row;
  };
  if (!allKnown) {
    // Expression columns: their type comes from the values of the first rows.
    while (buffered.size() < 256) {
      rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) {
        done = true;
        break;
      }
      if (rc != SQLITE_ROW) fail(rc, tr.sql);
      buffered.push_back(readRow());
    }
    for (int i = 0; i < ncols; ++i) {
      size_t ui = static_cast<size_t>(i);
      if (known[ui]) continue;
      bool anyText = false, anyBlob = false, anyReal = false, anyInt = false, wide = false;
      size_t maxUnits = 0, maxBytes = 0;
      for (const auto& row : buffered) {
        const Value& v = row[ui];
        switch (v.kind) {
          case Value::Kind::Int:
            anyInt = true;
            // Noted because a value outside the 32-bit range needs the 8-byte integer.
            if (v.i > INT32_MAX || v.i < INT32_MIN) wide = true;
            break;
          case Value::Kind::Real:
            anyReal = true;
            break;
          case Value::Kind::Text:
            anyText = true;
            // The length of an nvarchar column counts UTF-16 units, not bytes of UTF-8.
            maxUnits = std::max(maxUnits, utf16Units(v.s));
            break;
          case Value::Kind::Blob:
            anyBlob = true;
            maxBytes = std::max(maxBytes, v.s.size());
            break;
          default:
            break;
        }
      }
      auto& c = cols[ui];
      // With mixed kinds, text wins over blob, blob over real and real over integer. A column with
      // only NULLs, or a result without rows, becomes a 4-byte integer.
      if (anyText) {
        c.type = tds::ColType::NVarChar;
        // If all rows were seen and the longest text has 7 units, the length is 7, and at least 1
        // for empty texts. If rows are still to come, or the text exceeds 4000 units, the column
        // gets kMax, because a longer value could not be sent under a fixed length.
        c.maxLength = done && maxUnits <= 4000 ? static_cast<uint32_t>(std::max<size_t>(maxUnits, 1)) : tds::Column::kMax;
        if (done && maxUnits <= 4000 && maxUnits < 4000) c.maxLength = std::max<uint32_t>(c.maxLength, 1);
      } else if (anyBlob) {
        c.type = tds::ColType::VarBinary;
        c.maxLength = done && maxBytes <= 8000 ? static_cast<uint32_t>(std::max<size_t>(maxBytes, 1)) : tds::Column::kMax;
      } else if (anyReal) {
        c.type = tds::ColType::Float;
        c.size = 8;
      } else {
        c.type = tds::ColType::Int;
        // Integers get 8 bytes when one is too wide or when rows are left that might be; 4 bytes
        // are used once all values are known to fit.
        c.size = (anyInt && (wide || !done)) ? 8 : 4;
      }
    }
  }
  // Comes after the reading ahead, so an error in the first rows of a result with unknown types is
  // sent without an empty column description before it.
  beforeToken(ctx);
  out_.colMetadata(cols);
  uint64_t rows = 0;
  for (const auto& row : buffered) {
    out_.row(cols, row);
    ++rows;
  }
  buffered.clear();
  // After SQLITE_DONE another step would start the statement over and send the rows twice, so a
  // result that was read to its end is left alone.
  if (!done) {
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      // Later rows go out as they are read, so no more than the first 256 are held in memory by
      // this method.
      out_.row(cols, readRow());
      ++rows;
    }
    if (rc != SQLITE_DONE) fail(rc, tr.sql);
  }
  rowcount_ = static_cast<int64_t>(rows);
  statementDone(ctx, nocount_ ? 0 : tds::kDoneCount, 0xC1, rows);
}

}  // namespace standin
