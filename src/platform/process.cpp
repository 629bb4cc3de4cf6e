// The system-neutral part of platform/process.h.
#include "platform/process.h"

#include <system_error>

namespace snstock::platform {

// A working directory that cannot be read, such as a deleted one, gives an empty path instead of
// an exception.
std::filesystem::path currentDirectory() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path() : p;
}

std::filesystem::path executableDirectory() { return executablePath().parent_path(); }

}  // namespace snstock::platform
