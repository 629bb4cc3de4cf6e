#include "config/reader.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <fmt/format.h>

#include "config/formats.h"
#include "platform/clock.h"
#include "platform/file_access.h"
#include "platform/file_io.h"
#include "platform/file_watch.h"
#include "common/path.h"
#include "platform/process.h"
#include "platform/state_folder.h"

namespace snstock::config {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFallbackNames[] = {"config.toml", "config.yaml", "config.yml",
                                          "config.json", "config.ini",  "config.xml"};

// A folder in the form the reader keeps and shows: absolute, normalised,
// without a trailing separator unless it is the root ("/", "C:\\").
fs::path folderForm(const fs::path& p) {
  std::error_code ec;
  const fs::path normal = fs::absolute(p, ec).lexically_normal();
  return normal.has_filename() || normal == normal.root_path() ? normal : normal.parent_path();
}

bool isDirectory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

// Until the log plugs in its own, reports are plain lines on stdout.
class StdoutReporter final : public Reporter {
 public:
  void error(const std::string& message) override { write("ERRO", message); }
  void critical(const std::string& message) override { write("CRIT", message); }

 private:
  static void write(const char* tag, const std::string& message) {
    const auto t = platform::clock().localNow();
    const std::string line =
        fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} [{}] {}\n", t.year, t.month, t.day,
                    t.hour, t.minute, t.second, t.millisecond, tag, message);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
};

// A report waiting to be written once the reader's locks are released.
struct Report {
  enum Kind { none, error, critical } kind = none;
  std::string text;
};

}  // namespace

std::span<const char* const> fileNames() { return kFallbackNames; }

struct Reader::Impl {
  Options options;
  std::shared_ptr<Reporter> reporter;
  std::string fileName;  // fixed at creation

  mutable std::shared_mutex searchMutex;
  std::vector<fs::path> searchList;

  std::shared_mutex treeMutex;
  Tree tree;  // the cached tree, or none
  std::optional<fs::path> treePath;  // where the cached tree was read
  bool watchTroubleReported = false;
  // keepLastGood: the last tree read successfully, where it was read, and
  // why it stands in for the file now (empty while the file reads).
  Tree lastGood;
  std::optional<fs::path> lastGoodPath;
  std::string kept;
  bool watching = false;  // the file of the last load is watched
  std::unique_ptr<platform::FileWatch> watch;

  void emit(const Report& r) const {
    if (r.kind == Report::none || !options.reports || !reporter) return;
    if (r.kind == Report::critical) reporter->critical(r.text);
    else reporter->error(r.text);
  }

  std::optional<fs::path> find(const std::string& name) const {
    std::shared_lock lock(searchMutex);
    const fs::path file = toPath(name);
    for (const auto& dir : searchList) {
      if (isFile(dir / file)) return dir / file;
      if (isFile(dir / "config" / file)) return dir / "config" / file;
    }
    return std::nullopt;
  }

  std::string notFoundText() const {
    std::shared_lock lock(searchMutex);
    if (searchList.empty())
      return fmt::format("Configuration file \"{}\" not found: no folder is configured to search for it",
                         fileName);
    std::string folders;
    int n = 0;
    for (const auto& dir : searchList) {
      for (const auto& p : {dir, dir / "config"})
        folders += fmt::format("{}{}. \"{}\"", n ? ", " : "", n + 1, pathText(p)), ++n;
    }
    return fmt::format("Configuration file \"{}\" not found; searched folders: {}", fileName, folders);
  }

  // Finds and parses the file. Called with treeMutex held exclusively, so two
  // reads that meet a missing tree load it once. Trouble with the watch goes
  // to `reports`; why there is no tree is in the result.
  Loaded load(std::vector<Report>& reports) {
    Loaded result = loadFile(reports);
    if (result.tree || !options.keepLastGood || !lastGood) return result;
    // The last good tree stands in. Cached while a change of the file will
    // drop it again (the file is watched where it was found); a file that
    // is not found is looked for again at every read, which costs no more
    // than looking at the folders.
    kept = whyNoTree(result).text;
    if (result.trouble != Loaded::Trouble::NotFound && watching) {
      tree = lastGood;
      treePath = lastGoodPath;
    }
    return {lastGood, lastGoodPath, Loaded::Trouble::None, {}};
  }

