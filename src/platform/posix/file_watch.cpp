#include "platform/file_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace snstock::platform {

namespace {

constexpr uint32_t kFileEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                 IN_MOVED_TO | IN_ATTRIB;
constexpr uint32_t kDirectoryGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

}  // namespace

struct FileWatch::Impl {
  explicit Impl(Callback onChange) : onChange_(std::move(onChange)) {}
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

FileWatch::FileWatch(Callback onChange) : impl_(std::make_unique<Impl>(std::move(onChange))) {
  Impl& m = *impl_;
  m.inotifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (m.inotifyFd_ < 0) {
    m.setupError_ = std::strerror(errno);
    return;
  }
  m.stopFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m.stopFd_ < 0) {
    m.setupError_ = std::strerror(errno);
    return;
  }
  m.thread_ = std::thread([&m] { m.run(); });
}

FileWatch::~FileWatch() {
  Impl& m = *impl_;
  if (m.thread_.joinable()) {
    uint64_t one = 1;
    // The thread polls this descriptor too, so one write wakes it for good.
    while (::write(m.stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    m.thread_.join();
  }
  if (m.inotifyFd_ >= 0) ::close(m.inotifyFd_);
  if (m.stopFd_ >= 0) ::close(m.stopFd_);
}

Error FileWatch::add(const std::filesystem::path& file) {
  Impl& m = *impl_;
  if (!m.thread_.joinable())
    return Error::of(fmt::format("cannot set up file change notification: {}", m.setupError_));
  const std::filesystem::path dir = file.parent_path();
  const std::string name = file.filename().string();
  // Held across inotify_add_watch so that the watch thread, which looks the
  // descriptor up under this lock, never meets a descriptor not yet recorded.
  std::lock_guard lock(m.mutex_);
  int wd = inotify_add_watch(m.inotifyFd_, dir.c_str(), kFileEvents | kDirectoryGone | IN_ONLYDIR);
  if (wd < 0)
    return Error::of(fmt::format("cannot watch folder \"{}\" for changes: {}", dir.string(),
                                 std::strerror(errno)));
  auto& entry = m.watches_[wd];
  entry.first = dir;
  entry.second.insert(name);
  return Error();
}

void FileWatch::Impl::run() {
  // Large enough for many events at once; aligned for inotify_event.
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  while (true) {
    // No time-out needed: the destructor's write to stopFd_ ends the wait.
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    ssize_t len = ::read(inotifyFd_, buffer, sizeof buffer);
    if (len <= 0) continue;
    std::vector<std::filesystem::path> changed;
    {
      std::lock_guard lock(mutex_);
      for (char* p = buffer; p < buffer + len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) {
          // Events were lost: count every watched file as changed.
          for (const auto& [wd, entry] : watches_)
            for (const auto& nm : entry.second) changed.push_back(entry.first / nm);
          continue;
        }
        auto it = watches_.find(ev->wd);
        if (it == watches_.end()) continue;
        const auto& [dir, names] = it->second;
        if (ev->mask & kDirectoryGone) {
          for (const auto& nm : names) changed.push_back(dir / nm);
          if (ev->mask & IN_IGNORED) watches_.erase(it);
          continue;
        }
        if (ev->len == 0) continue;
        std::string nm(ev->name);  // NUL-padded by the kernel
        if (names.count(nm)) changed.push_back(dir / nm);
      }
    }
    // Outside the lock: the callback may take locks that add()'s callers hold.
    for (const auto& f : changed) onChange_(f);
  }
}

}  // namespace snstock::platform
