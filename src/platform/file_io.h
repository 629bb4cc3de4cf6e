// File steps: reading a file whole, and the steps that must survive a crash
// or a power cut (folders, writes), all with the service's error texts
// ("<step> <path>: <system's reason>").
//
// Stateless; safe from any thread.
#pragma once

#include <cerrno>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "common/error.h"

namespace snstock::platform {

// The system's text for errno value `e`.
std::string errnoText(int e);
// "<step> <path>: <errnoText(e)>".
Error fileError(std::string_view step, std::string_view path, int e);

// Why readWholeFile() failed; false when it did not.
struct ReadFault {
  enum class Kind { none, system, tooLarge, notRegular };
  Kind kind = Kind::none;
  std::string_view step;  // the call that failed ("open", "read"); Kind::system
  int errnum = 0;         // its errno; Kind::system
  size_t maxBytes = 0;    // the limit passed; Kind::tooLarge

  explicit operator bool() const { return kind != Kind::none; }
  // The file is not there.
  bool missing() const { return kind == Kind::system && step == "open" && errnum == ENOENT; }
  // The reason alone: the system's ("Permission denied"), "larger than <n>
  // bytes" or "not a regular file", for callers that name the file in their
  // own words.
  std::string reason() const;
  // "<step> <path>: <system's reason>" (fileError), or "<path>: <reason>".
  // Transient: callers give the kind their case calls for.
  Error error(std::string_view path) const;
};

struct ReadLimits {
  size_t maxBytes = std::numeric_limits<size_t>::max();  // more fails (Kind::tooLarge)
  // Only a plain file is read: a folder fails with EISDIR, a FIFO, device
  // or socket with Kind::notRegular, and a FIFO without a writer is never
  // waited for.
  bool regularOnly = false;
};

// Replaces `out` with the whole of the file at `path`.
ReadFault readWholeFile(const std::string& path, std::string& out, ReadLimits limits = {});

// Creates `folder` with the parents it lacks (mode 0777 less the umask) and
// syncs the parent of every folder it created, so that a file synced into
// it cannot vanish with its folder after a power cut. Fails ("mkdir <path>:
// <reason>") when a part of the path cannot be made or is not a folder.
Error makeFolders(const std::string& folder);

// Makes a folder's entries (a new, renamed or removed name) last a power cut.
Error syncFolder(const std::string& folder);

// Writes the whole of `body` to `fd`, however many writes that takes, and
// syncs it; `path` names the file in the error.
Error writeAllAndSync(int fd, std::string_view body, const std::string& path);

}  // namespace snstock::platform
