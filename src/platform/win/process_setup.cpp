#include "platform/process_setup.h"

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

#include "platform/win/wide.h"

namespace snstock::platform {

namespace {

// Runs on a thread the system starts for the event. TerminateProcess ends
// every thread at once; ExitProcess, what Windows itself would call, would
// first run the run time's clean-up while the other threads go on.
BOOL WINAPI onConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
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
