#include "replenish/store_once.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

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

// Numbers looked up per statement: well within SQL Server's 2,100
// parameters; each is one seek on the unique index UX_sn_code_code.
constexpr size_t kLookupChunk = 500;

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

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The sn_record of each number of `serials` that sn_code holds already.
Error lookUp(db::Tx& tx, const std::vector<std::string>& serials, std::unordered_map<std::string, int32_t>& found) {
  for (size_t from = 0; from < serials.size(); from += kLookupChunk) {
    const size_t n = std::min(kLookupChunk, serials.size() - from);
    std::string statement = "select code, fileID from sn_code where code in (?";
    for (size_t i = 1; i < n; ++i) statement += ", ?";
    statement += ")";
    db::Params params(serials.begin() + static_cast<std::ptrdiff_t>(from),
                      serials.begin() + static_cast<std::ptrdiff_t>(from + n));
    db::Rows rows = tx.getAll(statement, params);
    if (rows.error) return rows.error;
    for (const db::Record& r : rows.rows) found.emplace(r["code"].readText(), r["fileID"].readInt());
  }
  return {};
}

}  // namespace

bool ofAnotherCode(std::string_view serial, std::string_view resCode, int32_t type) {
  if (type == 1) {
    // SSCC: "00", the extension digit, then the company prefix.
    const std::string_view prefix = resCode.substr(0, resCode.find('|'));
    if (!serial.starts_with("00") || serial.size() != 20 || !digits(serial) || !digits(prefix)) return false;
    return serial.substr(3, prefix.size()) != prefix;
  }
  // SGTIN: "01", the 14-digit GTIN, "21", the serial.
  if (!serial.starts_with("01") || serial.size() < 18 || serial.substr(16, 2) != "21" ||
      !digits(serial.substr(2, 14)) || !digits(resCode) || resCode.size() > 14)
    return false;
  return serial.substr(2 + 14 - resCode.size(), resCode.size()) != resCode ||
         serial.substr(2, 14 - resCode.size()).find_first_not_of('0') != std::string_view::npos;
}

Error storeOnce(db::Tx& tx, std::string_view resCode, int32_t type, const std::vector<std::string>& serials,
                std::string_view archivePath, const std::function<Error(const std::vector<std::string>&)>& store,
                StoreOutcome& outcome) {
  outcome = StoreOutcome();
  if (Error e = takeStoreLock(tx)) return e;
  if (serials.empty()) {
    // No number to lose: the archive path is key enough.
    db::Row found = tx.getOne("select top 1 1 as found from sn_record where SNFile = ?", {std::string(archivePath)});
    if (found.error) return found.error;
    outcome.earlier = found.row.has_value();
    return outcome.earlier ? Error() : store(serials);
  }

  std::vector<std::string> mine;
  mine.reserve(serials.size());
  for (const std::string& s : serials) (ofAnotherCode(s, resCode, type) ? outcome.foreign : mine).push_back(s);
  if (mine.empty()) return {};

  std::unordered_map<std::string, int32_t> found;
  if (Error e = lookUp(tx, mine, found)) return e;
  if (found.empty()) {
    outcome.stored = static_cast<int64_t>(mine.size());
    return store(mine);
  }
  const int32_t first = found.begin()->second;
  if (found.size() == mine.size() &&
      std::all_of(found.begin(), found.end(), [first](const auto& f) { return f.second == first; })) {
    outcome.earlier = true;
    return {};
  }
  // The service issued some of these numbers before, to another batch.
  std::vector<std::string> fresh;
  for (const std::string& s : mine)
    if (!found.contains(s)) fresh.push_back(s);
  outcome.alreadyStored = static_cast<int64_t>(found.size());
  outcome.otherFile = first;
  if (fresh.empty()) return {};
  outcome.stored = static_cast<int64_t>(fresh.size());
  return store(fresh);
}

std::string foreignText(const StoreOutcome& outcome, std::string_view resCode, std::string_view archivePath) {
  return fmt::format(
      "{} serial number(s) of this answer (archive file {}) belong to another GTIN or company prefix than {} "
      "(first {}, last {}): they are not stored under it; take them up with the service's operator",
      outcome.foreign.size(), archivePath, resCode, outcome.foreign.front(), outcome.foreign.back());
}

}  // namespace snstock
