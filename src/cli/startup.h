// The one line the service writes on standard error when it starts in
// service mode: its version, the configuration file it found (or the
// folders it searched) and the local time of its first run, so an operator
// sees at once which file will be used and when something will happen.
//
// Plain function; safe from any thread.
#pragma once

#include <string>

#include "config/reader.h"
#include "platform/clock.h"

namespace snstock::cli {

// The schedule fires at seconds 0 and 30, the first time at the first such
// second after the one `now` falls in.
std::string startupLine(const config::Reader& reader, platform::WallTime now, const platform::Clock& clock);

}  // namespace snstock::cli
