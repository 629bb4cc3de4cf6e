// What the database benchmarks share: the server they measure against (the
// one SNSTOCK_TEST_SERVER names, else a fresh SQL Server stand-in), a bare
// ODBC client that sends statements the way a hand-written program would
// (the baseline the access layer is measured against), and a TCP relay on
// loopback that delays every chunk by a fixed time each way (a network's
// round trip) and counts the requests that pass through it.
//
// Benchmark code only: single-threaded use, except for the relay's own
// threads, which it starts and joins itself.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/value.h"
#include "db/pipeline.h"
#include "db/settings.h"
#include "platform/freetds_config.h"
#include "standin_support.h"
#include "test_server.h"

namespace snstock::bench {

// The tables the benchmarks write, dropped before and after on a real server
// (which the benchmark assumes is its own).
inline const char* const kTables[] = {"sn_code", "sn_record", "basic_product", "basic_company"};

// ---------------------------------------------------------------------------
// A bare ODBC client.

class BareOdbc {
 public:
  // One bound argument of rpc(). The `integer` flag decides whether `i` or `text` is sent, and
  // rpc() fills `indicator` itself. ODBC keeps pointers into this object until the statement runs,
  // so it must not move or die between binding and execution.
  struct Value {
    bool integer = false;
    int64_t i = 0;
    std::u16string text;
    SQLLEN indicator = 0;
  };
  static Value integer(int64_t v) { return {true, v, {}, 0}; }
  static Value text(std::u16string v) { return {false, 0, std::move(v), 0}; }

  // Throws when the connection fails, with the driver's own message. The single statement handle
  // allocated here serves every later call, so one statement has to be finished before the next
  // starts.
  explicit BareOdbc(const std::string& connStr) {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
    // The ODBC version has to be set before a connection handle can be allocated from the
    // environment.
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
    // Set before connecting, because it limits the login itself: 30 seconds.
    SQLSetConnectAttr(dbc_, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(30), 0);
    std::u16string cs = db::toUtf16(connStr);
    if (!ok(SQLDriverConnectW(dbc_, nullptr, w(cs), static_cast<SQLSMALLINT>(cs.size()), nullptr, 0,
                              nullptr, SQL_DRIVER_NOPROMPT)))
      throw std::runtime_error("bare ODBC: cannot connect: " + diag(SQL_HANDLE_DBC, dbc_));
    connected_ = true;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st_);
    // 300 seconds, the same limit that Server::node() gives the service as queryTimeout.
    SQLSetStmtAttr(st_, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(300), 0);
  }
  ~BareOdbc() {
    if (st_ != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, st_);
    if (connected_) {
      // ODBC refuses to disconnect while a transaction is open. Turning autocommit back on ends
      // one that begin() left open, and ends it by committing.
      SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
      SQLDisconnect(dbc_);
    }
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }
  BareOdbc(const BareOdbc&) = delete;
  BareOdbc& operator=(const BareOdbc&) = delete;

