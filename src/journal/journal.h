// The journal of pending answers. Between the moment an answer of the
// serial-number service is received and the moment its batch is committed,
// the batch exists only in the answer's archive file: the service has issued
// the numbers and will never issue them again. The journal keeps one small
// marker per such answer, holding everything needed to store the batch later
// exactly as it would have been stored at once:
//
//   doc/request/pending/<request time>.json   written and synced before the
//                                             request is sent ("archive" still
//                                             empty: no marker, no request),
//                                             given the archive's path before
//                                             the answer is written; removed
//                                             after the batch's commit
//   doc/request/failed/<request time>.json    the same, with the reason, for
//                                             an answer that can never be
//                                             stored as it is, or a request
//                                             the service may have answered
//                                             with numbers nobody received
//                                             ("~N" added when the name is
//                                             taken)
//   doc/request/kept/<request time>.xml       an answer that could not go to
//                                             its month's folder, kept for
//                                             recovery (its marker names it)
//
// Markers of earlier versions are named after their archive file and always
// name one; they are read and recovered the same way.
//
// A marker appears whole or not at all (written to a temporary file, synced,
// then linked into place and the folder synced), so a reader never sees half
// of one. Recovery (recovery.h) stores what the markers name; only answers
// that have a marker are ever read again.
//
// Thread-safety: a Journal holds only its folder names; its operations are
// plain file-system calls and may run from several threads or processes at
// once (markers are published without replacing one another).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/clock.h"

namespace snstock::journal {

// One answer's batch, as storeBatch would take it.
struct Batch {
  std::string archivePath;  // the answer's archive file, stored as SNFile;
                            // empty while the request is under way
  std::string resCode;
  int32_t type = 0;         // the rule's Type: typeFlag, and how snCode is cut
  int32_t batchSize = 0;    // the size asked for (reported, not stored)
  int32_t plantId = 0;      // the product's plantId
  std::string productCode;  // for the operator reading the marker; not stored

  friend bool operator==(const Batch&, const Batch&) = default;
};

// One marker as read back.
struct Marker {
  std::filesystem::path file;  // where it lies
  Batch batch;
  int64_t journaledNs = 0;     // wall clock when journaled (orders recovery)
  Error error;                 // the marker itself cannot be read (Permanent)
};

// The wall clock in nanoseconds since the epoch, as markers keep it, and
// the local time stamp they show for it ("2026-12-18 11:50:00.123").
int64_t nowNs();
std::string localStamp(int64_t ns);

// A marker's text, and back. decode() fails (Permanent) on anything that is
// not a marker this service wrote, or whose archive path does not lie under
// doc/request/ (a marker never sends recovery to read an arbitrary file).
std::string encode(const Batch& batch, int64_t journaledNs, std::string_view reason = {});
Marker decode(std::string_view text);

// One journal folder as it lies: its markers, oldest first. Recovery, the
// operator commands and the metrics all list the journal through it, so they
// count and order the same markers.
struct Listing {
  struct Entry {
    Marker marker;                   // marker.error: it cannot be read
    platform::WallTime journaledAt;  // the marker's time; its file's when unknown;
                                     // WallTime::max() when neither is known
  };
  std::vector<Entry> entries;  // oldest first, then by name
  Error error;                 // the folder is there but cannot be listed

  // Seconds since the oldest entry was journaled (never below 0); 0 when
  // there is none.
  double oldestAgeSeconds(platform::WallTime now) const;
};

class Journal {
 public:
  // `requestDir` is the archive's root, "doc/request" under the working
  // directory in the service.
  explicit Journal(std::filesystem::path requestDir = "doc/request");

  const std::filesystem::path& pendingDir() const { return pending_; }
  const std::filesystem::path& failedDir() const { return failed_; }

  // Records `batch` as pending: written, synced, and in place when this
  // returns without error. Returns the marker's path.
  std::filesystem::path add(const Batch& batch, Error& error) const;

  // The answer went to another archive file than `marker` names: the
  // marker is rewritten in place, whole and synced. A `reason` says why it
  // stays pending (a request cut short by a stop).
  Error update(const std::filesystem::path& marker, const Batch& batch,
               std::string_view reason = {}) const;

  // An answer that could not be archived goes to kept/ beside the journal,
  // whole and synced, under the marker's name; returns its path relative to
  // the working directory (doc/request/kept/…), as SNFile stores it.
  std::string keep(const std::filesystem::path& marker, std::string_view answer,
                   Error& error) const;

  // The batch is committed: removes its marker (one already gone is fine).
  Error remove(const std::filesystem::path& marker) const;

  // The batch can never be stored as it is: the marker moves to failed/ with
  // `reason`, under a name no other record holds (the marker's, else
  // "<name>~N.json"); its own record left by a fail() cut short is rewritten
  // rather than doubled. An answer that failed before (its marker moved back
  // from failed/, or its record already there) keeps the earlier reason and
  // time.
  Error fail(const Marker& marker, std::string_view reason) const;

  // Every pending marker, oldest first (as listPending() lists them), after
  // removing the temporary files that writers which died left behind.
  // Markers that cannot be read come with their error set. A missing
  // pending/ folder is an empty journal.
  std::vector<Marker> pending(Error& error) const;

  // The markers of pending/ and of failed/, read without changing anything
  // (a writer's temporary files are not markers and are left alone). A
  // missing folder lists empty.
  Listing listPending() const { return list(pending_); }
  Listing listFailed() const { return list(failed_); }
  static Listing list(const std::filesystem::path& folder);

  // Reads one marker file.
  static Marker read(const std::filesystem::path& file);

 private:
  std::filesystem::path pending_;
  std::filesystem::path failed_;
  std::filesystem::path kept_;
};

}  // namespace snstock::journal
