#include "replenish/recovery.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "soap/answer_reader.h"
#include "soap/http_post.h"
#include "replenish/run_lock.h"
#include "replenish/run_steps.h"
#include "replenish/store_batch.h"
#include "replenish/store_once.h"
#include "messages/message.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "common/path.h"

namespace snstock {

namespace {

// The archived answer, whole. A missing file was never written (the
// service stopped between the marker and the archive) or was taken away:
// either way it will not come back.
Error readArchive(const std::string& path, std::string& out) {
  const platform::ReadFault fault = platform::readWholeFile(path, out);
  if (fault.missing())
    return Error::permanent(fmt::format("the answer was never archived: {} is missing", path));
  return fault.error(path);
}

// What the check against the request found in a committed batch, said
// once: numbers issued twice are a warning (the new ones are stored); the
// numbers of another code get their record in failed/ from the caller.
void reportChecked(const StoreOutcome& outcome, const journal::Batch& b) {
  if (outcome.alreadyStored > 0)
    logMsg("APLY_INSERT_OVERLAP", "warn", b.resCode, outcome.alreadyStored, outcome.otherFile, outcome.stored,
           b.archivePath);
}

constexpr const char* kMayHaveBeenIssued =
    "serial numbers may have been issued for this request and not received: ask the service what it "
    "issued at that time";

constexpr const char* kNoAnswer =
    "the request was sent and no answer was archived (the process ended during the request): "
    "serial numbers may have been issued and not kept; ask the service what it issued at that time";

// In a run the reason has just been logged as an error, so the move is a
// warning that says where the answer went; in a recovery pass it is the one
// report of a batch that can never be stored, an error.
void moveToFailed(const journal::Journal& journal, const journal::Marker& marker,
                  const std::string& reason, const char* severity = "err") {
  const std::string& named =
      marker.batch.archivePath.empty() ? pathText(marker.file) : marker.batch.archivePath;
  if (Error e = journal.fail(marker, reason)) {
    logMsg("APLY_SOAP_REQWRTERR", "err", e.text());
    return;
  }
  logMsg("APLY_RECOVER_FAILED", severity, named, reason);
}

}  // namespace

// --- the run's side ------------------------------------------------------

JournaledAnswer::JournaledAnswer(const db::Record& product, const Rescode& rule,
                                 std::string resCode, int32_t batchSize, journal::Journal journal)
    : journal_(std::move(journal)) {
  journal::Batch& b = marker_.batch;
  b.resCode = std::move(resCode);
  b.type = rule.Type;
  b.batchSize = batchSize;
  b.plantId = product["plantId"].readInt();
  b.productCode = product["productCode"].readText();
}

Error JournaledAnswer::requested() {
  Error error;
  marker_.file = journal_.add(marker_.batch, error);
  return error ? Error::of(error.text(), ErrorKind::LocalWrite) : Error();
}

// The marker as a recovery would read it after a kill (its time is the
// file's: every rewrite stamps it anew), with the batch as the run holds it,
// so that a fail() cut short and done again by the recovery is known as the
// same record.
journal::Marker JournaledAnswer::asJournaled() const {
  journal::Marker m = marker_;
  const journal::Marker onDisk = journal::Journal::read(marker_.file);
  if (!onDisk.error) m.journaledNs = onDisk.journaledNs;
  return m;
}

void JournaledAnswer::noteWriteError(const Error& e, bool logged) {
  if (!logged) logMsg("APLY_SOAP_REQWRTERR", "err", e.text());
  if (!writeError_) writeError_ = Error::of(e.text(), ErrorKind::LocalWrite);
}

ArchivedHook JournaledAnswer::onArchived() {
  return [this](const std::string& archivePath) {
    marker_.batch.archivePath = archivePath;
    if (marker_.file.empty()) return;
    if (Error e = journal_.update(marker_.file, marker_.batch)) noteWriteError(e);
  };
}

namespace {

// "300 serial numbers issued and not kept: first …, last …", from an answer
// nobody could keep; the reader's own messages are not wanted here.
std::string issuedNumbers(std::string_view answer) {
  const soap::AnswerReading read = soap::readAnswer(answer);
  if (read.serials.empty()) return "no serial number could be read from the answer";
  return fmt::format("{} serial numbers issued and not kept: first {}, last {}",
                     read.serials.size(), read.serials.front(), read.serials.back());
}

}  // namespace

void JournaledAnswer::refused(const SoapResult& answer) {
  if (marker_.file.empty()) return;
  if (answer.error.kind() != ErrorKind::LocalWrite && soap::requestsCancelled()) {
    // A stop cut the request short: the service may have issued the numbers
    // all the same, and only the marker tells the operator so.
    const std::string reason =
        fmt::format("{}; serial numbers may have been issued and not kept", answer.error.text());
    if (Error e = journal_.update(marker_.file, marker_.batch, reason)) noteWriteError(e);
    return;
  }
  if (answer.error.kind() == ErrorKind::Unanswered) {
    // The request went out and no usable answer came back: the numbers the
    // service may have issued for it exist nowhere here, and only its
    // record in failed/ tells the operator to ask for them.
    // An archived answer is named in the marker already (onArchived).
    moveToFailed(journal_, asJournaled(),
                 fmt::format("{}; {}", answer.error.text(), kMayHaveBeenIssued), "warn");
    return;
  }
  if (answer.error.kind() != ErrorKind::LocalWrite) {
    // Nothing reached the service, or it answered without numbers: nothing
    // was issued, nothing to keep.
    if (Error e = journal_.remove(marker_.file)) noteWriteError(e);
    return;
  }
  noteWriteError(answer.error, true);  // Soapreq has logged it
  // The service has issued these numbers: beside the journal, the answer
  // can still be stored by the next run's recovery.
  Error keptError;
  const std::string kept = journal_.keep(marker_.file, answer.unarchived, keptError);
  if (!keptError) {
    marker_.batch.archivePath = kept;
    keptError = journal_.update(marker_.file, marker_.batch);
    if (!keptError) {
      logMsg("APLY_SOAP_KEPT", "warn", kept);
      return;
    }
  }
  // At the least a record of what was lost, for the service's operator.
  const std::string reason = fmt::format("the answer could not be archived ({}; {}); {}",
                                         answer.error.text(), keptError.text(),
                                         issuedNumbers(answer.unarchived));
  marker_.batch.archivePath.clear();
  if (Error e = journal_.fail(asJournaled(), reason)) {
    logMsg("APLY_SOAP_REQWRTERR", "err", reason + "; " + e.text());
    return;
  }
  logMsg("APLY_RECOVER_FAILED", "err", pathText(marker_.file), reason);
}

Error JournaledAnswer::storeOnce(db::Tx& tx, const std::vector<std::string>& serials,
                                 const std::function<Error(const std::vector<std::string>&)>& store) {
  return snstock::storeOnce(tx, marker_.batch.resCode, marker_.batch.type, serials, marker_.batch.archivePath,
                            store, outcome_);
}

void JournaledAnswer::notStored(const Error& error) {
  if (marker_.file.empty() || !error.isPermanent()) return;  // pending: the next run retries
  moveToFailed(journal_, asJournaled(), error.text(), "warn");
}

void JournaledAnswer::committed() {
  reportChecked(outcome_, marker_.batch);
  if (marker_.file.empty()) return;
  if (!outcome_.foreign.empty()) {
    // The rest is stored; the marker becomes the record of what was not.
    moveToFailed(journal_, asJournaled(), foreignText(outcome_, marker_.batch.resCode, marker_.batch.archivePath));
    return;
  }
  // A marker left behind names a committed batch, which recovery only removes.
  if (Error e = journal_.remove(marker_.file)) logMsg("APLY_SOAP_REQWRTERR", "err", e.text());
}

// --- recovery ------------------------------------------------------------

namespace {

// What became of one pending marker.
struct Settled {
  enum Kind { Stored, StoredEarlier, Failed, Pending, Recent, DatabaseAway } kind;
  int64_t serials = 0;      // stored from its answer
  bool markerLeft = false;  // stored, but its marker could not be removed
  bool partFailed = false;  // stored, but numbers of another code moved to failed/
};

// Stores the batch of one marker's archived answer, or says why not.
Settled settle(db::Database& database, const journal::Journal& journal, const journal::Marker& marker, int64_t now,
               std::chrono::nanoseconds recentLimit) {
  const journal::Batch& b = marker.batch;
  const bool recent = now - marker.journaledNs < recentLimit.count();
  if (marker.error) {
    if (marker.error.isPermanent()) {
      moveToFailed(journal, marker, marker.error.text());
      return {Settled::Failed};
    }
    logMsg("APLY_SOAPPARSE_READERR", "err", marker.error.text());
    return {Settled::Pending};
  }
  if (b.archivePath.empty()) {
    // A run may still be waiting for this answer.
    if (recent) return {Settled::Recent};
    // The process ended during the request: whatever the service issued
    // for it was never received, and only the service can tell.
    moveToFailed(journal, marker, kNoAnswer);
    return {Settled::Failed};
  }
  steps::enter(steps::store(database, b.batchSize));

  // The answer is read before its transaction: its serial numbers are
  // the key that tells whether it is stored already.
  std::string answer;
  Error unreadable = readArchive(b.archivePath, answer);
  CheckResult read;
  if (!unreadable) {
    read = Checkxml(answer, true);
    if (read.error) unreadable = Error::permanent(read.error.text());
  }
  // A run may still be receiving or archiving this answer.
  if (unreadable && unreadable.isPermanent() && recent) return {Settled::Recent};
  if (unreadable) {
    logMsg("APLY_INSERT_ERROR", "err", b.resCode, unreadable.text());
    if (!unreadable.isPermanent()) return {Settled::Pending};
    moveToFailed(journal, marker, unreadable.text());
    return {Settled::Failed};
  }

  // The rows take from the product only plantId, and from the rule only
  // its Type.
  db::Record product;
  product.set("plantId", db::ColumnValue(int64_t{b.plantId}));
  Rescode rule;
  rule.Type = b.type;

  StoreOutcome outcome;
  steps::enter(steps::store(database, static_cast<int64_t>(read.serials.size())));
  const Error stored = database.transaction([&](db::Tx& tx) {
    return storeOnce(tx, b.resCode, b.type, read.serials, b.archivePath,
                     [&](const std::vector<std::string>& fresh) -> Error {
      logMsg("APLY_INSERT_START", "noti", b.resCode, b.batchSize);
      return storeBatch(tx, product, b.resCode, rule, fresh, b.archivePath, b.batchSize);
    }, outcome);
  });
  const bool earlier = outcome.earlier;
  if (stored) {
    logMsg("APLY_INSERT_ERROR", "err", b.resCode, stored.text());
    if (!stored.isPermanent()) return {Settled::DatabaseAway};
    moveToFailed(journal, marker, stored.text());
    return {Settled::Failed};
  }
  Settled settled{earlier ? Settled::StoredEarlier : Settled::Stored};
  reportChecked(outcome, b);
  if (!outcome.foreign.empty()) {
    moveToFailed(journal, marker, foreignText(outcome, b.resCode, b.archivePath));
    settled.partFailed = true;
  } else if (Error e = journal.remove(marker.file)) {
    logMsg("APLY_SOAP_REQWRTERR", "err", e.text());
    settled.markerLeft = true;
  }
  if (earlier) return settled;
  settled.serials = outcome.stored;
  logMsg("APLY_RECOVER_SUCCESS", "noti", b.archivePath, settled.serials);
  return settled;
}

}  // namespace

RecoveryResult recoverPending(db::Database& database, const journal::Journal& journal,
                              std::chrono::nanoseconds recentLimit) {
  RecoveryResult result;
  std::vector<journal::Marker> markers = journal.pending(result.error);
  if (result.error) {
    logMsg("APLY_SOAPPARSE_READERR", "err", result.error.text());
    return result;
  }
  const int64_t now = journal::nowNs();

  for (size_t i = 0; i < markers.size(); ++i) {
    const Settled settled = settle(database, journal, markers[i], now, recentLimit);
    switch (settled.kind) {
      case Settled::Stored:
        ++result.stored;
        result.serials += settled.serials;
        break;
      case Settled::StoredEarlier:
        ++result.earlier;
        break;
      case Settled::Failed:
        ++result.failed;
        break;
      case Settled::Recent:
        ++result.recent;
        ++result.leftPending;
        break;
      case Settled::Pending:
        ++result.leftPending;
        break;
      case Settled::DatabaseAway:
        // Most likely the database is away; the rest keep their order for
        // the next run.
        result.leftPending += static_cast<int32_t>(markers.size() - i);
        return result;
    }
    if (settled.markerLeft) ++result.leftPending;
    if (settled.partFailed) ++result.failed;
  }
  return result;
}

std::chrono::seconds answerInFlightLimit() { return steps::request() + steps::kMargin; }

// A run holds the run lock from its start to its end, so while this pass
// holds it no run of this service is receiving an answer it journaled, and
// every marker is what a finished run left. Without it (a run here or on
// the other host of a pair is at work, or the database cannot be asked), an
// answer that cannot be read yet may be one a run is still receiving: a
// young one stays pending. Answers that can be read are stored either way;
// the store lock keeps two processes from storing one answer twice.
RecoveryResult Recover() {
  db::Database& database = db::database();
  const RunLock lock = RunLock::take(database, kRecoverLockWait);
  return recoverPending(database, journal::Journal(),
                        lock.held() ? std::chrono::seconds(0) : answerInFlightLimit());
}

std::string describe(const RecoveryResult& r) {
  std::string text = fmt::format(
      "{} {} stored ({} serial numbers), {} already stored, {} moved to failed/, {} left pending",
      r.stored, r.stored == 1 ? "batch" : "batches", r.serials, r.earlier, r.failed,
      r.leftPending);
  if (r.recent > 0)
    text += fmt::format(" ({} of them too recent to judge: a run may still be receiving them)",
                        r.recent);
  if (r.error) text += "; " + r.error.text();
  return text;
}

}  // namespace snstock