  // ODBC has no call that starts a transaction: with autocommit off, the next statement opens one,
  // and it lasts until commit().
  void begin() {
    SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
  }
  void commit() {
    if (!ok(SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_COMMIT)))
      throw std::runtime_error("bare ODBC: commit failed: " + diag(SQL_HANDLE_DBC, dbc_));
    // Reached only after a successful commit; when the commit throws, the connection stays in
    // manual-commit mode.
    SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
  }

  // A plain batch; the rows of its first result, every column read as text.
  std::vector<std::vector<std::u16string>> batch(const std::string& sql) {
    std::u16string text = db::toUtf16(sql);
    return run(SQLExecDirectW(st_, w(text), static_cast<SQLINTEGER>(text.size())), sql);
  }

  // sp_executesql(statement, declaration, values…) as the driver sends a
  // call with bound parameters; the rows of the first result, as text.
  std::vector<std::vector<std::u16string>> rpc(std::u16string& statement, std::u16string& declaration,
                                               std::vector<Value>& values) {
    // The last parameter first: the driver grows its parameter records one
    // at a time up to the highest number bound.
    for (size_t k = values.size(); k-- > 0;) {
      // values[k] becomes parameter k + 3, since 1 and 2 are the statement and its declaration.
      // With two values the binding order is 4, 3, 2, 1.
      Value& v = values[k];
      const auto n = static_cast<SQLUSMALLINT>(k + 3);
      if (v.integer) {
        v.indicator = 0;
        SQLBindParameter(st_, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &v.i, 0, &v.indicator);
      } else {
        bindText(n, v.text, v.indicator);
      }
    }
    bindText(2, declaration, lens_[1]);
    bindText(1, statement, lens_[0]);
    // Call texts are cached by number of values, so building the text is paid once per count and
    // not on every call. One value gives "{call sp_executesql(?, ?, ?)}", kept in calls_[1].
    if (calls_.size() <= values.size()) calls_.resize(values.size() + 1);
    std::u16string& call = calls_[values.size()];
    if (call.empty()) {
      std::string c = "{call sp_executesql(?, ?";
      for (size_t k = 0; k < values.size(); ++k) c += ", ?";
      call = db::toUtf16(c + ")}");
    }
    auto rows = run(SQLExecDirectW(st_, w(call), static_cast<SQLINTEGER>(call.size())), "sp_executesql");
    // The bindings point into the caller's strings and values, which may be gone by the next call,
    // and batch() uses the same handle without parameters.
    SQLFreeStmt(st_, SQL_RESET_PARAMS);
    return rows;
  }

 private:
  // SQL_NO_DATA counts as success because ODBC 3 returns it for an UPDATE or DELETE that touched
  // no row.
  static bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO || rc == SQL_NO_DATA; }
  static SQLWCHAR* w(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

  // Returns the first diagnostic record only. It has to be called before the handle is used again,
  // since the next ODBC call on it clears its records.
  static std::string diag(SQLSMALLINT type, SQLHANDLE h) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    std::u16string msg(1024, u'\0');
    SQLSMALLINT len = 0;
    if (!ok(SQLGetDiagRecW(type, h, 1, state, &native, w(msg), static_cast<SQLSMALLINT>(msg.size()), &len)))
      return "no diagnostics";
    // The driver reports the full length of the message even if it had to cut it, so the length is
    // capped at the buffer's size.
    msg.resize(std::min<size_t>(static_cast<size_t>(len), msg.size()));
    return db::toUtf8(msg);
  }

  // Lengths come in two units here: the indicator is in bytes, the column size in characters. A
  // text of 10 characters gives 20 and 10. Above 4000 characters, the limit of nvarchar(n), the
  // long type is bound instead. An empty text keeps a column size of 1, with an indicator of 0.
  // Both `s` and `indicator` are read at execution, so they must outlive it.
  void bindText(SQLUSMALLINT n, std::u16string& s, SQLLEN& indicator) {
    indicator = static_cast<SQLLEN>(s.size() * sizeof(SQLWCHAR));
    SQLBindParameter(st_, n, SQL_PARAM_INPUT, SQL_C_WCHAR, s.size() > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR,
                     std::max<SQLULEN>(1, s.size()), 0, w(s), indicator, &indicator);
  }

  // Takes the return code of a statement just executed on st_, collects the rows and leaves the
  // handle closed and ready for reuse. `what` only labels the error, cut to 200 characters.
  std::vector<std::vector<std::u16string>> run(SQLRETURN rc, const std::string& what) {
    if (!ok(rc)) {
      // The message is fetched before SQL_CLOSE, which would discard it.
      std::string d = diag(SQL_HANDLE_STMT, st_);
      SQLFreeStmt(st_, SQL_CLOSE);
      throw std::runtime_error("bare ODBC: " + what.substr(0, 200) + ": " + d);
    }
    std::vector<std::vector<std::u16string>> rows;
    for (;;) {
      SQLSMALLINT cols = 0;
      SQLNumResultCols(st_, &cols);
      // Results without columns, such as the row count of an INSERT, are passed over. Once some
      // rows have been collected, later results are stepped through but not read.
      if (cols > 0 && rows.empty()) {
        while (SQLFetch(st_) == SQL_SUCCESS) {
          std::vector<std::u16string> row;
          for (SQLSMALLINT c = 1; c <= cols; ++c) {
            char16_t buf[512];
            SQLLEN got = 0;
            SQLGetData(st_, static_cast<SQLUSMALLINT>(c), SQL_C_WCHAR, buf, sizeof buf, &got);
            // `got` is a length in bytes, so half of it is the number of characters, and NULL
            // gives a negative value that becomes an empty string. The buffer holds 511 characters
            // and a terminator: a value of 600 characters reports 1200 and yields its first 511.
            row.emplace_back(got > 0 ? std::u16string(buf, std::min<size_t>(static_cast<size_t>(got) / 2, 511))
                                     : std::u16string());
          }
          rows.push_back(std::move(row));
        }
      }
      // Going through all results matters even when their rows are not wanted: an error raised by
      // a later statement of the batch surfaces only here.
      SQLRETURN more = SQLMoreResults(st_);
      if (more == SQL_NO_DATA) break;
      if (!ok(more)) {
        std::string d = diag(SQL_HANDLE_STMT, st_);
        SQLFreeStmt(st_, SQL_CLOSE);
        throw std::runtime_error("bare ODBC: " + what.substr(0, 200) + ": " + d);
      }
    }
    SQLFreeStmt(st_, SQL_CLOSE);
    return rows;
  }

  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  SQLHSTMT st_ = SQL_NULL_HSTMT;
  bool connected_ = false;
  // Indicators of the statement (0) and the declaration (1). They are members because the driver
  // reads them at execution, after bindText() has returned.
  SQLLEN lens_[2] = {};
  std::vector<std::u16string> calls_;
};

