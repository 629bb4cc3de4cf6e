// Settings for the FreeTDS ODBC driver that its connection string cannot
// carry. FreeTDS takes the CA to verify the server's certificate against
// ("ca file") only from a freetds.conf section, which a connection string
// names with SERVERNAME. The service keeps such sections in a configuration
// of its own that no other user can change (the CA decides whom the
// password goes to).
// - Linux: an in-memory file of the process (memfd) that FREETDSCONF names;
//   it starts as a copy of the freetds.conf FreeTDS would have read
//   (FREETDSCONF, FREETDS, else /etc/freetds/freetds.conf), so the
//   operator's other sections and [global] settings still count.
// - Windows: FreeTDS is reached only under wine, where the host's library
//   reads the host's environment, which the process cannot set: no section
//   can be added (an error that names the way out).
//
// Thread-safety: prepareFreeTdsConfig() before other threads start (it sets
// an environment variable); addFreeTdsSection() from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace snstock::platform {

// Sets the configuration up; later calls do nothing. addFreeTdsSection calls
// it too, for a process that did not.
void prepareFreeTdsConfig();

// Adds the section `name` with `body` (its "key = value" lines) unless it
// is there already.
Error addFreeTdsSection(std::string_view name, std::string_view body);

}  // namespace snstock::platform
