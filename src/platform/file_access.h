// Who this process runs as, and what a file needs for it: the words an
// operator reads beside "Permission denied".
//
// Stateless; safe from any thread.
#pragma once

#include <string>

#include "platform/file_io.h"

namespace snstock::platform {

// The account the process runs as: its user name ("snstock"), or "uid N"
// where the system has no name for it.
std::string processUser();

// Whether the process runs as the system's administrator (root on Linux).
bool runsAsAdministrator();

// For a read of `path` that failed because access was denied: what the file
// needs, e.g. "the user snstock must be able to read it (it is root:root,
// mode 600; e.g. owner root:snstock, mode 640)". Empty for any other fault.
std::string readAccessHint(const std::string& path, const FileFault& fault);

// Whether the system has a user of this name (never on Windows, where the
// service runs under its own virtual account).
bool userExists(const std::string& name);

}  // namespace snstock::platform
