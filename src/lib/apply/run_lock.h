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
// (another instance is replenishing this database) or, when the database
// could not be asked, APLY_LOCK_ERR, and ends without touching anything.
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
    Failed,  // the database could not be asked (error() says why)
  };

  // Asks for the lock, waiting at most `wait`; logs APLY_LOCK_BUSY or
  // APLY_LOCK_ERR when it is not granted. Throws only what the logger's
  // set-up throws.
  static RunLock take(db::Database& database, std::chrono::milliseconds wait = kRunLockWait);

  RunLock(RunLock&&) noexcept = default;
  RunLock& operator=(RunLock&&) noexcept = default;
  // Gives the lock back and closes its connection.
  ~RunLock();

  bool held() const { return state_ == State::Held; }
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
