#include "log/file_sink.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "log/layout.h"
#include "platform/fd.h"

namespace snstock::log {

namespace fs = std::filesystem;

namespace {

using platform::Fd;

// Namespace-scope, so that they are built before any logger and still there
// when a logger's background threads finish at the end of the process.
std::mutex gLocksMu;
std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> gLocks;

std::mutex& pathLock(const std::string& path) {
  std::lock_guard<std::mutex> lock(gLocksMu);
  auto& slot = gLocks[fs::path(path).lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

struct GzCloser {
  void operator()(gzFile_s* f) const { gzclose(f); }
};
using GzFile = std::unique_ptr<gzFile_s, GzCloser>;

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

bool compressFile(const fs::path& from) {
  fs::path to = from;
  to += ".gz";
  {
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    GzFile out(gzopen(to.c_str(), "wb"));
    if (!out) return false;
    std::array<char, 64 * 1024> buf{};
    while (in) {
      in.read(buf.data(), buf.size());
      auto n = in.gcount();
      if (n > 0 && gzwrite(out.get(), buf.data(), static_cast<unsigned>(n)) != n) {
        out.reset();
        std::error_code ec;
        fs::remove(to, ec);
        return false;
      }
    }
    if (gzclose(out.release()) != Z_OK) {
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

void rotateFile(const Settings& settings, const fs::path& file) {
  std::error_code ec;
  if (settings.rotateBackupLimit == 0) {
    fs::remove(file, ec);  // a file that cannot go stays; writing goes on
    return;
  }
  const auto& clock = platform::clock();
  std::string stem = file.stem().string();
  std::string ext = file.extension().string();  // with its point, or empty
  // Taking the time again until the name is free; a clock that stands still
  // (a test clock) is stepped by a microsecond so this always ends.
  platform::WallTime last{};
  for (int tries = 0; tries < 100000; ++tries) {
    auto t = clock.now();
    if (t <= last) t = last + std::chrono::microseconds(1);
    last = t;
    fs::path target = file.parent_path() / (stem + "." + rotationStamp(clock.local(t)) + ext);
    if (fs::exists(target, ec)) continue;
    fs::rename(file, target, ec);
    return;
  }
}

void appendToFile(const Settings& settings, const fs::path& file, std::string_view line) {
  std::lock_guard<std::mutex> lock(pathLock(file.string()));
  if (settings.rotateSize > 0) {
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (!ec && size > static_cast<uintmax_t>(settings.rotateSize)) rotateFile(settings, file);
  }
  Fd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return;
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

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
  const fs::path current =
      (fs::path(settings.path) / expandFileName(settings.file, clock.local(now))).lexically_normal();
  auto isCurrent = [&current](const fs::path& p) { return p.lexically_normal() == current; };
  std::vector<fs::path> files;
  {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(settings.path, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code fec;
      if (it->is_regular_file(fec)) files.push_back(it->path());
    }
  }

  // 1. Rotation by age of the log files themselves.
  if (settings.rotateExpire.count() > 0) {
    for (const auto& f : files) {
      std::string name = f.filename().string();
      bool gz = false;
      if (name.size() < 4 || name.substr(name.size() - 4) != ".log") continue;
      if (!rotatedOrigin(name, &gz).empty()) continue;  // already rotated
      if (isCurrent(f)) continue;
      std::error_code ec;
      auto mtime = modified(f, ec);
      if (ec || now - mtime <= settings.rotateExpire) continue;
      std::lock_guard<std::mutex> lock(pathLock(f.string()));
      rotateFile(settings, f);
    }
  }

  // Rotated files as they stand after step 1, grouped by their log file.
  struct Backup {
    fs::path path;
    platform::WallTime mtime;
    bool compressed;
  };
  auto scanBackups = [&] {
    std::map<std::string, std::vector<Backup>> groups;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(settings.path, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code fec;
      if (!it->is_regular_file(fec)) continue;
      bool gz = false;
      std::string origin = rotatedOrigin(it->path().filename().string(), &gz);
      if (origin.empty() || isCurrent(it->path())) continue;
      std::error_code mec;
      auto mtime = modified(it->path(), mec);
      if (mec) continue;
      groups[(it->path().parent_path() / origin).string()].push_back({it->path(), mtime, gz});
    }
    return groups;
  };

  // 2. Compression.
  if (settings.rotateBackupCompress > 0) {
    for (auto& [origin, backups] : scanBackups()) {
      for (const auto& b : backups) {
        if (!b.compressed) compressFile(b.path);
      }
    }
  }

  // 3. Pruning by count and by age.
  if (settings.rotateBackupLimit > 0 || settings.rotateBackupExpire.count() > 0) {
    for (auto& [origin, backups] : scanBackups()) {
      std::sort(backups.begin(), backups.end(),
                [](const Backup& a, const Backup& b) { return a.mtime > b.mtime; });
      for (size_t i = 0; i < backups.size(); ++i) {
        bool tooMany = settings.rotateBackupLimit > 0 &&
                       i >= static_cast<size_t>(settings.rotateBackupLimit);
        bool tooOld = settings.rotateBackupExpire.count() > 0 &&
                      now - backups[i].mtime > settings.rotateBackupExpire;
        std::error_code ec;
        if (tooMany || tooOld) fs::remove(backups[i].path, ec);
      }
    }
  }
}

}  // namespace snstock::log
