// Paths as text: the service holds paths as UTF-8 text (configuration
// values, command-line arguments, environment, log lines and error texts)
// and makes a std::filesystem::path of one, or text of a path, only through
// these two.
//
// On Windows a path is UTF-16, and std::filesystem converts a char string
// into one through the C locale's code page, byte by byte, and may give
// path::string() in a code page as well: a folder named "条码-ü" would
// become another name. These two convert UTF-8 <-> UTF-16 on Windows; on
// POSIX they copy the bytes as they are. Likewise a file is opened by its
// std::filesystem::path (std::ifstream/std::ofstream take it as UTF-16 on
// Windows), never by a char string (the ANSI code page there).
//
// Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace snstock {

// The path named by the UTF-8 text `utf8`.
std::filesystem::path toPath(std::string_view utf8);
// The path `path` as UTF-8 text.
std::string pathText(const std::filesystem::path& path);

}  // namespace snstock
