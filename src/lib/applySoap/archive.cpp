#include "lib/applySoap/archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/fd.h"

namespace snstock::soap {

namespace {

using platform::Fd;

std::string errnoText(int e) { return std::generic_category().message(e); }

// Enough for any burst within one second; the bound keeps a broken folder
// from turning into an endless loop.
constexpr int kMaxSuffix = 10000;

}  // namespace

ArchiveResult writeArchive(std::string_view body, const platform::LocalTime& t) {
  const std::string folder = fmt::format("doc/request/{:04d}{:02d}", t.year, t.month);
  const std::string stamp = fmt::format("{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}", t.year, t.month,
                                        t.day, t.hour, t.minute, t.second);

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // mode 0777 less the umask
  if (ec) return {{}, Error::of(fmt::format("mkdir {}: {}", folder, ec.message()))};

  for (int suffix = 0; suffix <= kMaxSuffix; ++suffix) {
    std::string path = suffix == 0 ? fmt::format("{}/{}.xml", folder, stamp)
                                   : fmt::format("{}/{}-{}.xml", folder, stamp, suffix);
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return {{}, Error::of(fmt::format("open {}: {}", path, errnoText(errno)))};
    }
    // One write; fewer bytes than the body holds is a failure.
    if (!body.empty()) {
      ssize_t n = ::write(fd.get(), body.data(), body.size());
      if (n < 0) return {{}, Error::of(fmt::format("write {}: {}", path, errnoText(errno)))};
      if (static_cast<size_t>(n) != body.size()) {
        return {{}, Error::of(fmt::format("write {}: short write ({} of {} bytes)", path, n,
                                          body.size()))};
      }
    }
    if (fd.close() != 0) {
      return {{}, Error::of(fmt::format("close {}: {}", path, errnoText(errno)))};
    }
    return {std::move(path), Error()};
  }
  return {{}, Error::of(fmt::format("open {}/{}.xml: too many answers within one second",
                                    folder, stamp))};
}

}  // namespace snstock::soap
