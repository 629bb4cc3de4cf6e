#include "log/file_sink.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "log/layout.h"
#include "platform/append_file.h"
#include "common/path.h"

namespace snstock::log {

namespace fs = std::filesystem;

// One log file path: the lock that serialises its writes and rotations, and
// the file while a writer keeps it open.
struct OpenLogFile {
  std::mutex mu;
  platform::AppendFile file;
  std::optional<platform::FileIdentity> identity;  // of `file` when it was opened
  platform::WallTime checked{};                    // the second of the last look at the path

  void close() { file.close(); }
};

namespace {

// Namespace-scope, so that they are built before any logger and still there
// when a logger's background threads finish at the end of the process. A
// path's entry lives while a writer or a rotation holds it; expired entries
// are swept as the table grows (a file name with seconds in it makes a new
// path every second).
std::mutex gFilesMu;
std::map<std::string, std::weak_ptr<OpenLogFile>, std::less<>> gFiles;
size_t gSweepAt = 64;

std::shared_ptr<OpenLogFile> fileFor(const fs::path& path) {
  const std::string key = pathText(path.lexically_normal());
  std::lock_guard<std::mutex> lock(gFilesMu);
  std::weak_ptr<OpenLogFile>& slot = gFiles[key];
  std::shared_ptr<OpenLogFile> f = slot.lock();
  if (!f) {
    f = std::make_shared<OpenLogFile>();
    slot = f;
  }
  if (gFiles.size() >= gSweepAt) {
    std::erase_if(gFiles, [](const auto& e) { return e.second.expired(); });
    gSweepAt = std::max<size_t>(64, gFiles.size() * 2);
  }
  return f;
}

platform::WallTime modified(const fs::path& p, std::error_code& ec) {
  auto ft = fs::last_write_time(p, ec);
  if (ec) return {};
  return std::chrono::time_point_cast<platform::WallTime::duration>(
      std::chrono::file_clock::to_sys(ft));
}

// A rotated file: "<stem>.<20 digits>[.<ext>][.gz]". Gives the name of the
// log file it came from (stem plus extension), or empty.
std::string rotatedOrigin(const std::string& name, bool* compressed) {
  std::string_view n = name;
  *compressed = n.size() > 3 && n.substr(n.size() - 3) == ".gz";
  if (*compressed) n.remove_suffix(3);
  // Find ".<20 digits>" followed by the end or by ".<ext>".
  for (size_t dot = n.find('.'); dot != std::string_view::npos; dot = n.find('.', dot + 1)) {
    if (dot == 0 || dot + 21 > n.size()) break;
    std::string_view digits = n.substr(dot + 1, 20);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::string_view rest = n.substr(dot + 21);
    if (!rest.empty() && (rest[0] != '.' || rest.find('.', 1) != std::string_view::npos)) continue;
    return std::string(n.substr(0, dot)) + std::string(rest);
  }
  return {};
}

// Streams `in` into `out` as one gzip member (what gzip and zlib's gzopen
// write: default level, no name, no time).
bool gzipStream(std::istream& in, std::ostream& out) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  std::array<char, 64 * 1024> plain{};
  std::array<char, 64 * 1024> packed{};
  int rc = Z_OK;
  while (rc == Z_OK) {
    in.read(plain.data(), plain.size());
    if (in.bad()) break;
    const int flush = in.eof() ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(plain.data());
    z.avail_in = static_cast<uInt>(in.gcount());
    do {
      z.next_out = reinterpret_cast<Bytef*>(packed.data());
      z.avail_out = static_cast<uInt>(packed.size());
      rc = deflate(&z, flush);
      out.write(packed.data(), static_cast<std::streamsize>(packed.size() - z.avail_out));
    } while (z.avail_out == 0 && out);
    if (!out) break;
  }
  deflateEnd(&z);
  return rc == Z_STREAM_END && out.flush();
}

bool compressFile(const fs::path& from) {
  fs::path to = from;
  to += ".gz";
  {
    // File streams opened from a path reach the system with the path's
    // own characters on every system.
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    const bool done = out && gzipStream(in, out);
    out.close();
    if (!done || out.fail()) {
      std::error_code ec;
      fs::remove(to, ec);
      return false;
    }
  }
  // The compressed copy keeps the age of the rotated file, so that pruning
  // by age and by count treats both alike.
  std::error_code ec;
  auto t = fs::last_write_time(from, ec);
  if (!ec) fs::last_write_time(to, t, ec);
  fs::remove(from, ec);
  return true;
}

std::mutex gChecksMu;
std::set<std::string> gChecksRunning;

}  // namespace

