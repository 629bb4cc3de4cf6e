// How the process meets the world outside: what ends it, and how its console
// shows text. main calls prepareProcess() once, first thing.
//
// A stop request from outside ends the process at once, wherever its threads
// are: nothing is flushed and no static destructor runs (they would pull
// shared state from under the threads still working). The service is built
// for that: a batch is in the database whole or not at all, and the journal
// tells on the next start what an answer in flight became. The commands that
// ask for numbers (the service, --once, --recover) call watchStopRequests()
// instead, so that a stop first lets the batch under way finish.
// - Linux: the umask gains 0027 (folders 0750, files 0640 at most), so
//   nothing the process writes is readable by other users, however it was
//   started. SIGTERM and SIGINT keep their default action, so the exit status
//   is the signal's, as for any process. SIGPIPE is ignored: with the log
//   piped into a reader that went away (`snstock --once | head -1`) a write
//   fails instead of ending the process in the middle of a batch, and the log
//   drops the line as it drops any console line it cannot write. The process
//   is marked not dumpable (PR_SET_DUMPABLE 0): no core dump holds its
//   passwords, and other processes of its user cannot read its memory.
//   FreeTDS's own settings are prepared (platform/freetds_config.h).
// - Windows: Ctrl-C, Ctrl-Break and the closing of the console end the
//   process with STATUS_CONTROL_C_EXIT (0xC000013A), the status Windows gives
//   a console program ended by Ctrl-C. The console shows UTF-8 (the output
//   code page is set to 65001), so the catalogue's Chinese texts read right.
//
// Thread-safety: prepareProcess() before any other thread starts;
// commandLineArguments() and requestStop() from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace snstock::platform {

void prepareProcess();

// The arguments the process was started with, its own name left out, in
// UTF-8. On Linux they are main's argv[1..] as given. On Windows main's argv
// is in the ANSI code page, which has no "条码" in most languages: they are
// read again from the wide command line, split by the system's own rules.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// From now on the first stop request from outside (SIGTERM or SIGINT on
// Linux; Ctrl-C, Ctrl-Break or the closing of the console on Windows) calls
// `onStop` once, on a thread of the platform's own; `onStop` must return
// soon. A second request ends the process at once, as without this call.
// Call it before any other thread starts (on Linux the signals are blocked
// in every thread and taken by one of the platform's own).
void watchStopRequests(std::function<void()> onStop);

// Ends the process as a stop request from outside does (SIGTERM on Linux).
// For whatever else may ask for a stop, such as a service manager's control
// handler.
[[noreturn]] void requestStop();

}  // namespace snstock::platform
