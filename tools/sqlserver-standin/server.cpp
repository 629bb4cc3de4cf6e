/*
 * Prepares the database and TLS, then accepts connections and runs each one as a Session on its
 * own detached thread. A signal or requestStop() writes a byte to a pipe that the accept loop
 * polls beside the listening socket, so both ways of stopping wake the loop at once. Connection
 * threads and the loop share a mutex-guarded record of open sockets and a count. Shutdown uses it
 * to disconnect the clients and to wait until their sessions have ended.
 */
#include "server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "session.h"
#include "tls.h"

namespace standin {

namespace {

// Global because a signal handler receives nothing but the signal number. Both ends are -1 until
// serve() creates the pipe, and onSignal does nothing before that.
int g_stopPipe[2] = {-1, -1};

// Only calls write(), which is allowed in a signal handler; locking a mutex or logging is not. The
// real work of stopping happens in serve().
void onSignal(int) {
  char c = 1;
  if (g_stopPipe[1] >= 0) {
    ssize_t r = write(g_stopPipe[1], &c, 1);
    (void)r;
  }
}

// `mu` guards both `fds` and `active`, which change together: one socket and one count for each
// connection thread.
struct Connections {
  std::mutex mu;
  std::condition_variable cv;
  std::set<int> fds;
  int active = 0;
};

}  // namespace

// `force` prints lines that matter even without --log, such as start and stop. The mutex keeps
// lines from different connection threads whole.
void Server::log(const std::string& line, bool force) {
  if (!cfg_.log && !force) return;
  std::lock_guard<std::mutex> lock(logMutex_);
  std::cout << line << std::endl;
}

void Server::requestStop() { onSignal(0); }

Server::~Server() {
  if (tls_) tls::freeContext(tls_);
}

bool Server::prepare() {
  // Naming either file asks for TLS and then needs both; with --no-tls neither is looked at.
  if (!cfg_.noTls && (!cfg_.tlsCert.empty() || !cfg_.tlsKey.empty())) {
    if (cfg_.tlsCert.empty() || cfg_.tlsKey.empty()) {
      std::cerr << "sqlserver-standin: --tls-cert and --tls-key go together\n";
      return false;
    }
    std::string error;
    tls_ = tls::makeContext(cfg_.tlsCert, cfg_.tlsKey, error);
    if (!tls_) {
      std::cerr << "sqlserver-standin: " << error << "\n";
      return false;
    }
  }
  // This connection exists only to create the file and switch it to WAL. The mode is stored in the
  // database file, so connections opened later find it already set.
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(cfg_.databaseFile.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    std::cerr << "sqlserver-standin: cannot open " << cfg_.databaseFile << ": " << sqlite3_errmsg(db) << "\n";
    // SQLite normally hands back a handle even when opening fails; it supplies the message above
    // and still has to be closed.
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, cfg_.busyTimeoutMs);
  char* err = nullptr;
  rc = sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::cerr << "sqlserver-standin: cannot switch " << cfg_.databaseFile << " to WAL: " << (err ? err : "") << "\n";
    sqlite3_free(err);
    sqlite3_close(db);
    return false;
  }
  sqlite3_close(db);
  if (!cfg_.initFile.empty()) {
    std::ifstream in(cfg_.initFile, std::ios::binary);
    if (!in) {
      std::cerr << "sqlserver-standin: cannot read the init file " << cfg_.initFile << "\n";
      return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF) text = text.substr(3);  // BOM
    // A session with no socket (-1), used just to run the script on this thread before anything
    // listens.
    Session s(*this, -1, 0);
    std::string error;
    if (!s.runScript(text, error)) {
      std::cerr << "sqlserver-standin: the init file " << cfg_.initFile << " failed: " << error << "\n";
      return false;
    }
    log("init file " + cfg_.initFile + " run");
  }
  return true;
}

int Server::serve() {
  // The pipe comes before the handlers, so a signal caught by them always finds a write end.
  if (pipe(g_stopPipe) != 0) {
    std::cerr << "sqlserver-standin: pipe failed\n";
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Writing to a connection the client has closed then fails with an error instead of killing the
  // whole process.
  signal(SIGPIPE, SIG_IGN);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port = std::to_string(cfg_.port);
  int gai = getaddrinfo(cfg_.host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    std::cerr << "sqlserver-standin: cannot resolve " << cfg_.host << ": " << gai_strerror(gai) << "\n";
    return 1;
  }
  int lfd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (lfd < 0 || bind(lfd, res->ai_addr, res->ai_addrlen) != 0 || listen(lfd, 64) != 0) {
    std::cerr << "sqlserver-standin: cannot listen on " << cfg_.host << ":" << cfg_.port << ": "
              << std::strerror(errno) << "\n";
    freeaddrinfo(res);
    if (lfd >= 0) close(lfd);
    return 1;
  }
  freeaddrinfo(res);
  log("listening on " + cfg_.host + ":" + std::to_string(cfg_.port) + ", database " + cfg_.databaseFile +
          (tls_ ? ", TLS offered" : ", no TLS"),
      true);

  // Shared with the connection threads, so that it outlives a late one.
  auto connsPtr = std::make_shared<Connections>();
  Connections& conns = *connsPtr;
  uint16_t nextSpid = 51;
  while (true) {
    pollfd p[2] = {{lfd, POLLIN, 0}, {g_stopPipe[0], POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0) {
      // A signal interrupts poll; the next round finds the byte in the pipe and leaves the loop.
      if (errno == EINTR) continue;
      break;
    }
    // Tested before the listening socket, so a connection that arrives together with the stop
    // request is not accepted.
    if (p[1].revents) break;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard<std::mutex> lock(conns.mu);
      // Counted here and not in the new thread, so the limit and the shutdown wait also cover a
      // thread that has not begun to run.
      if (conns.active >= cfg_.maxConnections) {
        close(fd);
        log("too many connections: one refused", true);
        continue;
      }
      conns.fds.insert(fd);
      ++conns.active;
    }
    uint16_t spid = nextSpid++;
    // Numbers run from 51 to 30000 and then start over at 51.
    if (nextSpid > 30000) nextSpid = 51;
    std::thread([this, fd, spid, connsPtr] {
      {
        Session s(*this, fd, spid);
        s.run();
      }  // the session (and its transaction) ends before the socket closes
      // OpenSSL's state of this thread goes now, not as the thread ends
      // after the server may have stopped.
      OPENSSL_thread_stop();
      std::lock_guard<std::mutex> lock(connsPtr->mu);
      // Forgotten before it is closed, and under the lock: the system may reuse the number at
      // once, and a late erase could remove a new connection's entry.
      connsPtr->fds.erase(fd);
      close(fd);
      --connsPtr->active;
      connsPtr->cv.notify_all();
    }).detach();
  }
  close(lfd);
  log("stopping", true);
  std::unique_lock<std::mutex> lock(conns.mu);
  // Only shutdown, not close: each thread closes its own socket. Holding the lock keeps these
  // numbers from being closed and reused during the loop; the wait below gives it up so the
  // threads can finish.
  for (int fd : conns.fds) shutdown(fd, SHUT_RDWR);
  // Sessions see their socket closed and stop (a running statement is interrupted).
  if (!conns.cv.wait_for(lock, std::chrono::seconds(10), [&] { return conns.active == 0; })) {
    log("stopped with connections still busy", true);
    // _Exit flushes no streams and runs no destructors. Returning instead would let main destroy
    // this Server while busy threads still use it.
    std::cout.flush();
    std::_Exit(0);  // SQLite's files stay consistent; open transactions are not committed
  }
  log("stopped", true);
  return 0;
}

}  // namespace standin
