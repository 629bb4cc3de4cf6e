// Process facts: working directory, the executable's directory, environment,
// and standard output (whether it is a terminal, and writing to it).
// Texts and paths are UTF-8 on every system.
//
// Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace snstock::platform {

std::filesystem::path currentDirectory();
// This process's id, as the system shows it.
int64_t processId();
// The running executable (/proc/self/exe; GetModuleFileNameW on Windows),
// and its directory; empty if unknown.
std::filesystem::path executablePath();
std::filesystem::path executableDirectory();
// The environment variable `name`; nullopt when it is not set.
std::optional<std::string> getEnv(const char* name);
// Whether standard output is a terminal that shows colour escapes (on
// Windows: a console, switched to understand them).
bool stdoutIsTerminal();
// Writes `line` to standard output in one call where the system allows, so
// that concurrent lines do not interleave; bytes as given (no line-end
// translation). Standard output lost: the line goes without a word.
void writeStdout(std::string_view line);

}  // namespace snstock::platform
