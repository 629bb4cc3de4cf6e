// Fd: owns one file descriptor and closes it when it goes out of scope,
// unless it was closed explicitly (whose result a writer must check).
// Not copyable; not thread-safe.
#pragma once

#include <unistd.h>

namespace snstock::platform {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports close()'s result (a late write error shows here).
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace snstock::platform
