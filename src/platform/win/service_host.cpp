#include "platform/service_host.h"

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <windows.h>

#include <sstream>
#include <string>
#include <system_error>

#include "platform/state_folder.h"
#include "platform/win/wide.h"

namespace snstock::platform {

namespace {

// The event IDs of the message table built into the exe (events.mc): each
// message is the event's own text.
enum EventId : DWORD { kStarted = 1, kStopped = 2, kRunNotSetUp = 3, kNotStarted = 4 };

void reportEvent(WORD type, EventId id, std::string_view text) {
  static const HANDLE source = ::RegisterEventSourceW(nullptr, kServiceName);
  if (source == nullptr) return;  // nowhere to say it
  const std::wstring wide = widen(text);
  LPCWSTR strings[] = {wide.c_str()};
  ::ReportEventW(source, type, 0, id, nullptr, 1, 0, strings, nullptr);
}

// A stream whose every flush becomes one event; a trailing line break is
// dropped.
class EventStream : public std::ostream {
 public:
  EventStream(WORD type, EventId id) : std::ostream(&buffer_), buffer_(type, id) {}

 private:
  class Buffer : public std::stringbuf {
   public:
    Buffer(WORD type, EventId id) : type_(type), id_(id) {}

   protected:
    int sync() override {
      std::string text = str();
      str({});
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      if (!text.empty()) reportEvent(type_, id_, text);
      return 0;
    }

   private:
    const WORD type_;
    const EventId id_;
  };
  Buffer buffer_;
};

struct Service {
  const ServiceCalls* calls = nullptr;
  SERVICE_STATUS_HANDLE handle = nullptr;
  HANDLE stop = nullptr;  // set by the control handler
  DWORD checkPoint = 0;
  int exitStatus = 1;
};

Service service;

void report(DWORD state, DWORD waitHintMs = 0, int exitStatus = 0) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN : 0;
  if (exitStatus != 0) {
    s.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    s.dwServiceSpecificExitCode = static_cast<DWORD>(exitStatus);
  }
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  s.dwCheckPoint = pending ? ++service.checkPoint : 0;
  s.dwWaitHint = waitHintMs;
  ::SetServiceStatus(service.handle, &s);
}

DWORD WINAPI onControl(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PRESHUTDOWN:
      ::SetEvent(service.stop);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Stops: the stop policy is told, then the run under way gets up to
// stopLimit to finish its batch. A wait hint of three seconds, renewed
// twice a second, tells the SCM the stop is moving.
void stopService() {
  constexpr DWORD kHintMs = 3000;
  report(SERVICE_STOP_PENDING, kHintMs);
  service.calls->stopping();
  const std::chrono::seconds limit = service.calls->stopLimit();
  const ULONGLONG limitMs = static_cast<ULONGLONG>(std::chrono::milliseconds(limit).count());
  const ULONGLONG start = ::GetTickCount64();
  bool cutShort = false;
  while (service.calls->runUnderWay()) {
    if (::GetTickCount64() - start >= limitMs) {
      cutShort = true;
      break;
    }
    ::Sleep(500);
    report(SERVICE_STOP_PENDING, kHintMs);
  }
  service.exitStatus = cutShort ? 1 : service.calls->stopStatus();
  if (cutShort || service.exitStatus != 0) {
    reportEvent(EVENTLOG_WARNING_TYPE, kStopped,
                "snstock stopped: the run under way had not finished its batch after " +
                    std::to_string(limit.count()) +
                    " s and was ended; the database rolls its transaction back, and an answer already received is "
                    "stored from the journal at the next start");
  } else {
    reportEvent(EVENTLOG_INFORMATION_TYPE, kStopped, "snstock stopped");
  }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  service.handle = ::RegisterServiceCtrlHandlerExW(kServiceName, onControl, nullptr);
  if (service.handle == nullptr) return;  // the SCM did not take the handler: nothing to tell it
  report(SERVICE_START_PENDING, 30000);
  std::optional<StartFailure> failed;
  if (std::string problem = enterStateFolder(true); !problem.empty()) {
    failed = StartFailure{1, std::move(problem)};
  } else {
    // They stay for the life of the process: the problems stream takes the
    // reasons runs cannot be set up for as long as the service runs.
    static EventStream info(EVENTLOG_INFORMATION_TYPE, kStarted);
    static EventStream problems(EVENTLOG_WARNING_TYPE, kRunNotSetUp);
    failed = service.calls->start(info, problems);
  }
  if (failed) {
    reportEvent(EVENTLOG_ERROR_TYPE, kNotStarted, "snstock could not start: " + failed->reason);
    service.exitStatus = failed->status;
    report(SERVICE_STOPPED, 0, failed->status);
    return;
  }
  report(SERVICE_RUNNING);
  ::WaitForSingleObject(service.stop, INFINITE);
  stopService();
  report(SERVICE_STOPPED, 0, service.exitStatus);
}

}  // namespace

ServiceRun runService(const ServiceCalls& calls) {
  service.calls = &calls;
  service.stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kServiceName), serviceMain}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
      return {2, "--service is how the Service Control Manager starts snstock; from a console, run snstock.exe "
                 "without it (or start the service: sc start snstock)"};
    return {1, "cannot run as a service: " + std::system_category().message(static_cast<int>(code))};
  }
  return {service.exitStatus, {}};
}

}  // namespace snstock::platform
