// platform/file_io.h on Windows: CreateFileW/ReadFile/WriteFile, a publish
// by MoveFileExW without MOVEFILE_REPLACE_EXISTING, GetDiskFreeSpaceExW.
// Files are opened sharing read, write and delete, as POSIX files are: a
// reader or an operator's rename does not fail because the service has the
// file open.
#include "platform/file_io.h"

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/file_system.h"
#include "platform/win/wide.h"

namespace snstock::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// `e` is GetLastError() as read into a local right after the failing call:
// any other call (a string's construction among them) may change it.
FileFault failed(std::string_view step, DWORD e) {
  return FileFault{FileFault::Kind::system, step, static_cast<int>(e), 0, 0};
}

// Closes the handle when it goes out of scope, unless closed explicitly.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  // Closes now (a no-op when closed already) and tells whether that worked.
  bool close() {
    if (!valid()) return true;
    const bool ok = ::CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

// A file created by createExclusive().
class WinNewFile final : public NewFile {
 public:
  explicit WinNewFile(HANDLE h) : h_(h) {}

  FileFault write(std::string_view body) override {
    size_t done = 0;
    while (done < body.size()) {
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(body.size() - done, 1u << 30));
      DWORD n = 0;
      if (!::WriteFile(h_.get(), body.data() + done, chunk, &n, nullptr)) {
        const DWORD e = ::GetLastError();
        return failed("write", e);
      }
      if (n == 0) return FileFault{FileFault::Kind::shortWrite, "write", 0, done, body.size()};
      done += n;
    }
    return FileFault();
  }
  FileFault sync() override {
    if (::FlushFileBuffers(h_.get())) return FileFault();
    const DWORD e = ::GetLastError();
    return failed("fsync", e);
  }
  FileFault close() override {
    if (h_.close()) return FileFault();
    const DWORD e = ::GetLastError();
    return failed("close", e);
  }

 private:
  Handle h_;
};


}  // namespace

std::string systemErrorText(int code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0 || text == nullptr) return "system error " + std::to_string(static_cast<DWORD>(code));
  std::string out = narrow(std::wstring_view(text, n));
  ::LocalFree(text);
  // "The system cannot find the file specified.\r\n": the service's texts
  // go on after the reason, so the full stop and line end go.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  return out;
}

bool FileFault::missing() const {
  return kind == Kind::system && (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND);
}

bool FileFault::exists() const {
  return kind == Kind::system && (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS);
}

FileFault readWholeFile(const std::string& path, std::string& out, ReadLimits limits) {
  out.clear();
  const std::wstring wpath = widen(path);
  // A folder cannot be opened as a file; saying so beats "Access is denied".
  const DWORD attributes = ::GetFileAttributesW(wpath.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return FileFault{FileFault::Kind::notRegular, {}, 0, 0, 0};
  Handle h(::CreateFileW(wpath.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr));
  if (!h.valid()) {
    const DWORD e = ::GetLastError();
    return failed("open", e);
  }
  if (limits.regularOnly && ::GetFileType(h.get()) != FILE_TYPE_DISK)
    return FileFault{FileFault::Kind::notRegular, {}, 0, 0, 0};
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_BROKEN_PIPE) return FileFault();  // a pipe's writer is done
      return failed("read", e);
    }
    if (n == 0) return FileFault();
    out.append(buf, n);
    if (out.size() > limits.maxBytes) return FileFault{FileFault::Kind::tooLarge, {}, 0, limits.maxBytes, 0};
  }
}

FileFault SystemFileSystem::createExclusive(const std::string& path, std::unique_ptr<NewFile>& file) {
  const HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    return failed("open", e);
  }
  file = std::make_unique<WinNewFile>(h);
  return FileFault();
}

FileFault SystemFileSystem::publish(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing `to` fails the move
  // (ERROR_ALREADY_EXISTS); MOVEFILE_WRITE_THROUGH returns only once the
  // move is on the disk.
  if (::MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_WRITE_THROUGH)) return FileFault();
  const DWORD e = ::GetLastError();
  return failed("move", e);
}

FileFault SystemFileSystem::replace(const std::string& from, const std::string& to) {
  if (::MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return FileFault();
  const DWORD e = ::GetLastError();
  return failed("rename", e);
}

FileFault SystemFileSystem::remove(const std::string& path) {
  if (::DeleteFileW(widen(path).c_str())) return FileFault();
  const DWORD e = ::GetLastError();
  return failed("delete", e);
}

Error SystemFileSystem::makeFolders(const std::string& folder) {
  namespace fs = std::filesystem;
  // Built from the wide form: fs::path(std::string) takes the bytes in the C
  // runtime's code page, not as UTF-8.
  const fs::path whole(widen(folder));
  std::error_code ec;
  if (fs::is_directory(whole, ec)) return Error();
  fs::path sofar;
  for (const fs::path& part : whole) {
    sofar /= part;
    // A drive ("C:"), the root and folders already there are not made.
    if (fs::is_directory(sofar, ec)) continue;
    if (::CreateDirectoryW(sofar.c_str(), nullptr)) continue;
    const DWORD e = ::GetLastError();
    if (e != ERROR_ALREADY_EXISTS) return fileError("mkdir", narrow(sofar.native()), static_cast<int>(e));
  }
  if (!fs::is_directory(whole, ec)) return fileError("mkdir", folder, ERROR_DIRECTORY);
  return Error();
}

Error SystemFileSystem::syncFolder(const std::string&) {
  // Windows has no folder sync an ordinary account may call: flushing a
  // folder's handle needs write access to the folder itself, which only the
  // backup privilege grants. NTFS logs its folder entries in its journal,
  // and publishFile and replaceFile move with MOVEFILE_WRITE_THROUGH, so a
  // name they made is on the disk when they return.
  return Error();
}

Error SystemFileSystem::freeSpace(const std::string& folder, uint64_t& bytes) {
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(widen(folder).c_str(), &available, nullptr, nullptr)) {
    const DWORD e = ::GetLastError();
    return fileError("GetDiskFreeSpaceEx", folder, static_cast<int>(e));
  }
  bytes = available.QuadPart;
  return Error();
}

std::optional<unsigned> modeIfOthersMayRead(const std::string&) { return std::nullopt; }

}  // namespace snstock::platform
