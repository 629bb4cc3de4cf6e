#include "operator/inspect.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <system_error>

#include "common/convert.h"
#include "config/formats.h"
#include "db/settings.h"
#include "lib/apply/plan.h"
#include "log/logger.h"
#include "platform/clock.h"
#include "platform/file_io.h"

namespace snstock::inspect {

namespace fs = std::filesystem;

namespace {

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

Error readFile(const fs::path& path, std::string& out) {
  std::unique_ptr<std::FILE, FileClose> f(std::fopen(path.c_str(), "rb"));
  if (!f) return Error::of(platform::errnoText(errno));
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
  if (std::ferror(f.get())) return Error::of(platform::errnoText(errno));
  return Error();
}

ConfigFile loadConfig(const config::Reader& reader, const std::optional<fs::path>& directory) {
  ConfigFile f;
  if (directory) {
    std::error_code ec;
    f.directory = fs::absolute(*directory, ec).lexically_normal();
  }
  f.fileName = reader.fileName();
  for (const fs::path& dir : reader.searchList()) {
    f.searched.push_back(dir);
    f.searched.push_back(dir / "config");
  }
  f.path = reader.filePath();
  if (!f.path) {
    f.error = Error::of(fmt::format("\"{}\" not found", f.fileName));
    return f;
  }
  std::string content;
  if (Error e = readFile(*f.path, content)) {
    f.error = Error::of(fmt::format("\"{}\" cannot be read: {}", f.path->string(), e.text()));
    return f;
  }
  std::string_view text(content);
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  auto tree = std::make_shared<config::Value>();
  if (Error e = config::parse(config::formatOf(f.fileName, text), text, *tree)) {
    f.error = Error::of(fmt::format("\"{}\" cannot be parsed: {}", f.path->string(), e.text()));
    return f;
  }
  f.tree = std::move(tree);
  return f;
}

std::string searchedText(const ConfigFile& file) {
  if (file.searched.empty() && file.directory) {
    std::error_code ec;
    const bool exists = fs::exists(*file.directory, ec);
    return fmt::format("nothing: the configuration folder {} (--config-dir or SNSTOCK_CONFIG_DIR) {}",
                       file.directory->string(), exists ? "is not a folder" : "does not exist");
  }
  if (file.searched.empty()) return "no folder is configured to search";
  std::string out;
  for (size_t i = 0; i < file.searched.size(); ++i)
    out += fmt::format("{}{}. {}", i ? ", " : "", i + 1, file.searched[i].string());
  return out;
}

namespace {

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
    error = Error::of(e.what());
    return nullptr;
  }
}

std::string describeLogin(const config::Value& tree) {
  const config::Value* section = databaseSection(tree);
  if (!section) return "no database section";
  db::Groups groups = db::parseGroups(*section);
  auto it = groups.find("default");
  if (it == groups.end() || it->second.empty()) return "no default database group";
  const db::Node& n = it->second.front();
  std::string host = n.host, port = n.port, name = n.name, user = n.user;
  if (!n.link.empty()) {
    // key=value pairs of the connection string; the password is never shown.
    for (std::string_view rest = n.link; !rest.empty();) {
      const size_t semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string key = looseKey(pair.substr(0, eq));
      const std::string value(trimSpace(pair.substr(eq + 1)));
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

Products readActiveProducts(db::Database& database) {
  Products out;
  db::Rows rows = database.getAll(kProductsQuery);
  if (rows.error) {
    out.error = rows.error;
    return out;
  }
  for (db::Record& row : rows.rows) {
    Product p;
    p.productCode = row["productCode"].readText();
    p.rules = decodeRescodes(row["packageRules"].readText());
    p.companyId = row["companyId"].readInt();
    if (!p.rules.error)
      p.company = database.getOne(kCompanyQuery, {p.companyId});
    p.row = std::move(row);
    out.products.push_back(std::move(p));
  }
  return out;
}

namespace {

// Every marker in `dir`, oldest first, read without changing anything.
std::vector<JournalEntry> entriesIn(const fs::path& dir, int64_t nowNs, Error& error) {
  std::vector<JournalEntry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory)
      error = Error::of(fmt::format("list {}: {}", dir.string(), ec.message()));
    return entries;
  }
  const auto fileNow = fs::file_time_type::clock::now();
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    // Dot files are a writer's temporary files, not markers yet.
    if (name.starts_with(".") || !name.ends_with(".json") || !entry.is_regular_file(ec)) continue;
    JournalEntry e{journal::Journal::read(entry.path()), 0};
    if (e.marker.error && !fs::exists(entry.path(), ec)) continue;  // settled meanwhile
    if (e.marker.journaledNs > 0) {
      e.ageSeconds = (nowNs - e.marker.journaledNs) / 1'000'000'000;
    } else if (const auto written = entry.last_write_time(ec); !ec) {
      e.ageSeconds = std::chrono::duration_cast<std::chrono::seconds>(fileNow - written).count();
    }
    e.ageSeconds = std::max<int64_t>(e.ageSeconds, 0);
    entries.push_back(std::move(e));
  }
  std::sort(entries.begin(), entries.end(), [](const JournalEntry& a, const JournalEntry& b) {
    if (a.ageSeconds != b.ageSeconds) return a.ageSeconds > b.ageSeconds;
    return a.marker.file.filename() < b.marker.file.filename();
  });
  return entries;
}

}  // namespace

JournalView viewJournal(const fs::path& archive) {
  JournalView v;
  std::error_code ec;
  v.archive = fs::absolute(archive, ec).lexically_normal();
  const journal::Journal journal(v.archive);
  v.pending = journal.pendingDir();
  v.failed = journal.failedDir();
  v.exists = fs::exists(v.pending, ec) || fs::exists(v.failed, ec);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(platform::clock().now().time_since_epoch()).count();
  v.pendingEntries = entriesIn(v.pending, now, v.error);
  v.failedEntries = entriesIn(v.failed, now, v.error);
  return v;
}

int64_t oldestAge(const std::vector<JournalEntry>& entries) {
  return entries.empty() ? -1 : entries.front().ageSeconds;
}

std::string ageText(int64_t seconds) {
  if (seconds < 60) return fmt::format("{} s", seconds);
  if (seconds < 3600) return fmt::format("{} min", seconds / 60);
  if (seconds < 86400) return fmt::format("{} h {} min", seconds / 3600, seconds % 3600 / 60);
  return fmt::format("{} d {} h", seconds / 86400, seconds % 86400 / 3600);
}

std::string foldersText(const JournalView& view) {
  return fmt::format("archive {}; journal {}, {}", view.archive.string(), view.pending.string(),
                     view.failed.string());
}

std::string oneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace snstock::inspect
