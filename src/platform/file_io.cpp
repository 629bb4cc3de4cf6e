#include "platform/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform/fd.h"

namespace snstock::platform {

std::string errnoText(int e) { return std::generic_category().message(e); }

Error fileError(std::string_view step, std::string_view path, int e) {
  return Error::of(fmt::format("{} {}: {}", step, path, errnoText(e)));
}

Error syncFolder(const std::string& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fileError("open", folder, errno);
  if (::fsync(fd.get()) != 0) return fileError("fsync", folder, errno);
  return Error();
}

Error writeAllAndSync(int fd, std::string_view body, const std::string& path) {
  size_t done = 0;
  while (done < body.size()) {
    const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fileError("write", path, errno);
    if (n == 0)
      return Error::of(fmt::format("write {}: short write ({} of {} bytes)", path, done, body.size()));
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fileError("fsync", path, errno);
  return Error();
}

}  // namespace snstock::platform