std::string rotationStamp(const platform::LocalTime& t) {
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}{:03}{:03}", t.year, t.month, t.day, t.hour,
                     t.minute, t.second, t.millisecond, t.microsecond);
}

namespace {

// Rotates `file`, whose lock the caller holds; the open file goes with
// it, so the next line opens a fresh file of the same name.
void rotateLocked(const Settings& settings, const fs::path& file, OpenLogFile& open) {
  open.close();
  std::error_code ec;
  if (settings.rotateBackupLimit == 0) {
    fs::remove(file, ec);  // a file that cannot go stays; writing goes on
    return;
  }
  const auto& clock = platform::clock();
  std::string stem = pathText(file.stem());
  std::string ext = pathText(file.extension());  // with its point, or empty
  // Taking the time again until the name is free; a clock that stands still
  // (a test clock) is stepped by a microsecond so this always ends.
  platform::WallTime last{};
  for (int tries = 0; tries < 100000; ++tries) {
    auto t = clock.now();
    if (t <= last) t = last + std::chrono::microseconds(1);
    last = t;
    fs::path target = file.parent_path() / toPath(stem + "." + rotationStamp(clock.local(t)) + ext);
    if (fs::exists(target, ec)) continue;
    fs::rename(file, target, ec);
    return;
  }
}

// One entry into `file`, whose lock the caller holds.
void appendLocked(const Settings& settings, const std::string& file, OpenLogFile& open,
                  std::string_view line, platform::WallTime when) {
  const auto second = std::chrono::floor<std::chrono::seconds>(when);
  if (open.file.isOpen()) {
    // Moved or deleted from outside (an operator, logrotate): the open file
    // is not the one at the path any more. Looked at once a second at most
    // (whenever the entries' second changes).
    if (second != open.checked) {
      open.checked = second;
      const std::optional<platform::FileIdentity> atPath = platform::fileIdentity(file);
      if (!atPath || atPath != open.identity) open.close();
    }
  }
  if (settings.rotateSize > 0) {
    std::error_code ec;
    const std::optional<uint64_t> size =
        open.file.isOpen() ? open.file.size() : std::optional<uint64_t>(fs::file_size(toPath(file), ec));
    if (size && !ec && *size > static_cast<uint64_t>(settings.rotateSize))
      rotateLocked(settings, toPath(file), open);
  }
  if (!open.file.isOpen()) {
    if (!open.file.open(file)) return;
    open.identity = open.file.identity();
    open.checked = second;
  }
  // A failed write (disk full, a file system gone) loses the line; the next
  // entry opens the file again.
  if (!open.file.write(line)) open.close();
}

}  // namespace

void rotateFile(const Settings& settings, const fs::path& file) {
  std::shared_ptr<OpenLogFile> open = fileFor(file);
  std::lock_guard<std::mutex> lock(open->mu);
  rotateLocked(settings, file, *open);
}

void LogFileWriter::append(const Settings& settings, const std::string& file,
                           std::string_view line, platform::WallTime when) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!held_ || heldPath_ != file) {
    // A new name (a new day): the file of the old one is given up, and
    // closed once no other writer holds it.
    held_ = fileFor(toPath(file));
    heldPath_ = file;
  }
  // Always this writer's lock first, then the path's (which the rotation
  // check takes on its own).
  std::lock_guard<std::mutex> pathLock(held_->mu);
  appendLocked(settings, file, *held_, line, when);
}

