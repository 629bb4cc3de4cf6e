/*
 * Decides whether a run may ask for more serial numbers, from a JSON record of refused batches
 * that outlives the process. check() comes before a request and either lets it go or returns a
 * Hold; after the batch, refused() writes the record or stored() removes it. The answer is kept in
 * open_ and held_, so the file and the test write are not consulted again until refused() clears
 * open_.
 */
#include "replenish/store_gate.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/path.h"
#include "journal/journal.h"
#include "messages/message.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "replenish/store_batch.h"

namespace snstock {

using journal::localStamp;
using journal::nowNs;

namespace {

constexpr const char* kFileName = "store-refused.json";
constexpr int64_t kMinuteNs = int64_t{60} * 1000 * 1000 * 1000;
constexpr int64_t kLongestWaitMinutes = 60;
// What the probe's body returns so that its transaction rolls back.
constexpr const char* kProbeDone = "the test write is rolled back";

// A serial number shaped as the service's for `rule` and `resCode`, unlike
// any it issues (nanoseconds, not a counter), so the probe meets the
// table's constraints as a real batch would and no unique index.
std::string placeholder(const Rescode& rule, const std::string& resCode) {
  // Padded to 19 digits so that the cuts below have a fixed length: "00" plus the last 18 makes 20
  // characters, while the other form is "01", 14 digits of code, "21" and the last 12, 30 in all.
  const std::string stamp = fmt::format("{:019d}", nowNs());
  if (rule.Type == 1) return "00" + stamp.substr(stamp.size() - 18);
  // A code shorter than 14 characters is filled with zeros on the left; one of 13 gets a single
  // "0".
  std::string gtin = resCode.size() < 14 ? std::string(14 - resCode.size(), '0') + resCode : resCode;
  return "01" + gtin + "21" + stamp.substr(stamp.size() - 12);
}

Error write(const std::filesystem::path& requestDir, const StoreRefusal& r) {
  nlohmann::ordered_json j;
  j["refusals"] = r.refusals;
  // The two stamps are for people reading the file; read() takes the times from sinceNs and lastNs
  // only.
  j["since"] = localStamp(r.sinceNs);
  j["sinceNs"] = r.sinceNs;
  j["last"] = localStamp(r.lastNs);
  j["lastNs"] = r.lastNs;
  j["reason"] = r.reason;
  if (Error e = platform::makeFolders(pathText(requestDir))) return e;
  // The reason is database text and may hold bytes that are not UTF-8. With the replace handler
  // dump() substitutes them, where the default handler would throw and the refusal would go
  // unrecorded.
  return platform::replaceDurably(pathText(StoreGate::file(requestDir)),
                                  j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

}  // namespace

int64_t StoreRefusal::probeNotBeforeNs() const {
  // Zero lies before the present, so after a first refusal the probe runs at once.
  if (refusals < 2) return 0;
  // Two refusals give 1 minute, three give 2, seven give 32; from eight on the shift yields 64,
  // which the minimum cuts to 60. The cap of 6 also keeps the shift small however high the count
  // climbs.
  const int32_t doublings = std::min(refusals - 2, 6);
  return lastNs + std::min<int64_t>(int64_t{1} << doublings, kLongestWaitMinutes) * kMinuteNs;
}

StoreGate::StoreGate(std::filesystem::path requestDir) : requestDir_(std::move(requestDir)) {}

std::filesystem::path StoreGate::file(const std::filesystem::path& requestDir) {
  return requestDir / kFileName;
}

StoreRefusal StoreGate::read(const std::filesystem::path& requestDir) {
  StoreRefusal r;
  std::string text;
  const std::string path = pathText(file(requestDir));
  if (const platform::ReadFault fault = platform::readWholeFile(path, text, {.maxBytes = 1024 * 1024})) {
    // A missing file is the normal state and leaves the result empty, without an error.
    if (!fault.missing()) r.error = fault.error(path);
    return r;
  }
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() || !j.contains("refusals") || !j["refusals"].is_number_integer()) {
    r.error = Error::of(fmt::format("{}: not a record of refused batches", path));
    r.refusals = 1;  // a record is there: asking waits for a probe
    return r;
  }
  // A record that exists counts as at least one refusal, so a stored 0 or negative count still
  // makes active() true.
  r.refusals = std::max(1, j["refusals"].get<int32_t>());
  r.sinceNs = j.value("sinceNs", int64_t{0});
  r.lastNs = j.value("lastNs", int64_t{0});
  r.reason = j.value("reason", std::string());
  return r;
}

std::optional<StoreGate::Hold> StoreGate::check(db::Database& database, const db::Record& product,
                                                const Rescode& rule, const std::string& resCode) {
  // A hold lasts as long as this object does; when open_ is set, held_ is empty and the return
  // lets the request go.
  if (open_ || held_) return held_;
  StoreRefusal r = read(requestDir_);
  if (!r.active()) {
    open_ = true;
    return std::nullopt;
  }
  // Set before the wait and the probe, so that a batch stored later in this run removes the
  // record.
  recorded_ = true;
  if (const int64_t notBefore = r.probeNotBeforeNs(); nowNs() < notBefore) {
    held_ = Hold{"APLY_STORE_WAIT",
                 Error::of(fmt::format("{} batch(es) refused since {}, the latest at {}; no request before {}: {}",
                                       r.refusals, localStamp(r.sinceNs), localStamp(r.lastNs),
                                       localStamp(notBefore), r.reason))};
    return held_;
  }

  // The inserts of a one-number batch, always rolled back.
  const std::vector<std::string> serials{placeholder(rule, resCode)};
  // The body returns an error even when the inserts succeed, because that is what makes the
  // transaction roll back. The text of the error then tells the two cases apart: kProbeDone means
  // the inserts went through, anything else is a real failure.
  const Error probe = database.transaction([&](db::Tx& tx) -> Error {
    if (Error e = storeBatch(tx, product, resCode, rule, serials, "doc/request/test-write", 1)) return e;
    return Error::of(kProbeDone);
  });
  if (probe.text() == kProbeDone) {
    logMsg("APLY_STORE_PROBE_OK", "noti", resCode);
    open_ = true;
    return std::nullopt;
  }
  // Only the reason changes. The count and lastNs stay as they were, so a failed probe does not
  // lengthen the wait for later runs.
  r.reason = probe.text();
  (void)write(requestDir_, r);  // the reason is news; the record stands either way
  held_ = Hold{"APLY_STORE_PROBE_ERR",
               Error::of(fmt::format("{} batch(es) refused since {}; the test write for {} failed: {}",
                                     r.refusals, localStamp(r.sinceNs), resCode, probe.text()))};
  return held_;
}

Error StoreGate::refused(const Error& why) {
  StoreRefusal r = read(requestDir_);
  const int64_t now = nowNs();
  // The start of the series is kept across refusals and set anew only when there is no record or
  // it carries no start time.
  if (!r.active() || r.sinceNs == 0) r.sinceNs = now;
  // An unreadable record has a made-up count of 1, so counting begins again at 1 instead of going
  // on from it.
  r.refusals = r.active() && !r.error ? r.refusals + 1 : 1;
  r.lastNs = now;
  r.reason = why.text();
  // Makes the next check() read the record again instead of relying on the earlier pass.
  open_ = false;
  recorded_ = true;
  return write(requestDir_, r);
}

void StoreGate::stored() {
  if (!recorded_) return;
  recorded_ = false;
  // Read before the removal, since the count is still needed for the log line.
  const StoreRefusal r = read(requestDir_);
  const platform::FileFault fault = platform::removeFile(pathText(file(requestDir_)));
  // A file that is already gone is as good as removed, for example when another process has stored
  // a batch first.
  if (fault && !fault.missing()) {
    logMsg("APLY_SOAP_REQWRTERR", "err", fault.error(pathText(file(requestDir_))).text());
    return;
  }
  logMsg("APLY_STORE_RESUMED", "noti", r.refusals);
}

}  // namespace snstock
