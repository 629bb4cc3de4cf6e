// The same on every system: std::filesystem converts char8_t text as UTF-8
// (to UTF-16 on Windows, unchanged on POSIX).
#include "common/path.h"

namespace snstock {

std::filesystem::path toPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string pathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace snstock