namespace {

// The regular files under `folder`, its subfolders included.
std::vector<fs::path> filesUnder(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code fec;
    if (it->is_regular_file(fec)) files.push_back(it->path());
  }
  return files;
}

// Rotation by age of the log files themselves (not of those already
// rotated, nor the one written to now).
void rotateByAge(const Settings& settings, const fs::path& folder, const fs::path& current,
                 platform::WallTime now) {
  for (const auto& f : filesUnder(folder)) {
    std::string name = pathText(f.filename());
    bool gz = false;
    if (name.size() < 4 || name.substr(name.size() - 4) != ".log") continue;
    if (!rotatedOrigin(name, &gz).empty()) continue;  // already rotated
    if (f.lexically_normal() == current) continue;
    std::error_code ec;
    auto mtime = modified(f, ec);
    if (ec || now - mtime <= settings.rotateExpire) continue;
    rotateFile(settings, f);
  }
}

struct Backup {
  fs::path path;
  platform::WallTime mtime;
  bool compressed;
};

// The rotated files as they stand, grouped by the log file they came from.
std::map<std::string, std::vector<Backup>> backupsUnder(const fs::path& folder, const fs::path& current) {
  std::map<std::string, std::vector<Backup>> groups;
  for (const auto& f : filesUnder(folder)) {
    bool gz = false;
    std::string origin = rotatedOrigin(pathText(f.filename()), &gz);
    if (origin.empty() || f.lexically_normal() == current) continue;
    std::error_code mec;
    auto mtime = modified(f, mec);
    if (mec) continue;
    groups[pathText(f.parent_path() / toPath(origin))].push_back({f, mtime, gz});
  }
  return groups;
}

// Keeps the newest rotateBackupLimit backups of each log file and none
// older than rotateBackupExpire.
void pruneBackups(const Settings& settings, std::vector<Backup>& backups, platform::WallTime now) {
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.mtime > b.mtime; });
  for (size_t i = 0; i < backups.size(); ++i) {
    bool tooMany = settings.rotateBackupLimit > 0 && i >= static_cast<size_t>(settings.rotateBackupLimit);
    bool tooOld = settings.rotateBackupExpire.count() > 0 && now - backups[i].mtime > settings.rotateBackupExpire;
    std::error_code ec;
    if (tooMany || tooOld) fs::remove(backups[i].path, ec);
  }
}

}  // namespace

void checkRotation(const Settings& settings) {
  if (settings.path.empty()) return;
  {
    std::lock_guard<std::mutex> lock(gChecksMu);
    if (!gChecksRunning.insert(settings.path).second) return;  // one check per folder
  }
  struct Release {
    const std::string& path;
    ~Release() {
      std::lock_guard<std::mutex> lock(gChecksMu);
      gChecksRunning.erase(path);
    }
  } release{settings.path};

  const auto& clock = platform::clock();
  const auto now = clock.now();
  // The file the logger writes to now is never rotated, compressed or pruned
  // by the check, whatever its age or name: an expiry shorter than a day (a
  // bare number counts nanoseconds) would otherwise take today's file.
  const fs::path folder = toPath(settings.path);
  const fs::path current = (folder / toPath(expandFileName(settings.file, clock.local(now)))).lexically_normal();

  // 1. Rotation by age; 2. compression of the backups; 3. pruning by count
  // and by age, each step on the files as the one before left them.
  if (settings.rotateExpire.count() > 0) rotateByAge(settings, folder, current, now);
  if (settings.rotateBackupCompress > 0) {
    for (auto& [origin, backups] : backupsUnder(folder, current))
      for (const auto& b : backups)
        if (!b.compressed) compressFile(b.path);
  }
  if (settings.rotateBackupLimit > 0 || settings.rotateBackupExpire.count() > 0) {
    for (auto& [origin, backups] : backupsUnder(folder, current)) pruneBackups(settings, backups, now);
  }
}

}  // namespace snstock::log
