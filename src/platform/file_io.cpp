// The system-neutral part of platform/file_io.h: the texts of a FileFault,
// and the durable file steps on the process's FileSystem (file_system.h).
#include "platform/file_io.h"

#include <fmt/format.h>

#include <atomic>
#include <filesystem>

#include "common/path.h"
#include "platform/file_system.h"
#include "platform/process.h"

namespace snstock::platform {

namespace {

// Null stands for the system's file steps. The atomic covers the pointer only; the object behind
// it belongs to whoever installed it.
std::atomic<FileSystem*> installed{nullptr};

}  // namespace

FileSystem& systemFileSystem() {
  static SystemFileSystem system;
  return system;
}

FileSystem& fileSystem() {
  // Loaded once, so that the null test and the dereference see the same value.
  FileSystem* fs = installed.load();
  return fs != nullptr ? *fs : systemFileSystem();
}

void setFileSystemForTesting(FileSystem* fs) { installed.store(fs); }

FileFault createFile(const std::string& path, std::string_view body, const std::function<void()>& created) {
  FileSystem& fs = fileSystem();
  std::unique_ptr<NewFile> file;
  if (FileFault fault = fs.createExclusive(path, file)) return fault;
  if (created) created();
  FileFault fault = file->write(body);
  // Each step runs only if the one before succeeded, so fault keeps the first failure and the step
  // it names.
  if (!fault) fault = file->sync();
  if (!fault) fault = file->close();
  // The file object goes first, which closes the file before its name is removed; Windows can
  // refuse to remove an open file. The result of the removal is dropped so that the caller learns
  // the original fault.
  if (fault) {
    // Nothing of it stays under that name.
    file.reset();
    (void)fs.remove(path);
  }
  return fault;
}

// The process id and the counter keep temporary names apart between processes and between calls:
// the first call in process 812 for "state" writes ".state.812.0.tmp". The file lies beside its
// target because a rename cannot cross file systems. Its content is synced by createFile() before
// the rename, so the final name never leads to a body that is not yet on disk.
Error replaceDurably(const std::string& path, std::string_view body) {
  static std::atomic<uint32_t> counter{0};
  const std::filesystem::path target = toPath(path);
  const std::filesystem::path folder = target.parent_path();
  const std::string temporary =
      pathText(folder / toPath(fmt::format(".{}.{}.{}.tmp", pathText(target.filename()), processId(),
                                           counter.fetch_add(1))));
  if (const FileFault fault = createFile(temporary, body)) return fault.error(temporary);
  if (const FileFault fault = replaceFile(temporary, path)) {
    (void)removeFile(temporary);
    return fault.error(path);
  }
  // A bare file name has an empty parent, so "." is synced instead. An error from this step comes
  // after the rename: the new body is already in place, but may not last a power cut.
  return syncFolder(folder.empty() ? std::string(".") : pathText(folder));
}

FileFault publishFile(const std::string& from, const std::string& to) { return fileSystem().publish(from, to); }
FileFault replaceFile(const std::string& from, const std::string& to) { return fileSystem().replace(from, to); }
FileFault removeFile(const std::string& path) { return fileSystem().remove(path); }
Error makeFolders(const std::string& folder) { return fileSystem().makeFolders(folder); }
Error syncFolder(const std::string& folder) { return fileSystem().syncFolder(folder); }
Error freeSpace(const std::string& folder, uint64_t& bytes) { return fileSystem().freeSpace(folder, bytes); }

std::string errorCodeText(const std::error_code& ec) {
  if (ec.category() == std::system_category()) return systemErrorText(ec.value());
  return ec.message();
}

Error fileError(std::string_view step, std::string_view path, int code) {
  return Error::of(fmt::format("{} {}: {}", step, path, systemErrorText(code)));
}

std::string FileFault::reason() const {
  switch (kind) {
    case Kind::none: break;
    case Kind::system: return systemErrorText(code);
    case Kind::tooLarge: return fmt::format("larger than {} bytes", bytes);
    case Kind::notRegular: return "not a regular file";
    case Kind::shortWrite: return fmt::format("short write ({} of {} bytes)", bytes, of);
  }
  return {};
}

// Only the kinds that come from a failed call carry a step: a short write at step "write" reads
// "write a.log: short write (10 of 40 bytes)", while a size limit reads "a.log: larger than 100
// bytes".
Error FileFault::error(std::string_view path) const {
  if (kind == Kind::none) return Error();
  if (kind == Kind::system || kind == Kind::shortWrite)
    return Error::of(fmt::format("{} {}: {}", step, path, reason()));
  return Error::of(fmt::format("{}: {}", path, reason()));
}

}  // namespace snstock::platform
