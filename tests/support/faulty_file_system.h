// FaultyFileSystem: the system's file steps, with one step made to fail on
// purpose (a full disk, a sync the disk refuses) however the machine's own
// disk is, for as long as the object lives (it installs itself as the
// process's FileSystem and restores the system's when destroyed).
//
// Only for tests that use files from one thread while it is installed.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace snstock::testing {

enum class FileStep { Create, Write, Sync, Close, Publish, Replace, Remove, MakeFolders, SyncFolder, FreeSpace };

// The system's code for a full disk.
#ifdef _WIN32
inline constexpr int kDiskFull = 112;  // ERROR_DISK_FULL
#else
inline constexpr int kDiskFull = ENOSPC;
#endif

class FaultyFileSystem final : public platform::FileSystem {
 public:
  FaultyFileSystem() { platform::setFileSystemForTesting(this); }
  ~FaultyFileSystem() override { platform::setFileSystemForTesting(nullptr); }
  FaultyFileSystem(const FaultyFileSystem&) = delete;
  FaultyFileSystem& operator=(const FaultyFileSystem&) = delete;

  // The `nth` call of `step` from now on (1: the next one) fails with the
  // system's `code`; every call after it goes through again.
  void failAt(FileStep step, int nth = 1, int code = kDiskFull) { faults_[step] = Fault{nth, code}; }
  // freeSpace() says `bytes` are free.
  void freeBytes(uint64_t bytes) { free_ = bytes; }
  // How many times `step` was called.
  int calls(FileStep step) const {
    const auto it = calls_.find(step);
    return it == calls_.end() ? 0 : it->second;
  }

  platform::FileFault createExclusive(const std::string& path, std::unique_ptr<platform::NewFile>& file) override {
    if (auto f = fault(FileStep::Create, "open")) return *f;
    std::unique_ptr<platform::NewFile> real;
    if (platform::FileFault f = system().createExclusive(path, real)) return f;
    file = std::make_unique<File>(*this, std::move(real));
    return {};
  }
  platform::FileFault publish(const std::string& from, const std::string& to) override {
    if (auto f = fault(FileStep::Publish, "link")) return *f;
    return system().publish(from, to);
  }
  platform::FileFault replace(const std::string& from, const std::string& to) override {
    if (auto f = fault(FileStep::Replace, "rename")) return *f;
    return system().replace(from, to);
  }
  platform::FileFault remove(const std::string& path) override {
    if (auto f = fault(FileStep::Remove, "unlink")) return *f;
    return system().remove(path);
  }
  Error makeFolders(const std::string& folder) override {
    if (auto f = fault(FileStep::MakeFolders, "mkdir")) return f->error(folder);
    return system().makeFolders(folder);
  }
  Error syncFolder(const std::string& folder) override {
    if (auto f = fault(FileStep::SyncFolder, "fsync")) return f->error(folder);
    return system().syncFolder(folder);
  }
  Error freeSpace(const std::string& folder, uint64_t& bytes) override {
    if (auto f = fault(FileStep::FreeSpace, "statvfs")) return f->error(folder);
    if (free_) {
      bytes = *free_;
      return {};
    }
    return system().freeSpace(folder, bytes);
  }

 private:
  struct Fault {
    int nth;
    int code;
  };

  class File final : public platform::NewFile {
   public:
    File(FaultyFileSystem& fs, std::unique_ptr<platform::NewFile> real) : fs_(fs), real_(std::move(real)) {}
    platform::FileFault write(std::string_view body) override {
      if (auto f = fs_.fault(FileStep::Write, "write")) return *f;
      return real_->write(body);
    }
    platform::FileFault sync() override {
      if (auto f = fs_.fault(FileStep::Sync, "fsync")) return *f;
      return real_->sync();
    }
    platform::FileFault close() override {
      // Closed either way, as the system does.
      platform::FileFault real = real_->close();
      if (auto f = fs_.fault(FileStep::Close, "close")) return *f;
      return real;
    }

   private:
    FaultyFileSystem& fs_;
    std::unique_ptr<platform::NewFile> real_;
  };

  static platform::FileSystem& system() { return platform::systemFileSystem(); }

  std::optional<platform::FileFault> fault(FileStep step, std::string_view name) {
    ++calls_[step];
    const auto it = faults_.find(step);
    if (it == faults_.end() || --it->second.nth > 0) return std::nullopt;
    const int code = it->second.code;
    faults_.erase(it);
    return platform::FileFault{platform::FileFault::Kind::system, name, code, 0, 0};
  }

  std::map<FileStep, Fault> faults_;
  std::map<FileStep, int> calls_;
  std::optional<uint64_t> free_;
};

}  // namespace snstock::testing
