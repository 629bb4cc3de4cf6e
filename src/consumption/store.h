// The history's file: doc/request/consumption.json under the working folder,
// beside the answer journal, so that it lives in the service's state folder
// and survives restarts and upgrades.
//
// The file is replaced whole after each run (a temporary file written and
// synced, renamed over the old one, the folder synced), so a reader finds the
// old history or the new one, never a mix. A file that cannot be read as a
// history is not lost: it is renamed to consumption.json.damaged-<unix time>
// for a person to look at, reported, and the history starts afresh.
//
// Thread-safety: plain file steps; runs never overlap, and --report only
// reads.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "consumption/history.h"

namespace snstock::consumption {

inline constexpr char kHistoryFile[] = "doc/request/consumption.json";
// A history of kMaxCodes codes stays well below this.
inline constexpr size_t kMaxHistoryBytes = 64u << 20;

struct Loaded {
  History history;
  // The file could not be read as a history (it is not used). Reading
  // failed for another reason (a permission, a fault of the disk) when
  // `unreadable` is set: the file is left where it is.
  Error damaged;
  bool unreadable = false;
  std::string setAsideAs;  // where a damaged file was moved; empty if it was not
};

// Reads the history; a missing file is an empty one. setAside: a damaged
// file is moved aside (the run does this; --report only reads).
Loaded loadHistory(const std::string& path, int64_t now, bool setAside);

Error saveHistory(const std::string& path, const History& history);

}  // namespace snstock::consumption
