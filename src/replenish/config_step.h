// What a run makes of its configuration file beyond the values it reads, so
// that a broken edit never stops the lines without a word:
//   - a file that no longer reads while the service runs (the configuration
//     last read stays in force, config::Options::keepLastGood): one error
//     entry per change of the trouble, and the run's problem while it lasts;
//   - keys of [apply] the service does not know: one warning per change of
//     [apply];
//   - a key a run needs and does not find, or whose value it cannot use: an
//     error entry naming the key and its likely fix, and the run's problem.
//
// Thread-safety: called from the run's thread; what is remembered between
// runs is guarded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "replenish/run_summary.h"

namespace snstock {

// At the start of a run, before anything else reads the configuration.
void lookAtConfiguration(RunTally& tally);

// apply.threshold is absent while a rule brings no threshold of its own.
void thresholdMissing(RunTally& tally);

// The batch size of a short code (apply.level.<level>) is absent or not
// positive, so nothing can be requested for it.
void batchSizeUnusable(RunTally& tally, const std::string& resCode, int32_t level);

}  // namespace snstock
