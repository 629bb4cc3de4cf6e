// The log files: appending one entry under the lock of its file path,
// rotation by size before the write, and the background check that rotates
// by age, compresses rotated files with gzip and prunes old ones.
//
// Thread-safety: all functions may be called from any thread. Writes to one
// file path are serialised by a process-wide lock per path; a second age
// check of the same directory is skipped while one is running.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "log/settings.h"
#include "platform/clock.h"

namespace snstock::log {

// Appends `line` to `file` (created with mode 0666 when missing), rotating
// the file first when it has grown past settings.rotateSize. A file that
// cannot be opened or written loses the line without a word.
void appendToFile(const Settings& settings, const std::filesystem::path& file,
                  std::string_view line);

// Rotates one file: deletes it when rotateBackupLimit is 0, otherwise renames
// it to name.<20-digit local time stamp>.ext. The caller holds the path lock.
void rotateFile(const Settings& settings, const std::filesystem::path& file);

// One pass of the background check over settings.path: rotation by age,
// compression and pruning of rotated files.
void checkRotation(const Settings& settings);

// The 20-digit stamp of a rotated file: YYYYMMDDHHMMSS, milliseconds, and
// three sub-millisecond digits.
std::string rotationStamp(const platform::LocalTime& t);

}  // namespace snstock::log
