// The connection pool of one node: at most maxOpen connections, up to
// maxIdle of them kept idle, each replaced after maxLifeTime. Opening the
// pool connects nothing; a connection is made when a statement needs one.
// When every connection is in use, a request waits, but no longer than the
// statement time limit.
//
// Thread-safety: acquire and release may be called from any thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "db/odbc.h"
#include "db/settings.h"

namespace snstock::db {

class Pool {
 public:
  Pool(std::string connStr, const Node& node);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection in autocommit mode, or nullptr with `error` set to the
  // driver's text (and `stringRefused` when the connection string itself was
  // refused).
  std::unique_ptr<odbc::Connection> acquire(Error& error, bool* stringRefused = nullptr);
  // Back into the pool, or closed when it is broken, too old or not needed.
  void release(std::unique_ptr<odbc::Connection> c, bool healthy);
  // A connection outside the pool's count and keeping, for a caller that
  // holds it for long (the run lock): it never makes a statement wait for a
  // free connection, and it is closed, not pooled, when dropped.
  std::unique_ptr<odbc::Connection> openOwn(Error& error);

 private:
  bool expired(const odbc::Connection& c) const;

  std::string connStr_;
  Node node_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::shared_ptr<odbc::Env> env_;
  std::vector<std::unique_ptr<odbc::Connection>> idle_;
  int32_t open_ = 0;
};

}  // namespace snstock::db
