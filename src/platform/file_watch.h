// FileWatch: tells when a file changes, by name inside its directory. The
// watch sits on the directory (inotify), so a file that is deleted and
// created again, or replaced by renaming another file onto it, is still seen.
// Events: written, created, removed, moved away or onto it, attributes
// changed; the loss of the directory itself counts as a change of every file
// watched in it.
//
// Thread-safety: add() may be called from any thread. The callback runs on
// the watch's own thread, never while add() holds the watch's lock, so it may
// take locks that callers of add() hold. Destruction stops and joins that
// thread; no callback runs after the destructor returns.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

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
  void run();

  Callback onChange_;
  int inotifyFd_ = -1;
  int stopFd_ = -1;  // eventfd: written once by the destructor
  std::string setupError_;  // why there is no watch thread, if there is none
  std::mutex mutex_;
  // Watch descriptor -> (directory, names of the files watched in it).
  std::map<int, std::pair<std::filesystem::path, std::set<std::string>>> watches_;
  std::thread thread_;
};

}  // namespace snstock::platform
