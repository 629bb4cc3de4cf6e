/*
 * Appends to a file through a kept descriptor and identifies files by device and inode. identity()
 * asks the descriptor and fileIdentity() asks the name, so a difference between them shows that
 * the name now leads elsewhere.
 */
#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace snstock::platform {

namespace {

FileIdentity identityOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

std::optional<FileIdentity> fileIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identityOf(st);
}

bool AppendFile::open(const std::string& path) {
  close();
  // O_APPEND puts each write at the file's current end, even after another process has appended or
  // truncated. A failed open returns -1, which equals kClosed.
  handle_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  return isOpen();
}

void AppendFile::close() {
  if (isOpen()) ::close(static_cast<int>(handle_));
  handle_ = kClosed;
}

bool AppendFile::write(std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  // The system may take only part: if 60 of 100 bytes go, the loop continues with the other 40.
  // After false, some bytes may already be in the file, so repeating the whole text could
  // duplicate them.
  while (left > 0) {
    const ssize_t n = ::write(static_cast<int>(handle_), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

std::optional<FileIdentity> AppendFile::identity() const {
  struct stat st {};
  if (!isOpen() || ::fstat(static_cast<int>(handle_), &st) != 0) return std::nullopt;
  return identityOf(st);
}

std::optional<uint64_t> AppendFile::size() const {
  struct stat st {};
  if (!isOpen() || ::fstat(static_cast<int>(handle_), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace snstock::platform
