#include "journal/journal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/file_io.h"
#include "common/path.h"
#include "platform/process.h"

namespace snstock::journal {

namespace fs = std::filesystem;
using platform::FileFault;

namespace {

constexpr std::string_view kArchiveRoot = "doc/request/";
constexpr std::string_view kSuffix = ".json";
// A temporary file older than this was left by a process that died while
// writing it; younger ones may belong to a writer still at work.
constexpr auto kStaleTemporary = std::chrono::hours(1);
constexpr int kMaxNameTries = 1000;

Error syncDir(const fs::path& dir) { return platform::syncFolder(pathText(dir)); }

// Writes `content` to a new temporary file in `dir` and syncs it.
Error writeTemporary(const fs::path& dir, std::string_view name, std::string_view content,
                     fs::path& tmp) {
  static std::atomic<uint32_t> counter{0};
  tmp = dir / toPath(fmt::format(".{}.{}.{}.tmp", name, platform::processId(), counter.fetch_add(1)));
  return platform::createFile(pathText(tmp), content).error(pathText(tmp));
}

// The marker's name: the archive file's, so an operator finds one from the
// other.
std::string baseName(const Batch& b) {
  std::string stem = pathText(toPath(b.archivePath).stem());
  return stem.empty() || stem.front() == '.' ? "answer" : stem;
}

bool readInt32(const nlohmann::json& j, const char* key, int32_t& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return false;
  const int64_t v = it->get<int64_t>();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    return false;
  out = static_cast<int32_t>(v);
  return true;
}

bool readText(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Relative, under doc/request/, no step upwards.
bool archivePathAllowed(const std::string& path) {
  if (!path.starts_with(kArchiveRoot) || path.size() == kArchiveRoot.size()) return false;
  for (const auto& part : toPath(path))
    if (part == "..") return false;
  return true;
}

constexpr size_t kMaxMarkerBytes = 1024 * 1024;

// A file of at most kMaxMarkerBytes, whole; empty when it cannot be read.
std::string readSmall(const fs::path& file) {
  std::string text;
  if (platform::readWholeFile(pathText(file), text, {.maxBytes = kMaxMarkerBytes})) return {};
  return text;
}

}  // namespace

std::string localStamp(int64_t ns) {
  const platform::LocalTime t =
      platform::clock().local(platform::WallTime(std::chrono::nanoseconds(ns)));
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", t.year, t.month, t.day,
                     t.hour, t.minute, t.second, t.millisecond);
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             platform::clock().now().time_since_epoch())
      .count();
}

std::string encode(const Batch& b, int64_t journaledNs, std::string_view reason) {
  nlohmann::ordered_json j;
  j["archive"] = b.archivePath;
  j["resCode"] = b.resCode;
  j["type"] = b.type;
  j["batchSize"] = b.batchSize;
  j["plantId"] = b.plantId;
  j["productCode"] = b.productCode;
  j["journaled"] = localStamp(journaledNs);
  j["journaledNs"] = journaledNs;
  if (!reason.empty()) {
    j["failed"] = localStamp(nowNs());
    j["reason"] = std::string(reason);
  }
  // Texts from the outside (a serial number in a reason) may hold bytes
  // that are not UTF-8; they are kept readable rather than refused.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Marker decode(std::string_view text) {
  Marker m;
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  auto bad = [&](std::string_view why) {
    m.error = Error::permanent(fmt::format("unreadable marker: {}", why));
    return m;
  };
  if (j.is_discarded() || !j.is_object()) return bad("not a JSON object");
  Batch& b = m.batch;
  if (!readText(j, "archive", b.archivePath)) return bad("no archive path");
  // Empty: the request was sent and no answer archived.
  if (!b.archivePath.empty() && !archivePathAllowed(b.archivePath))
    return bad(fmt::format("archive path {} does not lie under {}", b.archivePath, kArchiveRoot));
  if (!readText(j, "resCode", b.resCode)) return bad("no resCode");
  if (!readInt32(j, "type", b.type)) return bad("no type");
  if (!readInt32(j, "batchSize", b.batchSize)) return bad("no batchSize");
  if (!readInt32(j, "plantId", b.plantId)) return bad("no plantId");
  readText(j, "productCode", b.productCode);
  if (auto it = j.find("journaledNs"); it != j.end() && it->is_number_integer())
    m.journaledNs = it->get<int64_t>();
  return m;
}

Journal::Journal(fs::path requestDir)
    : pending_(requestDir / "pending"), failed_(requestDir / "failed"), kept_(requestDir / "kept") {}

