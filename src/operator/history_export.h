// snstock --export-history: the consumption history of the working folder
// (consumption/store.h) as CSV on standard output, so that a plant can keep
// or study its own trace, or replay it with --simulate. Reads only.
//
// Thread-safety: call from one thread.
#pragma once

#include <ostream>

namespace snstock {

// Exit status 0, or 1 when the history cannot be read (said on `err`).
int runExportHistory(std::ostream& out, std::ostream& err);

}  // namespace snstock
