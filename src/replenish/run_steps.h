// The time limits of a run's steps, worked out from the settings that bound
// them, and the run's watch (replenish/run_watch.h) told of each step as it
// starts, so that a run stuck past the limit of its step is no longer
// reported alive to the service manager.
//
// A step's limit is what its bounded calls may take at the most, plus
// kMargin for the work between them (reading the configuration, writing the
// log, the archive and the journal):
//   a request       SoapConnectTimeout + SoapTimeout of the environment
//   a statement     Database::statementLimit(): a pooled connection, a
//                   login and the statement, each at its own limit
//   storing a batch one statement each for begin, the store lock, the look
//                   for the answer, the block number, the sn_record row,
//                   every kRowsPerStatement numbers, and commit
//   a pause         its length
//
// Thread-safety: the functions read the configuration at each call; enter()
// may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "db/database.h"

namespace snstock::steps {

inline constexpr std::chrono::seconds kMargin{10};

std::chrono::seconds request();
std::chrono::seconds statements(const db::Database& database, int64_t count);
std::chrono::seconds store(const db::Database& database, int64_t serialNumbers);

// The run moves on to a step that ends within `limit` (kMargin is added).
void enter(std::chrono::milliseconds limit);

}  // namespace snstock::steps