fs::path Journal::add(const Batch& batch, Error& error) const {
  error = platform::makeFolders(pathText(pending_));
  if (error) return {};
  const int64_t now = nowNs();
  std::string base = baseName(batch);
  if (batch.archivePath.empty()) {
    // Before the request: named for its time, as its answer will be.
    const platform::LocalTime t =
        platform::clock().local(platform::WallTime(std::chrono::nanoseconds(now)));
    base = fmt::format("{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}", t.year, t.month, t.day, t.hour,
                       t.minute, t.second);
  }
  fs::path tmp;
  error = writeTemporary(pending_, base, encode(batch, now), tmp);
  if (error) return {};
  // Published whole under its name, never over a marker already there.
  fs::path target;
  for (int n = 0; n < kMaxNameTries; ++n) {
    target = pending_ /
             toPath(n == 0 ? base + std::string(kSuffix) : fmt::format("{}~{}{}", base, n, kSuffix));
    const FileFault fault = platform::publishFile(pathText(tmp), pathText(target));
    if (!fault) break;
    if (!fault.exists() || n + 1 == kMaxNameTries) {
      platform::removeFile(pathText(tmp));
      error = fault.error(pathText(target));
      return {};
    }
  }
  error = syncDir(pending_);
  return error ? fs::path() : target;
}

Error Journal::update(const fs::path& marker, const Batch& batch, std::string_view reason) const {
  return platform::replaceDurably(pathText(marker), encode(batch, nowNs(), reason));
}

std::string Journal::keep(const fs::path& marker, std::string_view answer, Error& error) const {
  error = platform::makeFolders(pathText(kept_));
  if (error) return {};
  const std::string name = pathText(marker.stem()) + ".xml";
  fs::path tmp;
  error = writeTemporary(kept_, name, answer, tmp);
  if (error) return {};
  // Never over another answer.
  if (const FileFault fault = platform::publishFile(pathText(tmp), pathText(kept_ / toPath(name)))) {
    platform::removeFile(pathText(tmp));
    error = fault.error(pathText(kept_ / toPath(name)));
  }
  if (!error) error = syncDir(kept_);
  return error ? std::string() : std::string(kArchiveRoot) + "kept/" + name;
}

Error Journal::remove(const fs::path& marker) const {
  if (const FileFault fault = platform::removeFile(pathText(marker))) {
    if (fault.missing()) return {};
    return fault.error(pathText(marker));
  }
  // Not strictly needed (a marker that comes back after a power cut names a
  // committed batch, which recovery recognises), but it keeps that rare.
  return syncDir(marker.parent_path());
}

namespace {

// Whether `record` (a file's text in failed/) is the record of `marker`:
// written by an earlier fail() of the same marker that was cut short before
// the marker went, or read back from the marker itself.
bool recordOf(const std::string& recordText, const nlohmann::json& record, const Marker& marker,
              const std::string& markerText) {
  if (!record.is_object()) return false;
  if (marker.error) return record.value("marker", std::string()) == markerText;
  const Marker recorded = decode(recordText);
  return !recorded.error && recorded.batch == marker.batch && recorded.journaledNs == marker.journaledNs;
}

}  // namespace

Error Journal::fail(const Marker& marker, std::string_view reason) const {
  if (Error e = platform::makeFolders(pathText(failed_))) return e;
  const std::string markerText = readSmall(marker.file);
  std::string content;
  if (marker.error) {
    // Not a marker we can read: keep what it held beside the reason.
    nlohmann::ordered_json j;
    j["failed"] = localStamp(nowNs());
    j["reason"] = std::string(reason);
    j["marker"] = markerText;
    content = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } else {
    content = encode(marker.batch, marker.journaledNs, reason.empty() ? "unknown" : reason);
  }
  // An answer that failed before keeps its first reason and time: the first
  // failure is the cause (a refused login), a later one only its echo (a
  // refusal's body read as an answer). The earlier record is the marker
  // itself, moved back from failed/ to be tried again, or its record already
  // in failed/.
  auto keepEarlier = [&](const nlohmann::json& before) {
    if (marker.error || !before.is_object() || !before.contains("reason") || !before["reason"].is_string())
      return;
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(content);
    j["failed"] = before.value("failed", j["failed"].get<std::string>());
    j["reason"] = before["reason"];
    content = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  };
  const nlohmann::json itself = nlohmann::json::parse(markerText, nullptr, /*allow_exceptions=*/false);
  if (itself.is_object() && itself.value("archive", std::string()) == marker.batch.archivePath) keepEarlier(itself);

  // Every record has a name of its own: the marker's, or the first free
  // "<name>~N" when another record holds it (a marker named for the same
  // second after the first had moved here). A record of this very marker,
  // left by a fail() killed before the marker went, is rewritten in place,
  // so a marker never leaves two records.
  const std::string stem = pathText(marker.file.stem());
  fs::path tmp;
  Error error;
  for (int n = 0; n < kMaxNameTries; ++n) {
    const fs::path target =
        failed_ / toPath(n == 0 ? stem + std::string(kSuffix) : fmt::format("{}~{}{}", stem, n, kSuffix));
    const std::string existing = readSmall(target);
    if (!existing.empty()) {
      const nlohmann::json before = nlohmann::json::parse(existing, nullptr, /*allow_exceptions=*/false);
      if (!recordOf(existing, before, marker, markerText)) continue;
      keepEarlier(before);
      error = platform::replaceDurably(pathText(target), content);
      break;
    }
    if (tmp.empty()) {
      error = writeTemporary(failed_, stem, content, tmp);
      if (error) return error;
    }
    const FileFault fault = platform::publishFile(pathText(tmp), pathText(target));
    if (!fault) {
      tmp.clear();
      error = syncDir(failed_);
      break;
    }
    if (!fault.exists() || n + 1 == kMaxNameTries) {
      error = fault.error(pathText(target));
      break;
    }
  }
  if (!tmp.empty()) platform::removeFile(pathText(tmp));
  if (error) return error;
  // Killed here, the marker is still pending: the next recovery fails it
  // again, which finds its record above and rewrites it.
  return remove(marker.file);
}

