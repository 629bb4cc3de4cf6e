// RequestGuard: whether a run may send its next request. Every request makes
// the service issue serial numbers that it never issues again, so a run asks
// only while it can keep the answer, and stops asking for good (until the
// next run, which starts with recovery) after a fault that the next request
// would meet as well:
//
//   - before each request: the run lock is still held (run_lock.h), the
//     month's archive folder takes a new file, and its file system has room
//     for the answer: 128 bytes for each number asked for (an SGTIN answer
//     needs under 80) plus apply.archiveReserveKiB (1024 when absent) kept
//     free for the journal and everything else on that disk;
//   - the process is stopping (a service stop, stopAll()): the run finishes
//     the batch it has and asks for no other;
//   - after a request: a local write failed, the service refused the
//     credentials (another refused request can lock the account), the
//     request went out and no usable answer came back (a slow or failing
//     service charges a batch for every request), or a batch could not be
//     stored for a passing reason (its answer waits in pending/).
//
// A run is held back (it goes on reading stock, and asks for nothing) when
// answers wait in pending/ that its recovery could not store, when the
// database has refused batches for good (store_gate.h), and after a batch
// refused for good in this run.
//
// Other failures stay with their rule, as before: a SOAP fault, an exception
// answer, a gateway's error page.
//
// Thread-safety: belongs to the run that made it.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "replenish/run_lock.h"

namespace snstock {

class RequestGuard {
 public:
  explicit RequestGuard(RunLock& lock) : lock_(lock) {}
  RequestGuard(const RequestGuard&) = delete;
  RequestGuard& operator=(const RequestGuard&) = delete;

  // True while the run may request; checks the lock and the archive for an
  // answer of `batchSize` numbers, and stops the run (logged) when either
  // fails.
  bool mayRequest(int32_t batchSize);
  // After a failed request: stops the run when its error calls for it
  // (LocalWrite, Refused), logging why once.
  void requestFailed(const Error& error);
  // After a failed store: a passing failure stops the run, one for good
  // holds it back.
  void storeFailed(const Error& error);
  // The run asks for nothing more and goes on reading stock; `key` is logged
  // as an error with `why`, once.
  void holdBack(const char* key, const Error& why);
  // A write of the journal failed after the request: the next answer could
  // not be journaled either.
  void localWriteFailed(const Error& error);
  // The "request sent" marker could not be written: no request.
  void cannotKeep(const Error& error) { stop("APLY_SOAP_NOROOM", error); }

  bool stopped() const { return stopped_; }
  bool heldBack() const { return held_; }
  // Why the run was held back (the text logged); empty when it was not.
  const std::string& heldReason() const { return heldReason_; }

  // Process-wide, for a service being stopped: from now on no run sends a
  // request. Safe from any thread.
  static void stopAll();
  static bool allStopped();

 private:
  void stop(const char* key, const Error& why);

  RunLock& lock_;
  bool stopped_ = false;
  bool held_ = false;
  std::string heldReason_;
};

}  // namespace snstock
