// What the operator commands (--check, --report, --once, --recover) need to
// look at a setup without changing it: the configuration file as the service
// would find it, a database handle whose statement trace writes nowhere, and
// the journal of answers received but not stored (the products they walk as
// a run does, walk.h). Nothing here requests serial numbers or writes a row
// or a file.
//
// Thread-safety: plain functions; each call works on its own objects.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/reader.h"
#include "config/value.h"
#include "db/database.h"
#include "journal/journal.h"

namespace snstock::inspect {

// The answer archive under the working directory; the journal's pending/
// and failed/ lie in it.
inline constexpr char kArchiveFolder[] = "doc/request";

struct ConfigFile {
  std::string fileName;                         // the name searched for
  std::vector<std::filesystem::path> searched;  // each folder, then its "config" subfolder
  std::optional<std::filesystem::path> directory;  // the folder override, absolute, when one was given
  std::optional<std::filesystem::path> path;    // where it was found
  std::shared_ptr<const config::Value> tree;    // parsed; null when not found or not parsed
  Error error;                                  // why there is no tree
  std::string fix{};  // for a file this user may not read: what it needs (platform/file_access.h)
};

// The tree `reader` reads keys from (loaded by it when it has none), with
// the system's reason for a file that cannot be read and the parser's error
// text. `directory` is the folder override the reader was given
// (--config-dir), named when it left nothing to search.
ConfigFile loadConfig(config::Reader& reader,
                      const std::optional<std::filesystem::path>& directory = std::nullopt);

// "1. /srv, 2. /srv/config, …"; with nothing to search, why: the override's
// folder is missing or not a folder, or no folder is configured.
std::string searchedText(const ConfigFile& file);

// The handle of the `default` group of the tree's `database` section, its
// statement trace silenced; nullptr and `error` when it cannot be built.
// Connects nothing.
std::unique_ptr<db::Database> openDatabase(const config::Value& tree, Error& error);

// What --check warns about the default node's TLS (db::tlsWarnings).
std::vector<std::string> databaseTlsWarnings(const config::Value& tree);

// Where the `default` node logs in: host, port, database and user as the
// settings (or the connection string) name them; never the password.
std::string describeLogin(const config::Value& tree);

// The whole of a file, or the system's reason ("Permission denied").
Error readFile(const std::filesystem::path& path, std::string& out);

// The journal as an operator looks at it, read only (unlike a run's own
// listing, it removes no stale temporary file).
struct JournalEntry {
  journal::Marker marker;   // marker.error: it cannot be read
  int64_t ageSeconds = 0;   // since the answer was journaled (the file's time when unknown)
};
struct JournalView {
  std::filesystem::path archive, pending, failed;  // absolute
  bool exists = false;  // pending/ or failed/ is there: an answer was received here once
  std::vector<JournalEntry> pendingEntries, failedEntries;  // oldest first
  Error error;          // a folder is there but cannot be listed
};
JournalView viewJournal(const std::filesystem::path& archive = kArchiveFolder);

// The serial numbers the service issued, or may have issued, that are not
// stored: answers waiting in pending/ (kept/ ones among them) and records in
// failed/. Counted from the archived answers; a request without one counts
// the numbers it asked for, since the service may have issued them all.
struct Unstored {
  int64_t pending = 0, pendingNumbers = 0;
  int64_t kept = 0;  // of the pending ones, answers in kept/
  int64_t failed = 0, failedNumbers = 0;
  int64_t oldestSeconds = -1;  // the oldest of all; -1 for none

  int64_t numbers() const { return pendingNumbers + failedNumbers; }
  // "up to 900 serial numbers issued and not stored: 1 answer pending (300, 0
  // kept), 2 records in failed/ (600); the oldest 2 h old", or "none".
  std::string text() const;
};
Unstored unstored(const JournalView& view);

// The oldest entry's age, or -1 for none.
int64_t oldestAge(const std::vector<JournalEntry>& entries);

// "3 h 12 min", "45 s", "2 d 4 h".
std::string ageText(int64_t seconds);

// "archive /srv/doc/request; journal /srv/doc/request/pending, /srv/doc/request/failed".
std::string foldersText(const JournalView& view);

// `text` without the line feed that ends the access layer's error texts.
std::string oneLine(std::string text);

}  // namespace snstock::inspect
