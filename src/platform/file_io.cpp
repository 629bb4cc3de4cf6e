// The system-neutral part of platform/file_io.h: the texts of a FileFault.
#include "platform/file_io.h"

#include <fmt/format.h>

namespace snstock::platform {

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

Error FileFault::error(std::string_view path) const {
  if (kind == Kind::none) return Error();
  if (kind == Kind::system || kind == Kind::shortWrite)
    return Error::of(fmt::format("{} {}: {}", step, path, reason()));
  return Error::of(fmt::format("{}: {}", path, reason()));
}

}  // namespace snstock::platform
