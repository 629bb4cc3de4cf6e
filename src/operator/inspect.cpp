/*
 * Turns the configuration, its database section and the journal folders into structs and texts
 * that a caller can print. loadConfig yields the value tree in which openDatabase,
 * databaseTlsWarnings and describeLogin look up the database section. viewJournal takes a snapshot
 * of the pending and failed folders, which unstored adds up and Unstored::text puts into words. No
 * state is kept between calls, but some work on a finished struct goes back to the disk:
 * searchedText looks up the folder, and unstored opens archived answers again.
 */
#include "operator/inspect.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <system_error>

#include "common/convert.h"
#include "db/settings.h"
#include "log/logger.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "common/path.h"
#include "soap/answer_reader.h"

namespace snstock::inspect {

namespace fs = std::filesystem;

Error readFile(const fs::path& path, std::string& out) {
  // The reason alone: the caller names the file in its own words.
  if (const platform::ReadFault fault = platform::readWholeFile(pathText(path), out))
    return Error::of(fault.reason());
  return Error();
}

ConfigFile loadConfig(config::Reader& reader, const std::optional<fs::path>& directory) {
  ConfigFile f;
  if (directory) {
    std::error_code ec;
    f.directory = fs::absolute(*directory, ec).lexically_normal();
  }
  f.fileName = reader.fileName();
  // Each folder is followed by its "config" subfolder, so /a and /b are listed as /a, /a/config,
  // /b, /b/config.
  for (const fs::path& dir : reader.searchList()) {
    f.searched.push_back(dir);
    f.searched.push_back(dir / "config");
  }
  config::Loaded loaded = reader.load();
  f.path = loaded.path;
  f.tree = std::move(loaded.tree);
  // Path and tree are taken over whatever the trouble; callers tell success by `error`. The last
  // two cases dereference `f.path`, so the reader must set a path whenever it reports them.
  switch (loaded.trouble) {
    case config::Loaded::Trouble::None: break;
    case config::Loaded::Trouble::NotFound:
      f.error = Error::of(fmt::format("\"{}\" not found", f.fileName));
      break;
    case config::Loaded::Trouble::Unreadable:
      f.error = Error::of(fmt::format("\"{}\" cannot be read: {}", pathText(*f.path), loaded.reason));
      f.fix = loaded.fix;
      break;
    case config::Loaded::Trouble::Unparsable:
      f.error = Error::of(fmt::format("\"{}\" cannot be parsed: {}", pathText(*f.path), loaded.reason));
      break;
  }
  return f;
}

// Entries are numbered from 1, as in "1. /a, 2. /a/config". With an override and nothing searched,
// the text says whether that folder is absent or something other than a folder.
std::string searchedText(const ConfigFile& file) {
  if (file.searched.empty() && file.directory) {
    std::error_code ec;
    const bool exists = fs::exists(*file.directory, ec);
    return fmt::format("nothing: the configuration folder {} (--config-dir or SNSTOCK_CONFIG_DIR) {}",
                       pathText(*file.directory), exists ? "is not a folder" : "does not exist");
  }
  if (file.searched.empty()) return "no folder is configured to search";
  std::string out;
  for (size_t i = 0; i < file.searched.size(); ++i)
    out += fmt::format("{}{}. {}", i ? ", " : "", i + 1, pathText(file.searched[i]));
  return out;
}

namespace {

// The result points into `tree` and must not outlive it. Null covers a root that is no table, an
// absent section and a section that is no table.
const config::Value* databaseSection(const config::Value& tree) {
  if (!tree.isTable()) return nullptr;
  const config::Value* s = config::findLoose(tree.table(), "database");
  return s && s->isTable() ? s : nullptr;
}

}  // namespace

std::unique_ptr<db::Database> openDatabase(const config::Value& tree, Error& error) {
  const config::Value* section = databaseSection(tree);
  if (!section) {
    error = Error::of("the configuration has no database section");
    return nullptr;
  }
  // A check leaves no trace files behind, whatever `debug` says.
  const config::Value quiet(config::Table{{"stdout", config::Value(false)}, {"path", config::Value("")}});
  try {
    return db::open(*section, "default", log::Logger::create("database", &quiet));
  } catch (const std::exception& e) {
    // The callers name the database themselves: its own prefix would stand
    // twice ("database: database: …").
    std::string_view why = e.what();
    // The prefix is ten characters long, space included: "database: login failed" becomes "login
    // failed".
    if (why.starts_with("database: ")) why.remove_prefix(10);
    // Copied into a string here, since the view refers to text owned by the exception.
    error = Error::of(std::string(why));
    return nullptr;
  }
}

// An empty list can also mean that there is no database section or no default node, so it does not
// prove that TLS is set up.
std::vector<std::string> databaseTlsWarnings(const config::Value& tree) {
  const config::Value* section = databaseSection(tree);
  if (!section) return {};
  db::Groups groups = db::parseGroups(*section);
  auto it = groups.find("default");
  if (it == groups.end() || it->second.empty()) return {};
  return db::tlsWarnings(it->second.front());
}

std::string describeLogin(const config::Value& tree) {
  const config::Value* section = databaseSection(tree);
  if (!section) return "no database section";
  db::Groups groups = db::parseGroups(*section);
  auto it = groups.find("default");
  if (it == groups.end() || it->second.empty()) return "no default database group";
  const db::Node& n = it->second.front();
  // The node's own fields come first; pairs in the link then replace them, a later pair winning
  // over an earlier one. Whatever the link leaves out keeps the field's value.
  std::string host = n.host, port = n.port, name = n.name, user = n.user;
  if (!n.link.empty()) {
    // key=value pairs of the connection string, read as the driver reads
    // them (a braced value may hold ';'); the password is never shown, and
    // nothing of a link that does not read.
    std::vector<db::LinkPair> pairs;
    if (!db::splitLink(n.link, pairs)) return "link does not read as key=value pairs";
    for (const db::LinkPair& p : pairs) {
      const std::string key = looseKey(p.key);
      const std::string& value = p.value;
      if (key == "server" || key == "host" || key == "datasource") host = value;
      else if (key == "port") port = value;
      else if (key == "database" || key == "initialcatalog") name = value;
      else if (key == "userid" || key == "uid" || key == "user") user = value;
    }
  }
  auto shown = [](const std::string& v) { return v.empty() ? std::string("(not set)") : v; };
  return fmt::format("host {}, port {}, database {}, user {}", shown(host), shown(port), shown(name),
                     shown(user));
}

namespace {

// The journal's listing of one folder, with each marker's age at `now`.
std::vector<JournalEntry> entriesOf(journal::Listing listing, platform::WallTime now, Error& error) {
  // Assigned only on failure, so a clean listing of the second folder does not wipe the first
  // one's error. If both fail, the second stands.
  if (listing.error) error = std::move(listing.error);
  std::vector<JournalEntry> entries;
  entries.reserve(listing.entries.size());
  for (journal::Listing::Entry& e : listing.entries) {
    const int64_t age =
        e.journaledAt == platform::WallTime::max()
            ? 0
            : std::chrono::duration_cast<std::chrono::seconds>(now - e.journaledAt).count();
    // A marker stamped 5 s ahead of the clock would have age -5; it is raised to 0, which keeps -1
    // free for oldestAge's "no entries".
    entries.push_back({std::move(e.marker), std::max<int64_t>(age, 0)});
  }
  return entries;
}

}  // namespace

JournalView viewJournal(const fs::path& archive) {
  JournalView v;
  std::error_code ec;
  // Made absolute because numbersOf later climbs two levels from it, which a short relative path
  // might not have.
  v.archive = fs::absolute(archive, ec).lexically_normal();
  const journal::Journal journal(v.archive);
  v.pending = journal.pendingDir();
  v.failed = journal.failedDir();
  v.exists = fs::exists(v.pending, ec) || fs::exists(v.failed, ec);
  // Read once, so that ages in both folders are measured from the same instant and can be
  // compared.
  const platform::WallTime now = platform::clock().now();
  v.pendingEntries = entriesOf(journal.listPending(), now, v.error);
  v.failedEntries = entriesOf(journal.listFailed(), now, v.error);
  return v;
}

namespace {

// The numbers an entry stands for: those of its archived answer, else those
// it asked for.
int64_t numbersOf(const JournalView& view, const JournalEntry& e) {
  const journal::Batch& b = e.marker.batch;
  // A marker with an error adds no numbers, though unstored still counts the entry itself.
  if (e.marker.error) return 0;
  if (!b.archivePath.empty()) {
    std::string answer;
    // Archive paths are resolved two levels above the archive: with /srv/doc/request,
    // "doc/request/kept/x" is looked for under /srv.
    const fs::path file = view.archive.parent_path().parent_path() / toPath(b.archivePath);
    // A fault converts to true, so the negation means the file was read. If 500 were asked for and
    // the answer holds 480, the result is 480; a missing or unreadable answer falls through to
    // 500.
    if (!platform::readWholeFile(pathText(file), answer)) {
      const soap::AnswerReading read = soap::readAnswer(answer);
      if (!read.unreadable) return static_cast<int64_t>(read.serials.size());
    }
  }
  return b.batchSize;
}

}  // namespace

Unstored unstored(const JournalView& view) {
  Unstored u;
  auto older = [&u](const std::vector<JournalEntry>& entries) {
    // An empty folder gives -1, which can never replace an age of 0 or more.
    const int64_t age = oldestAge(entries);
    if (age > u.oldestSeconds) u.oldestSeconds = age;
  };
  for (const JournalEntry& e : view.pendingEntries) {
    ++u.pending;
    u.pendingNumbers += numbersOf(view, e);
    // Kept answers are a subset of the pending ones, not an addition to them.
    if (e.marker.batch.archivePath.starts_with("doc/request/kept/")) ++u.kept;
  }
  for (const JournalEntry& e : view.failedEntries) {
    ++u.failed;
    u.failedNumbers += numbersOf(view, e);
  }
  older(view.pendingEntries);
  older(view.failedEntries);
  return u;
}

std::string Unstored::text() const {
  if (pending == 0 && failed == 0) return "none";
  return fmt::format("up to {} serial numbers issued and not stored: {} answer(s) pending ({}, {} kept), {} record(s) "
                     "in failed/ ({}); the oldest {} old",
                     numbers(), pending, pendingNumbers, kept, failed, failedNumbers, ageText(oldestSeconds));
}

// Takes the first entry without comparing, so the list must be ordered oldest first; entriesOf
// preserves the order of the journal's listing.
int64_t oldestAge(const std::vector<JournalEntry>& entries) {
  return entries.empty() ? -1 : entries.front().ageSeconds;
}

// Divisions round down and show at most two units: 59 gives "59 s", 3599 "59 min", 7500 "2 h 5
// min" and 90000 "1 d 1 h".
std::string ageText(int64_t seconds) {
  if (seconds < 60) return fmt::format("{} s", seconds);
  if (seconds < 3600) return fmt::format("{} min", seconds / 60);
  if (seconds < 86400) return fmt::format("{} h {} min", seconds / 3600, seconds % 3600 / 60);
  return fmt::format("{} d {} h", seconds / 86400, seconds % 86400 / 3600);
}

std::string foldersText(const JournalView& view) {
  return fmt::format("archive {}; journal {}, {}", pathText(view.archive),
                     pathText(view.pending), pathText(view.failed));
}

// Strips only line ends at the tail; a line break inside the text stays.
std::string oneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace snstock::inspect
