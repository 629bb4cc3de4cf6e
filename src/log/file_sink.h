// The log files: appending one entry under the lock of its file path,
// rotation by size before the write, and the background check that rotates
// by age, compresses rotated files with gzip and prunes old ones.
//
// A log file stays open between entries and each entry is handed to the
// operating system with one write() before append() returns: nothing waits
// in a buffer of ours, so a process that is killed loses no line it has
// logged. The open file is given up and opened anew when the name changes (a
// new day), when the file was rotated, and when it was moved or deleted from
// outside, which is noticed by comparing the file at the path with the open
// one at most once a second.
//
// Thread-safety: all functions may be called from any thread. Writes to one
// file path are serialised by a process-wide lock per path, shared by every
// writer of that path and by the rotation; a second age check of the same
// directory is skipped while one is running.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "log/settings.h"
#include "platform/clock.h"

namespace snstock::log {

struct OpenLogFile;  // one path: its lock and, while a writer holds it, the open file

// The file one logger writes to. Appends `line` to `file` (created with mode
// 0666 when missing), rotating the file first when it has grown past
// settings.rotateSize. A file that cannot be opened or written loses the
// line without a word. Not copyable.
class LogFileWriter {
 public:
  LogFileWriter() = default;
  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;

  // `when` is the entry's time; the check for a file moved or deleted from
  // outside runs when its second differs from the last check's.
  void append(const Settings& settings, const std::string& file, std::string_view line,
              platform::WallTime when);

 private:
  std::mutex mu_;
  std::string heldPath_;               // as the caller named it
  std::shared_ptr<OpenLogFile> held_;  // the file of heldPath_
};

// Rotates one file: deletes it when rotateBackupLimit is 0, otherwise renames
// it to name.<20-digit local time stamp>.ext. Takes the path lock.
void rotateFile(const Settings& settings, const std::filesystem::path& file);

// One pass of the background check over settings.path: rotation by age,
// compression and pruning of rotated files.
void checkRotation(const Settings& settings);

// The 20-digit stamp of a rotated file: YYYYMMDDHHMMSS, milliseconds, and
// three sub-millisecond digits.
std::string rotationStamp(const platform::LocalTime& t);

}  // namespace snstock::log