  Loaded loadFile(std::vector<Report>& reports) {
    Loaded result;
    result.path = find(fileName);
    if (!result.path) {
      result.trouble = Loaded::Trouble::NotFound;
      return result;
    }
    const fs::path& path = *result.path;
    // Watch before reading: a change made while we read must still drop the
    // tree we are about to keep.
    bool cache = true;
    watching = false;
    if (watch) {
      watching = true;
      if (Error err = watch->add(path)) {
        cache = watching = false;
        if (!watchTroubleReported) {
          watchTroubleReported = true;
          reports.push_back({Report::error,
                             fmt::format("Changes to configuration file \"{}\" cannot be watched ({}); the "
                                         "file is read again at every read",
                                         pathText(path), err.text())});
        }
      }
    }
    std::string content;
    if (const platform::ReadFault fault = platform::readWholeFile(pathText(path), content)) {
      result.trouble = Loaded::Trouble::Unreadable;
      result.reason = fault.reason();
      result.fix = platform::readAccessHint(pathText(path), fault);
      return result;
    }
    std::string_view text(content);
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    auto parsed = std::make_shared<Value>();
    if (Error err = parse(formatOf(fileName, text), text, *parsed)) {
      result.trouble = Loaded::Trouble::Unparsable;
      result.reason = err.text();
      return result;
    }
    result.tree = std::move(parsed);
    if (options.keepLastGood) {
      lastGood = result.tree;
      lastGoodPath = path;
      kept.clear();
    }
    if (cache) {
      tree = result.tree;
      treePath = path;
    }
    return result;
  }

  // The report that says why `loaded` holds no tree.
  Report whyNoTree(const Loaded& loaded) const {
    switch (loaded.trouble) {
      case Loaded::Trouble::None: break;
      case Loaded::Trouble::NotFound: return {Report::error, notFoundText()};
      case Loaded::Trouble::Unreadable:
        return {Report::critical,
                fmt::format("Cannot read configuration file \"{}\": {}", pathText(*loaded.path), loaded.reason)};
      case Loaded::Trouble::Unparsable:
        return {Report::critical,
                fmt::format("Cannot parse configuration file \"{}\": {}", pathText(*loaded.path), loaded.reason)};
    }
    return {};
  }

  // The cached tree, or a freshly loaded one. Without a tree, why is
  // reported unless `quiet`; other reports are always made.
  Loaded current(bool quiet = false) {
    {
      std::shared_lock lock(treeMutex);
      if (tree) return {tree, treePath, Loaded::Trouble::None, {}};
    }
    std::vector<Report> reports;
    Loaded result;
    {
      std::unique_lock lock(treeMutex);
      result = tree ? Loaded{tree, treePath, Loaded::Trouble::None, {}} : load(reports);
    }
    for (const auto& r : reports) emit(r);
    if (!result.tree && !quiet) emit(whyNoTree(result));
    return result;
  }

  void drop() {
    std::unique_lock lock(treeMutex);
    tree.reset();
  }
};

Reader::Reader(Options options, std::shared_ptr<Reporter> reporter) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.options = std::move(options);
  m.reporter = reporter ? std::move(reporter) : std::make_shared<StdoutReporter>();

  Report report;
  if (m.options.directory) {
    const fs::path dir = folderForm(*m.options.directory);
    std::error_code ec;
    if (!fs::exists(dir, ec))
      report = {Report::error, fmt::format("Configuration folder \"{}\" does not exist", pathText(dir))};
    else if (!isDirectory(dir))
      report = {Report::error,
                fmt::format("Configuration folder \"{}\" is not a directory; it should be a directory", pathText(dir))};
    else
      m.searchList.push_back(dir);
  } else {
    std::vector<fs::path> candidates = m.options.searchDirectories;
    if (candidates.empty())
      candidates = {platform::currentDirectory(), platform::executableDirectory(),
                    platform::installedConfigFolder()};
    for (const auto& c : candidates) {
      if (c.empty() || !isDirectory(c)) continue;
      const fs::path dir = folderForm(c);
      const bool seen = std::any_of(m.searchList.begin(), m.searchList.end(), [&](const fs::path& d) {
        std::error_code ec;
        return d == dir || fs::equivalent(d, dir, ec);
      });
      if (!seen) m.searchList.push_back(dir);
    }
  }

  m.fileName = m.options.fileName.empty() ? "config.toml" : m.options.fileName;
  if (!m.find(m.fileName)) {
    for (const char* name : kFallbackNames) {
      if (m.find(name)) {
        m.fileName = name;
        break;
      }
    }
  }

  if (m.options.watch)
    m.watch = std::make_unique<platform::FileWatch>([&m](const fs::path&) { m.drop(); });
  m.emit(report);
}

