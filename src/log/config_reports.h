// The configuration reader's own report lines: written by a logger of their
// own with the built-in defaults (the `logger` section does not apply), on
// standard output only, with time stamp and level tag but no source location,
// and, after the message, the call stack laid out like that of error entries.
//
// Thread-safety: the reporter may be called from any thread.
#pragma once

#include <memory>

#include "config/reader.h"
#include "log/logger.h"

namespace snstock::log {

// The reporter main hands to config::setProcessReporter().
std::shared_ptr<config::Reporter> configReporter();
// The same with other sinks (tests).
std::shared_ptr<config::Reporter> configReporter(Sinks sinks);

}  // namespace snstock::log
