#include "lib/applySoap/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/fd.h"
#include "platform/file_io.h"

namespace snstock::soap {

namespace {

using platform::Fd;
using platform::errnoText;
using platform::makeFolders;
using platform::syncFolder;

// Enough for any burst within one second; the bound keeps a broken folder
// from turning into an endless loop.
constexpr int kMaxSuffix = 10000;

std::string monthFolder(const platform::LocalTime& t) {
  return fmt::format("doc/request/{:04d}{:02d}", t.year, t.month);
}

}  // namespace

Error archiveReady(const platform::LocalTime& when, uint64_t answerBytes, uint64_t reserveBytes) {
  auto local = [](const Error& e) { return Error::of(e.text(), ErrorKind::LocalWrite); };
  const std::string folder = monthFolder(when);
  if (Error e = makeFolders(folder)) return local(e);
  // A folder may exist and still refuse new files (read-only mount, modes):
  // only a file made and removed again tells.
  const std::string probe = fmt::format("{}/.probe.{}", folder, ::getpid());
  Fd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return local(Error::of(fmt::format("open {}: {}", probe, errnoText(errno))));
  (void)fd.close();
  ::unlink(probe.c_str());
  struct statvfs fsInfo {};
  if (::statvfs(folder.c_str(), &fsInfo) != 0)
    return local(Error::of(fmt::format("statvfs {}: {}", folder, errnoText(errno))));
  const uint64_t available = static_cast<uint64_t>(fsInfo.f_bavail) * fsInfo.f_frsize;
  if (available < answerBytes + reserveBytes)
    return local(Error::of(fmt::format(
        "{}: {} KiB free, an answer needs up to {} KiB and {} KiB are kept in reserve", folder,
        available / 1024, (answerBytes + 1023) / 1024, reserveBytes / 1024)));
  return {};
}

ArchiveResult writeArchive(std::string_view body, const platform::LocalTime& t,
                           const std::function<void(const std::string&)>& announce) {
  const std::string folder = monthFolder(t);
  const std::string stamp = fmt::format("{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}", t.year, t.month,
                                        t.day, t.hour, t.minute, t.second);
  auto nameOf = [&](int suffix) {
    return suffix == 0 ? fmt::format("{}/{}.xml", folder, stamp)
                       : fmt::format("{}/{}-{}.xml", folder, stamp, suffix);
  };

  // The first name that is free as far as can be seen; told before anything
  // reaches the disk.
  int suffix = 0;
  std::error_code ec;
  while (suffix < kMaxSuffix && std::filesystem::exists(nameOf(suffix), ec)) ++suffix;
  std::string announced = nameOf(suffix);
  if (announce) announce(announced);

  if (Error e = makeFolders(folder)) return {{}, std::move(e)};

  for (; suffix <= kMaxSuffix; ++suffix) {
    std::string path = nameOf(suffix);
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;  // taken since the look above
      return {{}, Error::of(fmt::format("open {}: {}", path, errnoText(errno)))};
    }
    if (announce && path != announced) announce(path);
    // The file is new (created exclusively), so its folder is synced too.
    Error e = platform::writeAllAndSync(fd.get(), body, path);
    if (!e && fd.close() != 0) e = Error::of(fmt::format("close {}: {}", path, errnoText(errno)));
    if (!e) e = syncFolder(folder);
    if (e) {
      // A partial answer is of no use to anyone and must not be taken for
      // the whole one later.
      ::unlink(path.c_str());
      return {{}, std::move(e)};
    }
    return {std::move(path), Error()};
  }
  return {{}, Error::of(fmt::format("open {}/{}.xml: too many answers within one second",
                                    folder, stamp))};
}

}  // namespace snstock::soap
