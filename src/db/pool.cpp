/*
 * Lends out connections and counts them in `open_`, which covers idle ones, lent ones and those
 * still being opened. acquire() reuses an idle connection, opens a new one or waits on `freed_`;
 * release() keeps or closes what comes back and wakes one waiter. `mu_` guards the count, the idle
 * list and the shared environment, but is not held while acquire() connects or a connection is
 * closed.
 */
#include "db/pool.h"

#include <fmt/format.h>

#include "platform/clock.h"

namespace snstock::db {

Pool::Pool(std::string connStr, const Node& node) : connStr_(std::move(connStr)), node_(node) {
  if (node_.maxIdle > node_.maxOpen) node_.maxIdle = node_.maxOpen;
}

Pool::~Pool() {
  // Connections go before the environment they were made in.
  idle_.clear();
}

bool Pool::expired(const odbc::Connection& c) const {
  return platform::clock().monotonic() - c.opened() >= node_.maxLifeTime;
}

std::unique_ptr<odbc::Connection> Pool::acquire(Error& error, bool* stringRefused) {
  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + node_.queryTimeout;
  for (;;) {
    while (!idle_.empty()) {
      std::unique_ptr<odbc::Connection> c = std::move(idle_.back());
      idle_.pop_back();
      if (!expired(*c) && !c->broken()) return c;
      // The count drops before the lock is let go for the slow close, so another thread may take
      // the place meanwhile; the loop therefore looks at everything again.
      --open_;
      lock.unlock();
      c.reset();
      lock.lock();
    }
    if (open_ < node_.maxOpen) break;
    // A timeout counts only if there is still nothing to take. The deadline bounds this wait, not
    // the login that may follow.
    if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= node_.maxOpen) {
      error = Error::of(fmt::format(
          "no database connection free: all {} connections stayed in use for {} s", node_.maxOpen,
          node_.queryTimeout.count()));
      return nullptr;
    }
  }
  if (!env_) {
    env_ = odbc::Env::create(error);
    if (!env_) return nullptr;
  }
  // Reserves the place before unlocking, so that simultaneous callers cannot exceed maxOpen; a
  // failed open gives it back below.
  ++open_;
  std::shared_ptr<odbc::Env> env = env_;
  lock.unlock();
  bool refused = false;
  auto c = odbc::Connection::open(env, connStr_, node_.loginTimeout, node_.queryTimeout, error,
                                  refused);
  if (stringRefused) *stringRefused = refused;
  if (!c) {
    lock.lock();
    --open_;
    freed_.notify_one();
  }
  return c;
}

std::unique_ptr<odbc::Connection> Pool::openOwn(Error& error) {
  std::shared_ptr<odbc::Env> env;
  {
    std::lock_guard lock(mu_);
    if (!env_) env_ = odbc::Env::create(error);
    if (!env_) return nullptr;
    env = env_;
  }
  bool refused = false;
  return odbc::Connection::open(env, connStr_, node_.loginTimeout, node_.queryTimeout, error, refused);
}

// Takes only connections from acquire(): one from openOwn() was never counted, and closing it here
// would lower `open_` wrongly.
void Pool::release(std::unique_ptr<odbc::Connection> c, bool healthy) {
  if (!c) return;
  std::unique_lock lock(mu_);
  if (healthy && !expired(*c) && static_cast<int32_t>(idle_.size()) < node_.maxIdle) {
    idle_.push_back(std::move(c));
  } else {
    --open_;
    lock.unlock();
    c.reset();
    lock.lock();
  }
  freed_.notify_one();
}

}  // namespace snstock::db
