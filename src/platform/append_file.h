// AppendFile: a file that is only ever appended to (a log file), kept open
// between writes. Each write() hands its bytes to the system in one call
// and waits for nothing else: a process killed afterwards loses nothing it
// wrote. Bytes go to the file exactly as given (binary, on every system).
//
// FileIdentity tells whether the file open is still the one at its name: a
// file moved or deleted from outside (an operator, logrotate) has another
// identity than the one the name leads to now, or none. POSIX: device and
// inode; Windows: volume serial number and file index. On Windows the file
// is opened sharing read, write and delete, so that it can be read, renamed
// and removed while open, as on POSIX.
//
// Thread-safety: an AppendFile is not thread-safe (its owner locks);
// fileIdentity() is safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace snstock::platform {

struct FileIdentity {
  uint64_t volume = 0;
  uint64_t file = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file the name `path` leads to now; nullopt when there
// is none (or it cannot be looked at).
std::optional<FileIdentity> fileIdentity(const std::string& path);

class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile() { close(); }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens `path` for appending, creating it when missing (POSIX: mode 0666
  // less the umask); closes a file open before. False when it cannot.
  bool open(const std::string& path);
  bool isOpen() const { return handle_ != kClosed; }
  void close();
  // Appends the whole of `data`; false when it could not.
  bool write(std::string_view data);
  // The open file's identity and size; nullopt when closed or unknown.
  std::optional<FileIdentity> identity() const;
  std::optional<uint64_t> size() const;

 private:
  static constexpr intptr_t kClosed = -1;  // no descriptor (POSIX), INVALID_HANDLE_VALUE (Windows)
  intptr_t handle_ = kClosed;
};

}  // namespace snstock::platform
