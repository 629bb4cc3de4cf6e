#include "platform/process_setup.h"

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "platform/win/wide.h"

// Kernel32's, declared in werapi.h, which MinGW's headers cannot include
// on their own.
extern "C" HRESULT WINAPI WerSetFlags(DWORD flags);

namespace snstock::platform {

namespace {

constexpr DWORD kWerNoHeap = 1;  // WER_FAULT_REPORTING_FLAG_NOHEAP

// Runs on a thread the system starts for the event. TerminateProcess ends
// every thread at once; ExitProcess, what Windows itself would call, would
// first run the run time's clean-up while the other threads go on.
//
// Under watchStopRequests() the first Ctrl-C, Ctrl-Break or console close
// is handed to its handler; the second ends the process as before. The
// closing of the console ends the process once the handler returns (or
// after the system's own few seconds), so for it the handler thread waits.
std::atomic<std::function<void()>*> stopHandler{nullptr};  // set once
std::atomic<bool> stopAsked{false};

BOOL WINAPI onConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      if (auto* handler = stopHandler.load(); handler != nullptr && !stopAsked.exchange(true)) {
        (*handler)();
        if (event == CTRL_CLOSE_EVENT) ::Sleep(INFINITE);
        return TRUE;
      }
      requestStop();
    default:
      // Log-off and shut-down: what Windows does by default.
      return FALSE;
  }
}

}  // namespace

void prepareProcess() {
  ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
  // Without a console (a service) this fails and changes nothing.
  ::SetConsoleOutputCP(CP_UTF8);
  // The C run time would write "\r\n" for every "\n": standard output and
  // error carry the same bytes as on Linux (a console shows either alike).
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  // A crash report of Windows Error Reporting leaves the heap out, where
  // the passwords are. Dumps an administrator asked for (LocalDumps, a
  // debugger) are the administrator's: the service cannot refuse them.
  ::WerSetFlags(kWerNoHeap);
}

void watchStopRequests(std::function<void()> onStop) {
  // Kept for the life of the process: the system may call the handler at
  // any moment until it ends.
  stopHandler.store(std::make_unique<std::function<void()>>(std::move(onStop)).release());
}

std::vector<std::string> commandLineArguments(int, char**) {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

void requestStop() {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  std::_Exit(static_cast<int>(STATUS_CONTROL_C_EXIT));  // not reached: this thread ends with the process
}

}  // namespace snstock::platform
