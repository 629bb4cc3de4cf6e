// FileWatch: tells when a file changes, by name inside its directory. The
// watch sits on the directory (inotify on Linux, ReadDirectoryChangesW on
// Windows), so a file that is deleted and created again, or replaced by
// renaming another file onto it, is still seen. Events: written, created,
// removed, moved away or onto it, attributes changed; the loss of the
// directory itself counts as a change of every file watched in it, and so do
// events the system could not keep. Names compare as the file system does:
// exactly on Linux, regardless of case on Windows.
//
// Thread-safety: add() may be called from any thread. The callback runs on
// the watch's own thread, never while add() holds the watch's lock, so it may
// take locks that callers of add() hold. Destruction stops and joins that
// thread; no callback runs after the destructor returns.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "common/error.h"

namespace snstock::platform {

class FileWatch {
 public:
  using Callback = std::function<void(const std::filesystem::path& file)>;

  explicit FileWatch(Callback onChange);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Starts watching `file` (an absolute path). Watching the same file again is
  // harmless and renews the directory watch if it had been lost.
  Error add(const std::filesystem::path& file);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace snstock::platform