// ---------------------------------------------------------------------------
// The server.

class Server {
 public:
  static constexpr const char* kUser = "bench";
  static constexpr const char* kPassword = "bench-Pw1";

  Server() : real_(testing::testServer()) {
    if (!real_) {
      standin_ = std::make_unique<testing::Standin>(testing::StandinOptions{
          .init = testing::schemaFile(), .user = kUser, .password = kPassword, .log = false});
      return;
    }
    BareOdbc db(connectionString());
    dropTables(db);
    std::ifstream in(testing::schemaFile());
    std::stringstream all;
    all << in.rdbuf();
    std::istringstream lines(all.str());
    std::string batch;
    for (std::string line; std::getline(lines, line);) {
      // GO is a separator for client tools and not T-SQL, so it is never sent. A batch goes out
      // only when its GO line is reached, which means the last one in the file needs one too.
      if (line == "GO") {
        db.batch(batch);
        batch.clear();
      } else {
        batch += line + "\n";
      }
    }
  }
  ~Server() {
    if (!real_) return;
    // An exception leaving a destructor would end the program. Tables left behind by a failure
    // here are dropped by the next run's constructor.
    try {
      BareOdbc db(connectionString());
      dropTables(db);
    } catch (const std::exception&) {
    }
  }

  bool real() const { return real_.has_value(); }
  std::string name() const { return real_ ? "server " + real_->host + ":" + std::to_string(real_->port) : "stand-in"; }
  std::string host() const { return real_ ? real_->host : "127.0.0.1"; }
  int port() const { return real_ ? real_->port : standin_->port(); }
  const testing::Standin* standin() const { return standin_.get(); }

  // The `database` node for the service, pointing at host:port (a relay's,
  // or the server's own when port is 0).
  config::Table node(int port = 0) const {
    // A port other than 0 means a relay, which listens on loopback only, so the host changes along
    // with the port. User, password and database remain those of the server behind it.
    config::Table t{{"type", "mssql"},
                         {"host", port ? std::string("127.0.0.1") : host()},
                         {"port", port ? port : this->port()},
                         {"user", real_ ? real_->user : std::string(kUser)},
                         {"pass", real_ ? real_->password : std::string(kPassword)},
                         {"name", real_ ? real_->database : std::string("stock")},
                         {"queryTimeout", "300s"}};
    // Applied last, so these keys replace any of the same name set above.
    for (const auto& [key, value] : testing::databaseTlsKeys(real())) t[key] = value;
    return t;
  }
  // What the driver is given for that node: the bare client connects the same way.
  std::string connectionString(int port = 0) const {
    // The node goes through the service's own parsing, so a difference in timing does not come
    // from different connection settings.
    const db::ConnectionString cs = db::connectionString(db::parseNode(node(port)));
    if (!cs.freeTdsSectionName.empty())
      if (Error e = platform::addFreeTdsSection(cs.freeTdsSectionName, cs.freeTdsSection))
        throw std::runtime_error(e.text());
    return cs.text;
  }

 private:
  static void dropTables(BareOdbc& db) {
    // The OBJECT_ID test makes dropping a table that does not exist a no-op, as on a first run.
    for (const char* t : kTables)
      db.batch(fmt::format("IF OBJECT_ID(N'dbo.{0}', N'U') IS NOT NULL DROP TABLE dbo.{0}", t));
  }

  std::optional<testing::TestServer> real_;
  std::unique_ptr<testing::Standin> standin_;
};

// ---------------------------------------------------------------------------
// A delaying relay.