Marker Journal::read(const fs::path& file) {
  Marker m;
  std::string text;
  if (const platform::ReadFault fault =
          platform::readWholeFile(pathText(file), text, {.maxBytes = kMaxMarkerBytes})) {
    m.file = file;
    m.error = fault.kind == platform::ReadFault::Kind::tooLarge
                  ? Error::permanent(fmt::format("unreadable marker {}: too large", pathText(file)))
                  : fault.error(pathText(file));
    return m;
  }
  m = decode(text);
  m.file = file;
  if (m.error) m.error = m.error.withText(fmt::format("{} ({})", m.error.text(), pathText(file)));
  return m;
}

double Listing::oldestAgeSeconds(platform::WallTime now) const {
  if (entries.empty() || entries.front().journaledAt == platform::WallTime::max()) return 0;
  return std::max(0.0, std::chrono::duration<double>(now - entries.front().journaledAt).count());
}

Listing Journal::list(const fs::path& folder) {
  Listing listing;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory)
      listing.error = Error::of(fmt::format("list {}: {}", pathText(folder), ec.message()));
    return listing;
  }
  for (const fs::directory_entry& entry : it) {
    const std::string name = pathText(entry.path().filename());
    // Dot files are a writer's temporary files, not markers yet.
    if (name.starts_with(".") || !name.ends_with(kSuffix) || !entry.is_regular_file(ec)) continue;
    Listing::Entry e{read(entry.path()), platform::WallTime::max()};
    // Another process may have settled it since the folder was listed.
    if (e.marker.error && !fs::exists(entry.path(), ec)) continue;
    if (e.marker.journaledNs > 0) {
      e.journaledAt = platform::WallTime(std::chrono::duration_cast<platform::WallTime::duration>(
          std::chrono::nanoseconds(e.marker.journaledNs)));
    } else if (const auto written = entry.last_write_time(ec); !ec) {
      e.journaledAt = std::chrono::time_point_cast<platform::WallTime::duration>(
          fs::file_time_type::clock::to_sys(written));
    }
    listing.entries.push_back(std::move(e));
  }
  std::sort(listing.entries.begin(), listing.entries.end(),
            [](const Listing::Entry& a, const Listing::Entry& b) {
              if (a.journaledAt != b.journaledAt) return a.journaledAt < b.journaledAt;
              return a.marker.file.filename() < b.marker.file.filename();
            });
  return listing;
}

std::vector<Marker> Journal::pending(Error& error) const {
  // Temporary files older than kStaleTemporary were left by a writer that
  // died; younger ones may belong to one still at work.
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(pending_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = pathText(it->path().filename());
    if (!name.starts_with(".") || !name.ends_with(".tmp")) continue;
    std::error_code tec;
    const auto written = it->last_write_time(tec);
    if (!tec && now - written > kStaleTemporary) fs::remove(it->path(), tec);
  }
  Listing listing = listPending();
  error = std::move(listing.error);
  std::vector<Marker> markers;
  markers.reserve(listing.entries.size());
  for (Listing::Entry& e : listing.entries) markers.push_back(std::move(e.marker));
  return markers;
}

}  // namespace snstock::journal
