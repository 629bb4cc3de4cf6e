#include "lib/apply/recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/applySoap/answer_reader.h"
#include "lib/apply/store_batch.h"
#include "lib/message/message.h"
#include "platform/fd.h"
#include "platform/file_io.h"

namespace snstock {

namespace {

// The service's own lock resource. One lock for every batch: storing is
// short, and one queue also keeps two processes from working out the same
// block number (dataID) side by side.
constexpr const char* kTakeStoreLock =
    "DECLARE @r INT; "
    "EXEC @r = sp_getapplock @Resource = N'snstock.batch-store', @LockMode = N'Exclusive', "
    "@LockOwner = N'Transaction', @LockTimeout = 15000; "
    "SELECT @r AS lockResult";

Error takeStoreLock(db::Tx& tx) {
  db::Row r = tx.getOne(kTakeStoreLock);
  if (r.error) return r.error;
  if (!r.row) return Error::of("the batch store lock gave no answer");
  // 0 granted at once, 1 after a wait; below 0 not granted (time-out,
  // cancelled, deadlock victim, refused call).
  const int32_t result = r["lockResult"].readInt();
  if (result < 0)
    return Error::of(fmt::format("the batch store lock was not granted (sp_getapplock {})", result));
  return {};
}

// The archived answer, whole. A missing file was never written (the
// service stopped between the marker and the archive) or was taken away:
// either way it will not come back.
Error readArchive(const std::string& path, std::string& out) {
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    const int e = errno;
    if (e == ENOENT) return Error::permanent(fmt::format("the answer was never archived: {} is missing", path));
    return Error::of(fmt::format("open {}: {}", path, platform::errnoText(e)));
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::of(fmt::format("read {}: {}", path, platform::errnoText(errno)));
    }
    if (n == 0) return {};
    out.append(buf, static_cast<size_t>(n));
  }
}

constexpr const char* kNoAnswer =
    "the request was sent and no answer was archived (the process ended during the request): "
    "serial numbers may have been issued and not kept; ask the service what it issued at that time";

// In a run the reason has just been logged as an error, so the move is a
// warning that says where the answer went; in a recovery pass it is the one
// report of a batch that can never be stored, an error.
void moveToFailed(const journal::Journal& journal, const journal::Marker& marker,
                  const std::string& reason, const char* severity = "err") {
  const std::string& named =
      marker.batch.archivePath.empty() ? marker.file.string() : marker.batch.archivePath;
  if (Error e = journal.fail(marker, reason)) {
    logMsg("APLY_SOAP_REQWRTERR", "err", e.text());
    return;
  }
  logMsg("APLY_RECOVER_FAILED", severity, named, reason);
}

}  // namespace

Error storeOnce(db::Tx& tx, std::string_view archivePath, const std::function<Error()>& store,
                bool& earlier) {
  earlier = false;
  if (Error e = takeStoreLock(tx)) return e;
  db::Row found =
      tx.getOne("select top 1 1 as found from sn_record where SNFile = ?", {archivePath});
  if (found.error) return found.error;
  if (found.row) {
    earlier = true;
    return {};
  }
  return store();
}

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
  if (answer.error.kind() != ErrorKind::LocalWrite) {
    // Nothing came, or nothing that holds numbers: nothing to keep.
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
  if (Error e = journal_.fail(marker_, reason)) {
    logMsg("APLY_SOAP_REQWRTERR", "err", reason + "; " + e.text());
    return;
  }
  logMsg("APLY_RECOVER_FAILED", "err", marker_.file.string(), reason);
}

Error JournaledAnswer::storeOnce(db::Tx& tx, const std::function<Error()>& store) {
  bool earlier = false;  // stored meanwhile by a recovery in another process
  return snstock::storeOnce(tx, marker_.batch.archivePath, store, earlier);
}

void JournaledAnswer::notStored(const Error& error) {
  if (marker_.file.empty() || !error.isPermanent()) return;  // pending: the next run retries
  moveToFailed(journal_, marker_, error.text(), "warn");
}

void JournaledAnswer::committed() {
  if (marker_.file.empty()) return;
  // A marker left behind names a committed batch, which recovery only removes.
  if (Error e = journal_.remove(marker_.file)) logMsg("APLY_SOAP_REQWRTERR", "err", e.text());
}

// --- recovery ------------------------------------------------------------

RecoveryResult recoverPending(db::Database& database, const journal::Journal& journal) {
  RecoveryResult result;
  std::vector<journal::Marker> markers = journal.pending(result.error);
  if (result.error) {
    logMsg("APLY_SOAPPARSE_READERR", "err", result.error.text());
    return result;
  }

  for (size_t i = 0; i < markers.size(); ++i) {
    const journal::Marker& marker = markers[i];
    const journal::Batch& b = marker.batch;
    if (marker.error) {
      if (marker.error.isPermanent()) {
        moveToFailed(journal, marker, marker.error.text());
        ++result.failed;
      } else {
        logMsg("APLY_SOAPPARSE_READERR", "err", marker.error.text());
        ++result.leftPending;
      }
      continue;
    }

    if (b.archivePath.empty()) {
      // The process ended during the request: whatever the service issued
      // for it was never received, and only the service can tell.
      moveToFailed(journal, marker, kNoAnswer);
      ++result.failed;
      continue;
    }

    // The rows take from the product only plantId, and from the rule only
    // its Type.
    db::Record product;
    product.set("plantId", db::ColumnValue(int64_t{b.plantId}));
    Rescode rule;
    rule.Type = b.type;

    bool earlier = false;
    int64_t received = 0;
    const Error stored = database.transaction([&](db::Tx& tx) {
      return storeOnce(tx, b.archivePath, [&]() -> Error {
        std::string answer;
        if (Error e = readArchive(b.archivePath, answer)) return e;
        CheckResult read = Checkxml(answer, true);
        if (read.error) return Error::permanent(read.error.text());
        received = static_cast<int64_t>(read.serials.size());
        logMsg("APLY_INSERT_START", "noti", b.resCode, b.batchSize);
        return storeBatch(tx, product, b.resCode, rule, read.serials, b.archivePath, b.batchSize);
      }, earlier);
    });

    if (stored) {
      logMsg("APLY_INSERT_ERROR", "err", b.resCode, stored.text());
      if (stored.isPermanent()) {
        moveToFailed(journal, marker, stored.text());
        ++result.failed;
        continue;
      }
      // Most likely the database is away; the rest keep their order for
      // the next run.
      result.leftPending += static_cast<int32_t>(markers.size() - i);
      break;
    }
    if (Error e = journal.remove(marker.file)) {
      logMsg("APLY_SOAP_REQWRTERR", "err", e.text());
      ++result.leftPending;
    }
    if (earlier) {
      ++result.earlier;
      continue;
    }
    ++result.stored;
    result.serials += received;
    logMsg("APLY_RECOVER_SUCCESS", "noti", b.archivePath, received);
  }
  return result;
}

// No run lock here: a recovery requests nothing, and the store lock of every
// batch already keeps two processes from storing one answer twice, so a
// --recover may run beside a service's run.
RecoveryResult Recover() { return recoverPending(db::database()); }

std::string describe(const RecoveryResult& r) {
  std::string text = fmt::format(
      "{} {} stored ({} serial numbers), {} already stored, {} moved to failed/, {} left pending",
      r.stored, r.stored == 1 ? "batch" : "batches", r.serials, r.earlier, r.failed,
      r.leftPending);
  if (r.error) text += "; " + r.error.text();
  return text;
}

}  // namespace snstock
