// UTF-8 <-> UTF-16 for the Windows wide-character calls: the service keeps
// paths and texts in UTF-8 and converts only at the system's edge. Windows
// only (win/wide.cpp); nothing on POSIX needs it.
//
// Invalid input is converted with U+FFFD in place of what cannot be read.
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace snstock::platform {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace snstock::platform
