// RunLock: one replenisher per database. Every run (scheduled or --once,
// with the recovery pass at its start) first takes an exclusive application lock of the service's own
// on the database, on a connection it keeps for the run, so two processes on
// one database (a service and a troubleshooting --once, or both hosts of an
// active/standby pair) never fill the same shortfall. The lock is the
// server's (sp_getapplock, owner the session): it is given back when the run
// drops its RunLock, and by the server itself when the connection is lost or
// the process ends, so no stale lock can outlive a crashed run.
//
// A run that cannot get the lock within kRunLockWait logs APLY_LOCK_BUSY
// (another instance is replenishing this database) or, when the server
// answered but did not grant it, APLY_LOCK_ERR, and ends without touching
// anything. When no connection could be made at all, take() logs nothing:
// the run's own first query then reports the outage as it always has.
//
// The lock's session sits idle for most of a run; a firewall's idle limit or
// a fail-over can end it, and the server then gives the lock to the next
// asker. check() asks the server, before every request, whether this
// session still holds it.
//
// Thread-safety: a RunLock belongs to the run that took it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "db/database.h"

namespace snstock {

// The application lock's name: one per database, shared by every snstock.
inline constexpr const char* kRunLockResource = "snstock.replenish";
// How long a run waits for another instance's run to end before giving up.
inline constexpr std::chrono::milliseconds kRunLockWait{5000};

class RunLock {
 public:
  enum class State {
    Held,    // this run may replenish
    Busy,    // another instance holds the lock
    Failed,       // the server answered but did not grant it (error() says why)
    Unreachable,  // no connection could be made (error() says why; not logged)
  };

  // Asks for the lock, waiting at most `wait`; logs APLY_LOCK_BUSY or
  // APLY_LOCK_ERR when the server does not grant it. Throws only what the logger's
  // set-up throws.
  static RunLock take(db::Database& database, std::chrono::milliseconds wait = kRunLockWait);

  RunLock(RunLock&&) noexcept = default;
  RunLock& operator=(RunLock&&) noexcept = default;
  // Gives the lock back and closes its connection.
  ~RunLock();

  bool held() const { return state_ == State::Held; }
  // Still held, as the server sees it now (APPLOCK_MODE on the lock's own
  // session, bounded by the statement time limit); an error says why not.
  Error check();
  State state() const { return state_; }
  const Error& error() const { return error_; }

 private:
  RunLock(State state, Error error, std::unique_ptr<db::Session> session)
      : state_(state), error_(std::move(error)), session_(std::move(session)) {}

  State state_;
  Error error_;
  std::unique_ptr<db::Session> session_;
};

}  // namespace snstock
