// Running as a Windows service: when the Service Control Manager (SCM)
// started the process, runService() talks to it for the whole life of the
// service; started from a console, the process runs as it always does.
//
//   - start: start-pending while it moves into the state folder
//     (state_folder.h) and `start` arms the schedule, then running; a
//     service that cannot start reports stopped with its exit status as the
//     service-specific code, and the reason goes to the Application event
//     log;
//   - stop and shutdown (pre-shutdown, so that the SCM waits for it):
//     stop-pending with a wait hint, renewed every second; `stopping` hands
//     the stop to the service's stop policy (replenish/stop.h), and the
//     host waits while `runUnderWay` says the policy is still waiting for
//     the run under way, at most `stopLimit`; then stopped, with
//     `stopStatus` as the service's exit status. A run cut short there
//     leaves its transaction to the server, which rolls it back, and its
//     answer (if one came) to the journal.
//   - the event log (source "snstock"): the start line and the stop, the
//     reasons a run cannot be set up (warnings) and a failed start (error),
//     each flushed text one event.
//
// The SCM starts it as `snstock.exe --service`. Started so from a console,
// or on Linux (where systemd runs the console process), runService() says
// so and does nothing else.
//
// Thread-safety: runService() once, from main's thread, before any other
// thread starts; it blocks until the service stopped.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace snstock::platform {

// The service's name: in the Service Control Manager, and as the event
// source of the Application log.
inline constexpr wchar_t kServiceName[] = L"snstock";

// How long a stop waits for the run under way by default (the default of
// apply.stopWaitSeconds); the installed service's pre-shutdown time-out
// leaves a margin over it.
inline constexpr std::chrono::seconds kServiceStopLimit{60};

// Why the service could not start, and the process's exit status for it.
struct StartFailure {
  int status;
  std::string reason;
};

struct ServiceCalls {
  // Arms the service's work, writing its start line to `info` and, for the
  // rest of the process's life, what keeps a run from being set up to
  // `problems`; nullopt once the schedule stands.
  std::function<std::optional<StartFailure>(std::ostream& info, std::ostream& problems)> start;
  // A stop was asked: no run starts from now on and none asks for numbers.
  std::function<void()> stopping;
  // The stop is still waiting for the run under way.
  std::function<bool()> runUnderWay;
  // The longest the host waits for `runUnderWay` after `stopping`.
  std::function<std::chrono::seconds()> stopLimit;
  // The service's exit status once the stop has ended.
  std::function<int()> stopStatus;
};

// How the service ended: the process's exit status and, when it could not
// run as a service at all (started from a console, or on Linux), why.
struct ServiceRun {
  int status;
  std::string problem;
};
ServiceRun runService(const ServiceCalls& calls);

}  // namespace snstock::platform
