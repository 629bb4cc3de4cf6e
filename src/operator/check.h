// snstock --check: validates a setup the way a new operator would want it
// validated, without side effects. It requests no serial numbers, writes no
// row and leaves no file behind; it reads the configuration, asks the
// database (login, tables, columns, rights, the active products with their
// rules and companies), sends the serial-number service one request that
// must be refused (to learn whether it is reachable, its TLS certificate
// verified and the credentials accepted), tries the log and archive folders
// and counts the journal's pending and failed answers. One line per finding,
// marked OK, WARN or FAIL, then the verdict.
//
// Thread-safety: runCheck uses the process-wide configuration reader; call
// it from one thread.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config/value.h"

namespace snstock {

struct Finding {
  enum class Mark { Ok, Warn, Fail };
  Mark mark;
  std::string topic;  // what was looked at: "keys", "database", …
  std::string text;
};

// Keys under apply, database and logger (and at the top of the file) that
// the service does not know, each with the nearest known key when one is
// close: likely typos, which would otherwise read as absent.
std::vector<Finding> unknownKeyFindings(const config::Value& tree);

// The `metrics` table's: none without one.
std::vector<Finding> metricsFindings(const config::Value& tree);

// Runs every check and writes the findings and the verdict to `out`;
// returns the exit status: 0 when nothing failed, 1 otherwise. `configDir`
// is the folder override the reader was given, named when it is missing.
int runCheck(std::ostream& out, const std::optional<std::filesystem::path>& configDir = std::nullopt);

}  // namespace snstock