Reader::~Reader() {
  // Stop the watch thread before the state its callback touches goes away.
  impl_->watch.reset();
}

int32_t readInt(const Value& tree, std::string_view key) {
  const Value* v = tree.find(key);
  return v ? v->asInt() : 0;
}

std::string readText(const Value& tree, std::string_view key) {
  const Value* v = tree.find(key);
  return v ? v->asText() : std::string();
}

int32_t Reader::readInt(std::string_view key) {
  Tree t = impl_->current().tree;
  return t ? config::readInt(*t, key) : 0;
}

std::string Reader::readText(std::string_view key) {
  Tree t = impl_->current().tree;
  return t ? config::readText(*t, key) : std::string();
}

std::shared_ptr<const Value> Reader::readSection(std::string_view key) {
  Tree t = impl_->current().tree;
  const Value* v = t ? t->find(key) : nullptr;
  // Shares ownership of the whole tree, so the section outlives a reload.
  return v && v->isTable() ? std::shared_ptr<const Value>(t, v) : nullptr;
}

std::shared_ptr<const Value> Reader::readTopSection(std::string_view name) {
  Tree t = impl_->current().tree;
  const Value* v = t ? findLoose(t->table(), name) : nullptr;
  return v && v->isTable() ? std::shared_ptr<const Value>(t, v) : nullptr;
}

bool Reader::fileAvailable() { return impl_->find(impl_->fileName).has_value(); }

Error Reader::loadError() {
  const Loaded loaded = impl_->current(true);
  if (loaded.tree) return Error();
  std::string why = impl_->whyNoTree(loaded).text;
  if (loaded.trouble == Loaded::Trouble::NotFound) why += "; name the folder that holds it with --config-dir";
  if (!loaded.fix.empty()) why += "; " + loaded.fix;
  return Error::of(std::move(why));
}

Loaded Reader::load() { return impl_->current(true); }

std::string Reader::keptLastGood() {
  (void)impl_->current(true);
  std::shared_lock lock(impl_->treeMutex);
  return impl_->kept;
}

std::optional<fs::path> Reader::filePath() const { return impl_->find(impl_->fileName); }

const std::string& Reader::fileName() const { return impl_->fileName; }

std::vector<fs::path> Reader::searchList() const {
  std::shared_lock lock(impl_->searchMutex);
  return impl_->searchList;
}

// ---- The process-wide reader ------------------------------------------------

namespace {

std::mutex g_mutex;
std::optional<Options> g_options;
std::shared_ptr<Reporter> g_reporter;
std::unique_ptr<Reader> g_reader;
std::atomic<Reader*> g_current{nullptr};

bool isOff(std::string v) {
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v == "off" || v == "0" || v == "false" || v == "no";
}

}  // namespace

Options optionsFromEnvironment() {
  Options o;
  if (auto v = platform::getEnv("SNSTOCK_CONFIG_FILE"); v && !v->empty()) o.fileName = *v;
  if (auto v = platform::getEnv("SNSTOCK_CONFIG_DIR"); v && !v->empty()) o.directory = toPath(*v);
  if (auto v = platform::getEnv("SNSTOCK_CONFIG_REPORTS"); v && isOff(*v)) o.reports = false;
  return o;
}

void setProcessOptions(Options options) {
  std::lock_guard lock(g_mutex);
  g_options = std::move(options);
}

void setProcessReporter(std::shared_ptr<Reporter> reporter) {
  std::lock_guard lock(g_mutex);
  g_reporter = std::move(reporter);
}

Reader& reader() {
  if (Reader* r = g_current.load(std::memory_order_acquire)) return *r;
  std::lock_guard lock(g_mutex);
  if (!g_reader) {
    g_reader = std::make_unique<Reader>(g_options ? *g_options : optionsFromEnvironment(), g_reporter);
    g_current.store(g_reader.get(), std::memory_order_release);
  }
  return *g_reader;
}

void setReaderForTesting(std::unique_ptr<Reader> r) {
  std::lock_guard lock(g_mutex);
  g_current.store(r.get(), std::memory_order_release);
  g_reader = std::move(r);
}

}  // namespace snstock::config
