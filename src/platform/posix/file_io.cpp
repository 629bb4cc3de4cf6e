// platform/file_io.h and file_system.h on POSIX: open/read/write/fsync,
// link for a publish that never replaces, statvfs.
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/file_system.h"
#include "platform/posix/fd.h"

namespace snstock::platform {

namespace {

// Callers pass errno as an argument, so it is read before anything on the way out can change it.
FileFault failed(std::string_view step, int e) { return FileFault{FileFault::Kind::system, step, e, 0, 0}; }

// A file created by createExclusive().
class PosixNewFile final : public NewFile {
 public:
  explicit PosixNewFile(int fd) : fd_(fd) {}

  FileFault write(std::string_view body) override {
    size_t done = 0;
    while (done < body.size()) {
      // A write may take only part of the body: if 4 of 10 bytes went, the next call starts at
      // offset 4 with 6 left.
      const ssize_t n = ::write(fd_.get(), body.data() + done, body.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed("write", errno);
      // No progress and no errno: trying again could loop forever, so the counts are reported
      // instead.
      if (n == 0) return FileFault{FileFault::Kind::shortWrite, "write", 0, done, body.size()};
      done += static_cast<size_t>(n);
    }
    return FileFault();
  }
  FileFault sync() override { return ::fsync(fd_.get()) == 0 ? FileFault() : failed("fsync", errno); }
  FileFault close() override { return fd_.close() == 0 ? FileFault() : failed("close", errno); }

 private:
  Fd fd_;
};


}  // namespace

std::string systemErrorText(int code) { return std::generic_category().message(code); }

// The kind is tested first because code holds an errno only for system faults. ENOENT also comes
// when a parent folder is absent.
bool FileFault::missing() const { return kind == Kind::system && code == ENOENT; }

bool FileFault::exists() const { return kind == Kind::system && code == EEXIST; }

FileFault readWholeFile(const std::string& path, std::string& out, ReadLimits limits) {
  out.clear();
  // Opening a FIFO that has no writer would block; O_NONBLOCK lets the open return so that the
  // type check below can refuse it.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (limits.regularOnly ? O_NONBLOCK : 0);
  Fd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return failed("open", errno);
  if (limits.regularOnly) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failed("fstat", errno);
    // The same fault that read() gives for a directory, so both modes report it alike.
    if (S_ISDIR(st.st_mode)) return failed("read", EISDIR);
    if (!S_ISREG(st.st_mode)) return FileFault{FileFault::Kind::notRegular, {}, 0, 0, 0};
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("read", errno);
    }
    if (n == 0) return FileFault();
    out.append(buf, static_cast<size_t>(n));
    // Tested after the append, so out may pass the limit by up to one buffer. With maxBytes
    // 100000, reads of 65536 and 34464 bytes still pass; one more byte fails.
    if (out.size() > limits.maxBytes) return FileFault{FileFault::Kind::tooLarge, {}, 0, limits.maxBytes, 0};
  }
}

FileFault SystemFileSystem::createExclusive(const std::string& path, std::unique_ptr<NewFile>& file) {
  // O_EXCL makes the check and the creation one step: a name already taken fails with EEXIST,
  // which exists() recognises. The umask narrows 0666.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return failed("open", errno);
  file = std::make_unique<PosixNewFile>(fd);
  return FileFault();
}

FileFault SystemFileSystem::publish(const std::string& from, const std::string& to) {
  // link() publishes the whole file under its name and, unlike rename(),
  // never replaces a file that is already there.
  if (::link(from.c_str(), to.c_str()) != 0) return failed("link", errno);
  ::unlink(from.c_str());
  return FileFault();
}

FileFault SystemFileSystem::replace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return failed("rename", errno);
  return FileFault();
}

FileFault SystemFileSystem::remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return failed("unlink", errno);
  return FileFault();
}

Error SystemFileSystem::makeFolders(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return Error();
  fs::path sofar;
  // "/a/b" is walked as "/", "/a", "/a/b"; levels already there answer EEXIST and are passed over.
  for (const fs::path& part : fs::path(folder)) {
    const fs::path parent = sofar.empty() ? fs::path(".") : sofar;
    sofar /= part;
    if (::mkdir(sofar.c_str(), 0777) == 0) {
      // A new folder's entry survives a crash only once its parent is synced, so this is done
      // level by level.
      if (Error e = platform::syncFolder(parent.string())) return e;
    } else if (errno != EEXIST) {
      return fileError("mkdir", sofar.string(), errno);
    }
  }
  // EEXIST is also the answer for a plain file of that name, so the result is checked once more.
  if (!fs::is_directory(folder, ec)) return fileError("mkdir", folder, ENOTDIR);
  return Error();
}

Error SystemFileSystem::syncFolder(const std::string& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fileError("open", folder, errno);
  if (::fsync(fd.get()) != 0) return fileError("fsync", folder, errno);
  return Error();
}

Error SystemFileSystem::freeSpace(const std::string& folder, uint64_t& bytes) {
  struct statvfs fsInfo {};
  if (::statvfs(folder.c_str(), &fsInfo) != 0) return fileError("statvfs", folder, errno);
  // Widened before multiplying, so that a narrower block count cannot overflow: 262144 blocks of
  // 4096 bytes are 1 GiB.
  bytes = static_cast<uint64_t>(fsInfo.f_bavail) * fsInfo.f_frsize;
  return Error();
}

std::optional<unsigned> modeIfOthersMayRead(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IROTH) == 0) return std::nullopt;
  // Drops the file type bits: 0100644 becomes 0644.
  return st.st_mode & 07777;
}

}  // namespace snstock::platform
