#include "lib/apply/recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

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

ArchivedHook JournaledAnswer::onArchived() {
  return [this](const std::string& archivePath) {
    const bool moved = !marker_.batch.archivePath.empty();
    marker_.batch.archivePath = archivePath;
    Error error;
    if (!moved) {
      marker_.file = journal_.add(marker_.batch, error);
    } else if (!marker_.file.empty()) {
      error = journal_.update(marker_.file, marker_.batch);
    }
    if (error) logMsg("APLY_SOAP_REQWRTERR", "err", error.text());
  };
}

void JournaledAnswer::refused(const Error& error) {
  // Whatever failed after the marker (the archive could not be written, the
  // answer cannot be read), that answer can never be stored.
  if (marker_.file.empty()) return;
  moveToFailed(journal_, marker_, error.text(), "warn");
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
