/*
 * Fetches the database handle; on SetupError, a configuration load error takes precedence over the
 * original.
 */
#include "lib/apply/run_setup.h"

#include "config/reader.h"

namespace snstock {

db::Database& runDatabase() {
  try {
    return db::database();
  } catch (const db::SetupError&) {
    if (Error why = config::reader().loadError()) throw db::SetupError(why.text());
    throw;
  }
}

}  // namespace snstock