class Relay {
 public:
  // Relays 127.0.0.1:port() to host:port, each chunk delayed by `oneWay` in
  // its direction (a round trip costs twice that).
  Relay(std::string host, int port, std::chrono::microseconds oneWay)
      : host_(std::move(host)), port_(port), delay_(oneWay) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port is left at 0, so the system picks a free one; getsockname() then reads it back for
    // port().
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listen_, 16) != 0 || getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("relay: cannot listen");
    own_ = ntohs(a.sin_port);
    // Started last, once the socket is listening and own_ is known.
    acceptor_ = std::thread([this] { accept(); });
  }
  ~Relay() {
    // The order matters. The acceptor is joined first, so that pumps_ and fds_ stop growing; then
    // the pumps; and the descriptors are closed last, because a number closed earlier could be
    // reused while a thread still reads from it.
    stop_ = true;
    acceptor_.join();
    for (auto& t : pumps_) t.join();
    if (listen_ >= 0) close(listen_);
    for (int fd : fds_) close(fd);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int port() const { return own_; }
  // Requests (SQL batches, RPCs, transaction requests) clients have sent so far.
  int64_t requests() const { return requests_.load(); }

 private:
  // Bytes from one recv() and the earliest moment they may be passed on.
  struct Chunk {
    std::chrono::steady_clock::time_point due;
    std::string data;
  };

  // Waits for input in slices of 50 ms, so a stop is noticed within about that time even on an
  // idle connection. A hang-up also counts as readable, and the recv() that follows reports it.
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      int r = poll(&p, 1, 50);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
    return false;
  }

  void accept() {
    while (readable(listen_)) {
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      // inet_pton() takes numeric addresses and resolves no names, hence the replacement for
      // localhost.
      inet_pton(AF_INET, host_ == "localhost" ? "127.0.0.1" : host_.c_str(), &a.sin_addr);
      if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(client);
        close(server);
        continue;
      }
      // Without TCP_NODELAY small packets could be held back to be merged, adding a wait on top of
      // the configured delay.
      int one = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fds_.push_back(client);
      fds_.push_back(server);
      // Each connection gets two pumps, one per direction, and only the one reading from the
      // client counts requests.
      pumps_.emplace_back([this, client, server] { pump(client, server, true); });
      pumps_.emplace_back([this, client, server] { pump(server, client, false); });
    }
  }

  // Client messages end with a packet whose status has the end-of-message
  // bit; the 8-byte packet header gives type, status and length.
  void count(const char* p, size_t n, std::string& header, size_t& left) {
    while (n > 0) {
      if (left == 0) {
        size_t take = std::min(n, 8 - header.size());
        header.append(p, take);
        p += take;
        n -= take;
        if (header.size() < 8) return;
        const auto type = static_cast<uint8_t>(header[0]);
        const auto status = static_cast<uint8_t>(header[1]);
        // The length is big-endian and includes the header: bytes 0x01 0x2C mean 300, so 292 bytes
        // of payload are skipped.
        const size_t length = (static_cast<uint8_t>(header[2]) << 8) | static_cast<uint8_t>(header[3]);
        // A request split over several packets counts once, at its last packet, the only one with
        // the end bit.
        if ((status & 0x01) && (type == 0x01 || type == 0x03 || type == 0x0E)) ++requests_;
        left = length > 8 ? length - 8 : 0;
        header.clear();
        continue;
      }
      size_t skip = std::min(n, left);
      p += skip;
      n -= skip;
      left -= skip;
    }
  }

  // Reads on the calling thread and sends on a second one, so chunks waiting for their time do not
  // hold up reading. With a delay of 5 ms, chunks read at 0 and 1 ms leave at about 5 and 6 ms:
  // latency is added, but the delays do not add up.
  void pump(int from, int to, bool fromClient) {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Chunk> queue;
    bool ended = false;
    std::thread writer([&] {
      std::unique_lock lock(mu);
      for (;;) {
        cv.wait(lock, [&] { return ended || !queue.empty(); });
        // The wait ends with an empty queue only after `ended` is set, so whatever is still queued
        // gets sent before the writer leaves.
        if (queue.empty()) break;
        Chunk c = std::move(queue.front());
        queue.pop_front();
        // The lock is released while sleeping and sending, otherwise the reader could not queue
        // the next chunk.
        lock.unlock();
        std::this_thread::sleep_until(c.due);
        for (size_t off = 0; off < c.data.size();) {
          // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
          // would kill the process.
          ssize_t w = send(to, c.data.data() + off, c.data.size() - off, MSG_NOSIGNAL);
          if (w <= 0) break;
          off += static_cast<size_t>(w);
        }
        lock.lock();
      }
    });
    std::string header;
    size_t left = 0;
    char buf[65536];
    while (readable(from)) {
      ssize_t r = recv(from, buf, sizeof buf, 0);
      if (r <= 0) break;
      if (fromClient) count(buf, static_cast<size_t>(r), header, left);
      std::lock_guard lock(mu);
      queue.push_back({std::chrono::steady_clock::now() + delay_, std::string(buf, static_cast<size_t>(r))});
      cv.notify_one();
    }
    {
      std::lock_guard lock(mu);
      ended = true;
      cv.notify_one();
    }
    writer.join();
    // Passes the end of the stream on after the last chunk has gone out. Only this direction is
    // closed, so an answer can still come back the other way.
    shutdown(to, SHUT_WR);
  }

  std::string host_;
  int port_;
  std::chrono::microseconds delay_;
  int listen_ = -1;
  int own_ = 0;
  std::atomic<bool> stop_{false};
  // Atomic, because the pumps of several connections add to it while the benchmark's thread reads
  // it.
  std::atomic<int64_t> requests_{0};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // grown by the acceptor only, joined after it
  std::vector<int> fds_;            // likewise
};

}  // namespace snstock::bench
