// Process facts: working directory, the executable's directory, environment,
// and whether standard output is a terminal.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace snstock::platform {

std::filesystem::path currentDirectory();
// Directory of the running executable (from /proc/self/exe); empty if unknown.
std::filesystem::path executableDirectory();
std::optional<std::string> getEnv(const char* name);
bool stdoutIsTerminal();

}  // namespace snstock::platform
