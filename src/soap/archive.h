// The request archive: every answer that was read is kept, byte for byte, in
// doc/request/YYYYMM/YYYYMMDDHHMMSS.xml under the working directory, named
// from one reading of the local clock. A file is never overwritten: when the
// name of that second is taken (a second answer within the same second, whose
// predecessor may already be stored with its batch), the answer goes beside
// it as YYYYMMDDHHMMSS-1.xml, -2, ...
//
// The file is complete and synced, with its folder (and the parent of every
// folder created for it), before writeArchive returns: the path is stored
// with the batch, and must still lead to the whole answer after a power cut.
// When anything fails on the way, the partial file is removed and the error
// returned; nothing of that answer stays in the archive.
//
// Thread-safety: files are created exclusively, so concurrent writers never
// share a file; the service writes one at a time anyway.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/clock.h"

namespace snstock::soap {

struct ArchiveResult {
  std::string path;  // relative path as stored with the batch; empty on failure
  Error error;       // the file system's error text
};

// `announce`, when given, hears the path first before anything reaches the
// disk (the first name that is free as far as can be seen), and again with
// the name taken if another writer took that one meanwhile.
ArchiveResult writeArchive(std::string_view body, const platform::LocalTime& when,
                           const std::function<void(const std::string&)>& announce = {});

// Whether an answer of about `answerBytes` read at `when` can be kept: the
// month's folder exists (it is made if missing) and takes a new file, and
// its file system has `answerBytes` free beyond `reserveBytes`. The error
// (kind LocalWrite) says which of these fails.
Error archiveReady(const platform::LocalTime& when, uint64_t answerBytes, uint64_t reserveBytes);

}  // namespace snstock::soap
