// The stop policy: what a stop request from outside does, the same for the
// scheduled service (systemd's or the Windows Service Control Manager's
// stop), `--once`, `--recover` and a console's Ctrl-C. The platform only
// says that a stop was asked (platform/process_setup.h, service_host.h);
// what follows is decided here:
//
//   - no run starts any more, the run under way asks for nothing more
//     (RequestGuard::stopAll), and a pause between batches ends at once;
//   - a request in flight is let finish: its answer is archived, journaled
//     and its batch stored as if no stop had come;
//   - the wait is bounded by apply.stopWaitSeconds (60 when absent). Past
//     it, the request in flight is cancelled (soap::cancelRequests), its
//     marker stays in pending/ with the reason, and the run is given
//     kSettle to leave; a run still busy then is ended with the process.
//
// The log says what the stop waits for (APLY_STOP_WAIT) and how it ended
// (APLY_STOP_END), one line each. A second stop request ends the process at
// once; that is the platform's part.
//
// Thread-safety: asked() from any thread, once or more (only the first
// counts); the rest from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>

#include "platform/clock.h"

namespace snstock::stop {

// How long a run that was cut short gets to settle its marker and leave.
inline constexpr std::chrono::seconds kSettle{5};

// How the stop ended.
enum class Ending {
  Drained,   // nothing was under way, or the run finished its batch
  CutShort,  // the run had not finished within the limit
};

// apply.stopWaitSeconds, read now; 60 when absent or unreadable, never
// below 0.
std::chrono::seconds waitLimit();

// The process's own run, for the policy's wait: begin() and end() around
// every run and recovery pass of this process.
class Run {
 public:
  Run();
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
};

// A stop was asked: the first call starts the policy on a thread of its
// own and returns at once. `notes`, when given, also hears in English what
// the stop waits for (a foreground command's standard error); it must
// outlive the process. `endProcess` is called with the exit status when a
// run cut short does not leave within kSettle.
void asked(std::ostream* notes, std::function<void(int status)> endProcess);
bool wasAsked();

// Blocks until a stop was asked and the policy has finished, and says how
// it ended.
Ending waitUntilStopped();
// Whether the policy has finished (true when no stop was asked).
bool settled();

// The pause between batches on the process's clock, ended at once by a
// stop. False when a stop ended it (or had been asked before).
bool pause(platform::Duration length);

}  // namespace snstock::stop
