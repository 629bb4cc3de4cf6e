/*
 * Appends bytes to a file through one Win32 handle and tells which file a path or that handle
 * refers to. open() keeps the handle as an integer in handle_; write(), size() and identity() use
 * it until close() puts kClosed back. When fileIdentity() of the path differs from identity() of
 * the handle, the name no longer leads to the open file.
 */
#include "platform/append_file.h"

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <windows.h>

#include <algorithm>

#include "platform/win/wide.h"

namespace snstock::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::optional<FileIdentity> identityOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return std::nullopt;
  // Joins the two halves of the file index: high 1 and low 2 give 0x100000002. The cast comes
  // first because shifting a 32-bit value by 32 is undefined.
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

HANDLE handleOf(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

std::optional<FileIdentity> fileIdentity(const std::string& path) {
  // Only the file's facts are read. The backup flag lets the name be a
  // folder too.
  const HANDLE h = ::CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<FileIdentity> id = identityOf(h);
  ::CloseHandle(h);
  return id;
}

bool AppendFile::open(const std::string& path) {
  close();
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end
  // of the file, even when another writer appended meanwhile.
  const HANDLE h = ::CreateFileW(widen(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  handle_ = reinterpret_cast<intptr_t>(h);
  return isOpen();
}

void AppendFile::close() {
  if (isOpen()) ::CloseHandle(handleOf(handle_));
  handle_ = kClosed;
}

bool AppendFile::write(std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    DWORD n = 0;
    // WriteFile counts in a DWORD, so data goes in pieces of at most 1 GiB: 2.5 GiB takes at least
    // three calls. A failure midway leaves the earlier pieces in the file.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 1u << 30));
    if (!::WriteFile(handleOf(handle_), p, chunk, &n, nullptr) || n == 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

std::optional<FileIdentity> AppendFile::identity() const {
  if (!isOpen()) return std::nullopt;
  return identityOf(handleOf(handle_));
}

std::optional<uint64_t> AppendFile::size() const {
  LARGE_INTEGER n{};
  if (!isOpen() || !::GetFileSizeEx(handleOf(handle_), &n)) return std::nullopt;
  return static_cast<uint64_t>(n.QuadPart);
}

}  // namespace snstock::platform
