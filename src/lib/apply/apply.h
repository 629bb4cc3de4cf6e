// Apply: the replenishment run, the one job of the service. A single pass
// over every product with estate 3 that tops up the stock of free serial
// numbers behind each of its packaging rules.
//
// Set-up failures of the database handle (db::SetupError) and of the log
// (log::SetupError) end the run as exceptions; every other failure is logged
// and the run goes on as far as it can.
#pragma once

namespace snstock {

void Apply();

}  // namespace snstock
