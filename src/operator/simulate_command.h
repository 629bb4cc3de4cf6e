// snstock --simulate TRACE: replays a consumption trace (a CSV as
// --export-history writes it) against the configured policy (apply.threshold)
// and against forecast mode with the apply.forecast* settings, and prints
// for each: stock-out minutes, numbers not served, average numbers held,
// requests, and numbers held by codes unused for 30 days. Batches are
// apply.level.1 numbers, runs 30 seconds apart, the pause apply.pauseSeconds;
// the lead time is the median answer time of the history in the working
// folder (1 second without one). The first half of the trace is what the
// forecast learns from; the figures count the second half. Reads only.
//
// Thread-safety: uses the process-wide configuration reader; one thread.
#pragma once

#include <ostream>
#include <string>

namespace snstock {

// Exit status 0, or 1 when the trace or the configuration cannot be read.
int runSimulate(std::ostream& out, std::ostream& err, const std::string& tracePath);

}  // namespace snstock
