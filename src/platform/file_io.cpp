#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/fd.h"

namespace snstock::platform {

std::string errnoText(int e) { return std::generic_category().message(e); }

Error fileError(std::string_view step, std::string_view path, int e) {
  return Error::of(fmt::format("{} {}: {}", step, path, errnoText(e)));
}

std::string ReadFault::reason() const {
  switch (kind) {
    case Kind::none: break;
    case Kind::system: return errnoText(errnum);
    case Kind::tooLarge: return fmt::format("larger than {} bytes", maxBytes);
    case Kind::notRegular: return "not a regular file";
  }
  return {};
}

Error ReadFault::error(std::string_view path) const {
  if (kind == Kind::none) return Error();
  if (kind == Kind::system) return fileError(step, path, errnum);
  return Error::of(fmt::format("{}: {}", path, reason()));
}

ReadFault readWholeFile(const std::string& path, std::string& out, ReadLimits limits) {
  out.clear();
  auto failed = [](std::string_view step, int e) { return ReadFault{ReadFault::Kind::system, step, e, 0}; };
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (limits.regularOnly ? O_NONBLOCK : 0);
  Fd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return failed("open", errno);
  if (limits.regularOnly) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failed("fstat", errno);
    if (S_ISDIR(st.st_mode)) return failed("read", EISDIR);
    if (!S_ISREG(st.st_mode)) return ReadFault{ReadFault::Kind::notRegular, {}, 0, 0};
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("read", errno);
    }
    if (n == 0) return ReadFault();
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limits.maxBytes) return ReadFault{ReadFault::Kind::tooLarge, {}, 0, limits.maxBytes};
  }
}

Error makeFolders(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return Error();
  fs::path sofar;
  for (const fs::path& part : fs::path(folder)) {
    const fs::path parent = sofar.empty() ? fs::path(".") : sofar;
    sofar /= part;
    if (::mkdir(sofar.c_str(), 0777) == 0) {
      if (Error e = syncFolder(parent.string())) return e;
    } else if (errno != EEXIST) {
      return fileError("mkdir", sofar.string(), errno);
    }
  }
  if (!fs::is_directory(folder, ec)) return fileError("mkdir", folder, ENOTDIR);
  return Error();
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
