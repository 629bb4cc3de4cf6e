// File steps that must survive a crash or a power cut, with the service's
// error texts ("<step> <path>: <system's reason>").
//
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace snstock::platform {

// The system's text for errno value `e`.
std::string errnoText(int e);
// "<step> <path>: <errnoText(e)>".
Error fileError(std::string_view step, std::string_view path, int e);

// Makes a folder's entries (a new, renamed or removed name) last a power cut.
Error syncFolder(const std::string& folder);

// Writes the whole of `body` to `fd`, however many writes that takes, and
// syncs it; `path` names the file in the error.
Error writeAllAndSync(int fd, std::string_view body, const std::string& path);

}  // namespace snstock::platform
