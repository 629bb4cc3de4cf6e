#include "soap/archive.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/file_io.h"
#include "common/path.h"
#include "platform/process.h"

namespace snstock::soap {

namespace {

using platform::FileFault;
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
  // One left by a process of the same id that was killed here is no answer.
  const std::string probe = fmt::format("{}/.probe.{}", folder, platform::processId());
  platform::removeFile(probe);
  if (const FileFault fault = platform::createFile(probe, {})) return local(fault.error(probe));
  platform::removeFile(probe);
  uint64_t available = 0;
  if (Error e = platform::freeSpace(folder, available)) return local(e);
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
  while (suffix < kMaxSuffix && std::filesystem::exists(toPath(nameOf(suffix)), ec)) ++suffix;
  std::string announced = nameOf(suffix);
  if (announce) announce(announced);

  if (Error e = makeFolders(folder)) return {{}, std::move(e)};

  for (; suffix <= kMaxSuffix; ++suffix) {
    std::string path = nameOf(suffix);
    // A partial answer is of no use to anyone and must not be taken for the
    // whole one later: createFile removes what it could not write whole.
    const FileFault fault = platform::createFile(path, body, [&] {
      if (announce && path != announced) announce(path);
    });
    if (fault.exists()) continue;  // taken since the look above
    if (fault) return {{}, fault.error(path)};
    // The file is new (created exclusively), so its folder is synced too.
    if (Error e = syncFolder(folder)) {
      platform::removeFile(path);
      return {{}, std::move(e)};
    }
    return {std::move(path), Error()};
  }
  return {{}, Error::of(fmt::format("open {}/{}.xml: too many answers within one second",
                                    folder, stamp))};
}

}  // namespace snstock::soap
