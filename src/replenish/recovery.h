// Storing journaled answers exactly once, now or after a fault.
//
// Every batch is stored through storeOnce() (store_once.h), in its
// transaction, so an answer is stored once however many processes hold it.
//
// JournaledAnswer is the run's side: it journals an answer as Soapreq
// archives it, and settles the marker after the transaction. Recover() is the
// other side: at the start of every run and for `snstock --recover`, it stores
// the batches that pending markers name.
//
// Thread-safety: one flow of control per object; several processes may
// recover at once (the store lock orders them).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "db/database.h"
#include "journal/journal.h"
#include "replenish/rescode.h"
#include "replenish/store_once.h"
#include "soap/soap.h"

namespace snstock {

// One batch of a run, from its request to its commit.
class JournaledAnswer {
 public:
  JournaledAnswer(const db::Record& product, const Rescode& rule, std::string resCode,
                  int32_t batchSize, journal::Journal journal = journal::Journal());

  // Before the request: the "request sent" marker, written and synced. An
  // error (LocalWrite) means the request must not be sent.
  Error requested();
  // For Soapreq: gives the marker the archive's path before the answer is
  // written, and follows it to another archive name. A marker that cannot
  // be rewritten is logged, and writeError() then says so.
  ArchivedHook onArchived();
  // Soapreq failed. Nothing reached the service, or it answered without
  // numbers (a refusal, a fault): nothing was issued, and the marker goes.
  // The request went out and no usable answer came (Unanswered): the marker
  // moves to failed/, naming the request and why, since the service may have
  // issued numbers. An answer that could not be archived is kept in the
  // journal's kept/ folder for recovery or, if that fails too, its marker
  // moves to failed/ naming the numbers issued.
  void refused(const SoapResult& answer);
  // The transaction body (store_once.h) for the answer's `serials`;
  // `store` runs storeBatch with the numbers to store now.
  Error storeOnce(db::Tx& tx, const std::vector<std::string>& serials,
                  const std::function<Error(const std::vector<std::string>&)>& store);
  // What the body found: numbers stored now, skipped, or of another code.
  const StoreOutcome& outcome() const { return outcome_; }
  // The transaction failed: a Permanent failure moves the marker to
  // failed/; any other leaves it pending for the next run's recovery.
  void notStored(const Error& error);
  // The transaction committed: the marker goes, or becomes the record in
  // failed/ of the numbers of another code the answer held.
  void committed();
  // The first journal write that failed after requested(); the run asks for
  // nothing more after one.
  const Error& writeError() const { return writeError_; }

 private:
  void noteWriteError(const Error& e, bool logged = false);
  journal::Marker asJournaled() const;

  journal::Journal journal_;
  journal::Marker marker_;  // file empty until journaled
  Error writeError_;
  StoreOutcome outcome_;
};

struct RecoveryResult {
  int32_t stored = 0;        // batches stored now
  int64_t serials = 0;       // serial numbers in them
  int32_t earlier = 0;       // markers of batches committed before
  int32_t failed = 0;        // markers moved to failed/
  int32_t leftPending = 0;   // markers still pending after the pass
  int32_t recent = 0;        // of them, too recent to judge (see recoverPending)
  Error error;               // the journal could not be listed
};

// One recovery pass over the pending markers, oldest first. A marker whose
// database work fails for a passing reason stays pending and ends the pass
// (the rest wait for the next run, in order); one that can never be stored
// moves to failed/, unless it was journaled less than `recentLimit` ago:
// an answer that cannot be read yet may still be on its way to the archive
// (a run is receiving or writing it), and stays pending. Logs a line per
// recovered batch and per failed marker.
RecoveryResult recoverPending(db::Database& database,
                              const journal::Journal& journal = journal::Journal(),
                              std::chrono::nanoseconds recentLimit = std::chrono::nanoseconds(0));

// How long a run may still be at work on an answer it journaled: the
// request's time limits and steps::kMargin for archiving the answer.
std::chrono::seconds answerInFlightLimit();

// How long `--recover` waits for a run to end before it goes on without
// the run lock.
inline constexpr std::chrono::milliseconds kRecoverLockWait{1000};

// recoverPending() on the process-wide database handle, for `--recover`:
// with the run lock when it can be had within kRecoverLockWait, and
// otherwise leaving young unreadable answers with answerInFlightLimit().
// Its set-up failure (db::SetupError) escapes, as in a run.
RecoveryResult Recover();

// "3 batches stored (1500 serial numbers), 1 already stored, 0 moved to
// failed/, 0 left pending".
std::string describe(const RecoveryResult& result);

}  // namespace snstock
