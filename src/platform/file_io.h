// File steps: reading a file whole, and the steps that must survive a crash
// or a power cut (a new file written whole, a file published under its final
// name, folders), all with the service's error texts ("<step> <path>:
// <system's reason>"). Paths are UTF-8 on every system; on Windows they reach
// the system through its wide-character calls, and files are written in
// binary, byte for byte what is given.
//
// The system's error codes are errno values on POSIX and GetLastError()
// values on Windows; callers never look at them, only at a FileFault's
// questions (missing(), exists()) and texts.
//
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.h"

namespace snstock::platform {

// The system's text for its error code `code` (on Windows without the
// closing ".").
std::string systemErrorText(int code);
// The text of `ec` by its category: a system_category code as
// systemErrorText() says it, any other (the errno values MinGW's
// std::filesystem reports in the generic category) by its own category.
std::string errorCodeText(const std::error_code& ec);
// "<step> <path>: <systemErrorText(code)>".
Error fileError(std::string_view step, std::string_view path, int code);

// Why a file step failed; false when it did not.
struct FileFault {
  enum class Kind { none, system, tooLarge, notRegular, shortWrite };
  Kind kind = Kind::none;
  std::string_view step;  // the call that failed ("open", "read", "write", ...)
  int code = 0;           // the system's error code; Kind::system
  size_t bytes = 0;       // the limit passed (Kind::tooLarge); bytes written (Kind::shortWrite)
  size_t of = 0;          // bytes to write; Kind::shortWrite

  explicit operator bool() const { return kind != Kind::none; }
  // The file (or a folder on its path) is not there.
  bool missing() const;
  // The name is taken: createFile() or publishFile() did not replace it.
  bool exists() const;
  // The reason alone: the system's ("Permission denied"), "larger than <n>
  // bytes", "not a regular file" or "short write (<n> of <m> bytes)", for
  // callers that name the file in their own words.
  std::string reason() const;
  // "<step> <path>: <reason>", or "<path>: <reason>" for the kinds without a
  // step. Transient: callers give the kind their case calls for.
  Error error(std::string_view path) const;
};
using ReadFault = FileFault;

struct ReadLimits {
  size_t maxBytes = std::numeric_limits<size_t>::max();  // more fails (Kind::tooLarge)
  // Only a plain file is read: a folder fails (with EISDIR on POSIX, as
  // Kind::notRegular on Windows), a FIFO, device or socket with
  // Kind::notRegular, and a FIFO without a writer is never waited for.
  bool regularOnly = false;
};

// Replaces `out` with the whole of the file at `path`.
FileFault readWholeFile(const std::string& path, std::string& out, ReadLimits limits = {});

// Creates the file `path`, which must not exist (exists() when it does),
// writes the whole of `body` to it and syncs it. `created`, when given, is
// called once the name is taken and before the body is written. When a step
// after the creation fails, the file is removed again: nothing of it stays
// under that name. Its folder is not synced (syncFolder, publishFile).
FileFault createFile(const std::string& path, std::string_view body,
                     const std::function<void()>& created = {});

// Gives the written file `from` the name `to` without ever replacing a file
// of that name (exists() when there is one, and `from` stays). Done, `from`
// is gone; the new name lasts a power cut once syncFolder() of its folder
// has returned. Both lie in one folder.
FileFault publishFile(const std::string& from, const std::string& to);

// Renames `from` to `to`, replacing a file of that name in one step: a
// reader finds the old file or the new one, never neither. Not synced.
FileFault replaceFile(const std::string& from, const std::string& to);

// Puts `body` in the place of the file `path` so that it lasts a power
// cut: written whole and synced to ".<name>.<process id>.<n>.tmp" beside it,
// renamed over it (replaceFile) and its folder synced. A reader finds the
// old file or the new one, never half of one; the temporary file goes
// whatever the outcome. Errors name the step and the file.
Error replaceDurably(const std::string& path, std::string_view body);

// Removes the file `path`; missing() when it was not there.
FileFault removeFile(const std::string& path);

// Creates `folder` with the parents it lacks (POSIX: mode 0777 less the
// umask) and syncs the parent of every folder it created, so that a file
// synced into it cannot vanish with its folder after a power cut. Fails
// ("mkdir <path>: <reason>") when a part of the path cannot be made or is
// not a folder.
Error makeFolders(const std::string& folder);

// Makes a folder's entries (a new, renamed or removed name) last a power cut.
Error syncFolder(const std::string& folder);

// Bytes free to this process on the file system that holds `folder`.
// Fails with "statvfs <folder>: <reason>" (Windows: "GetDiskFreeSpaceEx").
Error freeSpace(const std::string& folder, uint64_t& bytes);

// The permission bits (0..07777) of the file at `path` when users other than
// its owner and group may read it; nullopt when they may not or it cannot be
// looked at. Always nullopt on Windows, where access is governed by access
// control lists that these bits do not show.
std::optional<unsigned> modeIfOthersMayRead(const std::string& path);

}  // namespace snstock::platform
