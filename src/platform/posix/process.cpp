/*
 * Answers questions about the process through POSIX calls and /proc, giving empty values instead
 * of throwing when the system has no answer.
 */
#include "platform/process.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace snstock::platform {

int64_t processId() { return ::getpid(); }

std::filesystem::path executablePath() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // Copied, because a later change to the environment may invalidate getenv's pointer.
  return std::string(v);
}

bool stdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

void writeStdout(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // After a partial write the loop goes on with the rest.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace snstock::platform
