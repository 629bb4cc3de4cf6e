// FileSystem: the one seam to the file steps the journal, the archive, the
// kept answers and the metrics file rest on (create a file exclusively,
// write, sync, close; link, rename, remove; make and sync folders; free
// space). The functions of file_io.h (createFile, publishFile, ...) go
// through the process's FileSystem, and createFile's sequence (create
// exclusively, write, sync, close, and remove again on any failure) is
// written once above it, in file_io.cpp. Each system implements the steps
// (posix/file_io.cpp, win/file_io.cpp); a test installs a FileSystem of its
// own that wraps the system's and fails the step it chooses, so that every
// fault (a full disk, a failed sync) can be shown without root.
//
// Thread-safety: the system's FileSystem is stateless and safe from any
// thread; setFileSystemForTesting() only while no other thread uses files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/file_io.h"

namespace snstock::platform {

// A file just created for writing; closed (without a word) when destroyed.
class NewFile {
 public:
  virtual ~NewFile() = default;
  // Writes the whole of `body` (Kind::shortWrite when the system takes
  // nothing more).
  virtual FileFault write(std::string_view body) = 0;
  virtual FileFault sync() = 0;
  virtual FileFault close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Creates `path`, which must not exist (exists() when it does).
  virtual FileFault createExclusive(const std::string& path, std::unique_ptr<NewFile>& file) = 0;
  // publishFile(), replaceFile(), removeFile() as file_io.h describes them.
  virtual FileFault publish(const std::string& from, const std::string& to) = 0;
  virtual FileFault replace(const std::string& from, const std::string& to) = 0;
  virtual FileFault remove(const std::string& path) = 0;
  // makeFolders(), syncFolder(), freeSpace() as file_io.h describes them.
  virtual Error makeFolders(const std::string& folder) = 0;
  virtual Error syncFolder(const std::string& folder) = 0;
  virtual Error freeSpace(const std::string& folder, uint64_t& bytes) = 0;
};

// The system's file steps, one implementation per system (posix/file_io.cpp,
// win/file_io.cpp).
class SystemFileSystem final : public FileSystem {
 public:
  FileFault createExclusive(const std::string& path, std::unique_ptr<NewFile>& file) override;
  FileFault publish(const std::string& from, const std::string& to) override;
  FileFault replace(const std::string& from, const std::string& to) override;
  FileFault remove(const std::string& path) override;
  Error makeFolders(const std::string& folder) override;
  Error syncFolder(const std::string& folder) override;
  Error freeSpace(const std::string& folder, uint64_t& bytes) override;
};

// The one SystemFileSystem.
FileSystem& systemFileSystem();
// The file steps in use: the system's unless a test installed others.
FileSystem& fileSystem();
// Installs `fs` (which must outlive its use); nullptr restores the system's.
void setFileSystemForTesting(FileSystem* fs);

}  // namespace snstock::platform
