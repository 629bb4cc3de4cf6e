// Apply: the replenishment run, the one job of the service. A single pass
// over every product with estate 3 that tops up the stock of free serial
// numbers behind each of its packaging rules.
//
// Set-up failures of the database handle (db::SetupError, with the real
// reason when the configuration cannot be had) and of the log
// (log::SetupError) end the run as exceptions; every other failure is logged
// and the run goes on as far as it can. However a run ends, its figures are
// left as lastRunSummary() (run_summary.h).
#pragma once

namespace snstock {

void Apply();

}  // namespace snstock
