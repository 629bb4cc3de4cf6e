#include "platform/file_watch.h"

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <windows.h>

#include <fmt/format.h>

#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/path.h"

namespace snstock::platform {

namespace {

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION |
                          FILE_NOTIFY_CHANGE_SECURITY;
// The completion key that tells the watch thread to end.
constexpr ULONG_PTR kStopKey = 0;

std::string systemMessage(DWORD code) { return std::system_category().message(static_cast<int>(code)); }

bool sameName(const std::wstring& a, const wchar_t* b, size_t bLength) {
  // Names on Windows' file systems match regardless of case.
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b, static_cast<int>(bLength),
                                TRUE) == CSTR_EQUAL;
}

// One watched directory: its handle, bound to the watch's completion port,
// and the one read of changes that is always under way for it.
struct Directory {
  std::filesystem::path path;
  std::vector<std::wstring> names;  // of the files watched in it
  HANDLE handle = INVALID_HANDLE_VALUE;
  OVERLAPPED overlapped{};
  // DWORD-aligned, as ReadDirectoryChangesW requires; below 64 KiB, the
  // limit for a directory on a network share.
  alignas(DWORD) char buffer[32 * 1024];

  // Asks for the next batch of changes. Issued through the completion port,
  // the read is not cancelled when the issuing thread ends, so add() may
  // issue the first one from any thread.
  bool read() {
    overlapped = OVERLAPPED{};
    return ::ReadDirectoryChangesW(handle, buffer, sizeof buffer, FALSE, kFilter, nullptr, &overlapped,
                                   nullptr) != 0;
  }
  void addAll(std::vector<std::filesystem::path>& changed) const {
    for (const auto& n : names) changed.push_back(path / n);
  }
};

}  // namespace

struct FileWatch::Impl {
  explicit Impl(Callback onChange) : onChange(std::move(onChange)) {}
  void run();
  // Ends the read under way of `d` and waits until the system is done with
  // its buffer; then closes the handle.
  static void close(Directory& d);

  Callback onChange;
  HANDLE port = nullptr;
  std::string setupError;  // why there is no watch thread, if there is none
  std::mutex mutex;
  std::list<Directory> directories;  // under mutex; a list: addresses are completion keys
  std::thread thread;
};

void FileWatch::Impl::close(Directory& d) {
  if (d.handle == INVALID_HANDLE_VALUE) return;
  DWORD bytes = 0;
  if (::CancelIoEx(d.handle, &d.overlapped) || ::GetLastError() != ERROR_NOT_FOUND)
    ::GetOverlappedResult(d.handle, &d.overlapped, &bytes, TRUE);
  ::CloseHandle(d.handle);
  d.handle = INVALID_HANDLE_VALUE;
}

FileWatch::FileWatch(Callback onChange) : impl_(std::make_unique<Impl>(std::move(onChange))) {
  Impl& m = *impl_;
  m.port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (!m.port) {
    m.setupError = systemMessage(::GetLastError());
    return;
  }
  m.thread = std::thread([&m] { m.run(); });
}

FileWatch::~FileWatch() {
  Impl& m = *impl_;
  if (m.thread.joinable()) {
    ::PostQueuedCompletionStatus(m.port, 0, kStopKey, nullptr);
    m.thread.join();
  }
  for (auto& d : m.directories) Impl::close(d);
  if (m.port) ::CloseHandle(m.port);
}

Error FileWatch::add(const std::filesystem::path& file) {
  Impl& m = *impl_;
  if (!m.thread.joinable())
    return Error::of(fmt::format("cannot set up file change notification: {}", m.setupError));
  const std::filesystem::path dir = file.parent_path();
  const std::wstring name = file.filename().wstring();
  // Held while the first read is issued, so that the watch thread, which
  // looks the directory up under this lock, never meets one not yet recorded.
  std::lock_guard lock(m.mutex);
  for (auto& d : m.directories) {
    const std::wstring path = d.path.wstring(), wanted = dir.wstring();
    if (!sameName(path, wanted.c_str(), wanted.size())) continue;
    bool known = false;
    for (const auto& n : d.names) known |= sameName(n, name.c_str(), name.size());
    if (!known) d.names.push_back(name);
    return Error();
  }
  auto failed = [&dir](DWORD code) {
    return Error::of(fmt::format("cannot watch folder \"{}\" for changes: {}", pathText(dir),
                                 systemMessage(code)));
  };
  // Every kind of sharing: the watch must not keep anyone from writing,
  // renaming or deleting in the folder, nor from deleting the folder.
  HANDLE h = ::CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failed(::GetLastError());
  Directory& d = m.directories.emplace_back();
  d.path = dir;
  d.names.push_back(name);
  d.handle = h;
  if (!::CreateIoCompletionPort(h, m.port, reinterpret_cast<ULONG_PTR>(&d), 0) || !d.read()) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(h);  // no read is under way
    m.directories.pop_back();
    return failed(code);
  }
  return Error();
}

void FileWatch::Impl::run() {
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = kStopKey;
    OVERLAPPED* done = nullptr;
    // No time-out needed: the destructor posts the stop key.
    const BOOL ok = ::GetQueuedCompletionStatus(port, &bytes, &key, &done, INFINITE);
    if (key == kStopKey) return;
    if (!done) continue;
    std::vector<std::filesystem::path> changed;
    {
      std::lock_guard lock(mutex);
      auto* d = reinterpret_cast<Directory*>(key);
      if (ok && bytes > 0) {
        for (const char* p = d->buffer;;) {
          const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(p);
          const size_t length = info->FileNameLength / sizeof(wchar_t);
          for (const auto& n : d->names)
            if (sameName(n, info->FileName, length)) changed.push_back(d->path / n);
          if (info->NextEntryOffset == 0) break;
          p += info->NextEntryOffset;
        }
      } else {
        // No bytes: more changes than the buffer held, all lost. A failure:
        // the directory is gone (deleted, or its volume removed).
        d->addAll(changed);
      }
      if (!ok || !d->read()) {
        // The directory is lost; add() watches it anew once it is back.
        ::CloseHandle(d->handle);
        for (auto it = directories.begin(); it != directories.end(); ++it)
          if (&*it == d) {
            directories.erase(it);
            break;
          }
      }
    }
    // Outside the lock: the callback may take locks that add()'s callers hold.
    for (const auto& f : changed) onChange(f);
  }
}

}  // namespace snstock::platform
