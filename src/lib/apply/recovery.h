// Storing journaled answers exactly once, now or after a fault.
//
// Every batch is stored through storeOnce(), in its transaction: it first
// takes the service's store lock (sp_getapplock, owned by the transaction,
// so the server releases it at commit, rollback or a lost session), then
// looks for an sn_record row whose SNFile is the batch's archive path, and
// stores the batch only when there is none. Two processes that both hold the
// same pending answer (a run and `snstock --recover`, or two recoveries)
// therefore store it once: the second finds the first one's committed row.
// The plant's schema has no unique index on SNFile, so the lock is what makes
// the look-and-store one step.
//
// JournaledAnswer is the run's side: it journals an answer as Soapreq
// archives it, and settles the marker after the transaction. Recover() is the
// other side: at the start of every run and for `snstock --recover`, it stores
// the batches that pending markers name.
//
// Thread-safety: one flow of control per object; several processes may
// recover at once (the store lock orders them).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "db/database.h"
#include "lib/apply/journal.h"
#include "lib/apply/rescode.h"
#include "lib/applySoap/soap.h"

namespace snstock {

// The body of a batch's transaction: the store lock, the look for the
// archive path, then `store` unless the batch is there already (`earlier`
// then says so and nothing is stored).
Error storeOnce(db::Tx& tx, std::string_view archivePath, const std::function<Error()>& store,
                bool& earlier);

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
  // Soapreq failed. No answer, or one without serial numbers: nothing was
  // issued that could be kept, and the marker goes. An answer that could not
  // be archived is kept in the journal's kept/ folder for recovery or, if
  // that fails too, its marker moves to failed/ naming the numbers issued.
  void refused(const SoapResult& answer);
  // The transaction body (see storeOnce); `store` runs storeBatch.
  Error storeOnce(db::Tx& tx, const std::function<Error()>& store);
  // The transaction failed: a Permanent failure moves the marker to
  // failed/; any other leaves it pending for the next run's recovery.
  void notStored(const Error& error);
  // The transaction committed: the marker goes.
  void committed();
  // The first journal write that failed after requested(); the run asks for
  // nothing more after one.
  const Error& writeError() const { return writeError_; }

 private:
  void noteWriteError(const Error& e, bool logged = false);

  journal::Journal journal_;
  journal::Marker marker_;  // file empty until journaled
  Error writeError_;
};

struct RecoveryResult {
  int32_t stored = 0;        // batches stored now
  int64_t serials = 0;       // serial numbers in them
  int32_t earlier = 0;       // markers of batches committed before
  int32_t failed = 0;        // markers moved to failed/
  int32_t leftPending = 0;   // markers still pending after the pass
  Error error;               // the journal could not be listed
};

// One recovery pass over the pending markers, oldest first. A marker whose
// database work fails for a passing reason stays pending and ends the pass
// (the rest wait for the next run, in order); one that can never be stored
// moves to failed/. Logs a line per recovered batch and per failed marker.
RecoveryResult recoverPending(db::Database& database,
                              const journal::Journal& journal = journal::Journal());

// recoverPending() on the process-wide database handle; its set-up failure
// (db::SetupError) escapes, as in a run.
RecoveryResult Recover();

// "3 batches stored (1500 serial numbers), 1 already stored, 0 moved to
// failed/, 0 left pending".
std::string describe(const RecoveryResult& result);

}  // namespace snstock
