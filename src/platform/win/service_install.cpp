// platform/service_install.h on Windows: the Service Control Manager's API
// (CreateServiceW or ChangeServiceConfigW, ChangeServiceConfig2W), the
// Application log's event-source key in the registry, and the state
// folder's ACL (win/service_account.h).
#include "platform/service_install.h"

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/service_host.h"
#include "platform/win/service_account.h"
#include "platform/state_folder.h"
#include "platform/win/wide.h"

namespace snstock::platform {

namespace {

constexpr wchar_t kDisplayName[] = L"snstock serial number stock";
constexpr wchar_t kDescription[] =
    L"Keeps the stock of free product serial numbers in SQL Server topped up from the serial-number service.";

// What services.msc shows: what the service does, and where an operator
// finds its configuration and its log.
std::wstring description(const std::filesystem::path& folder) {
  const std::wstring f = folder.wstring();
  return std::wstring(kDescription) + L" Configuration: " + f + L"\\config.toml. Log: the [logger] path there (" + f +
         L"\\log with the example) and the Application event log.";
}

constexpr wchar_t kAccount[] = L"NT SERVICE\\snstock";
constexpr wchar_t kEventSourceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\snstock";
// At shutdown the service gives a run in progress up to kServiceStopLimit
// (apply.stopWaitSeconds' default) to finish its batch, then a cut-short run
// 5 s to leave and itself 5 s more; the system waits 15 s beyond the limit.
constexpr DWORD kPreshutdownTimeoutMs =
    static_cast<DWORD>(std::chrono::milliseconds(kServiceStopLimit).count()) + 15000;
// How long --uninstall-service waits for a running service to stop: the
// same batch, and some time to spare.
constexpr DWORD kStopWaitMs = kPreshutdownTimeoutMs + 25000;

class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ~ScHandle() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset(SC_HANDLE h) {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
    h_ = h;
  }

 private:
  SC_HANDLE h_;
};

// "snstock: <what>: <the system's reason>", and the way out when the reason
// is missing rights. Returns the exit status 1.
// `code` is GetLastError() as read into a local right after the failing call:
// building `what` (or any other call) may change it.
int failed(std::ostream& err, const std::string& what, DWORD code) {
  err << "snstock: " << what << ": " << systemErrorText(static_cast<int>(code));
  if (code == ERROR_ACCESS_DENIED) err << "; run it from an administrator's console";
  err << "\n";
  return 1;
}

// The settings beyond CreateServiceW's: description, delayed start, restarts
// on failure (also after a stop with an error status, not only a crash),
// time at shutdown, and a SID of its own (the state folder's ACL names it).
// A level the system does not know (wine knows only some) is said and
// skipped: the service runs without it. Returns 0 or, said on `err`, 1.
int configureDetails(SC_HANDLE service, std::ostream& out, std::ostream& err) {
  std::wstring text = description(stateFolder());
  SERVICE_DESCRIPTIONW about{text.data()};
  SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
  SC_ACTION actions[] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 30000}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 24 * 60 * 60;  // seconds
  failure.cActions = static_cast<DWORD>(std::size(actions));
  failure.lpsaActions = actions;
  SERVICE_FAILURE_ACTIONS_FLAG onError{TRUE};
  SERVICE_PRESHUTDOWN_INFO preshutdown{kPreshutdownTimeoutMs};
  SERVICE_SID_INFO sid{SERVICE_SID_TYPE_UNRESTRICTED};
  const struct {
    DWORD level;
    void* info;
    const char* what;
  } details[] = {
      {SERVICE_CONFIG_DESCRIPTION, &about, "description"},
      {SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed, "delayed start"},
      {SERVICE_CONFIG_FAILURE_ACTIONS, &failure, "restarts on failure"},
      {SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onError, "restarts after an error status"},
      {SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown, "time at shutdown"},
      {SERVICE_CONFIG_SERVICE_SID_INFO, &sid, "SID of its own"},
  };
  for (const auto& d : details) {
    if (::ChangeServiceConfig2W(service, d.level, d.info)) continue;
    const DWORD e = ::GetLastError();
    if (e != ERROR_INVALID_LEVEL) return failed(err, std::string("cannot set the service's ") + d.what, e);
    out << "snstock: this system cannot set the service's " << d.what << "; it runs without\n";
  }
  return 0;
}

// The service itself: created, or when it exists already (a second run, an
// upgrade from another folder) pointed at this exe with today's settings.
int registerService(SC_HANDLE manager, const std::wstring& exe, std::ostream& out, std::ostream& err) {
  // --service: the exe knows the Service Control Manager started it.
  const std::wstring command = L"\"" + exe + L"\" --service";
  ScHandle service(::OpenServiceW(manager, kServiceName, SERVICE_ALL_ACCESS));
  if (service) {
    if (!::ChangeServiceConfigW(service.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                command.c_str(), nullptr, nullptr, nullptr, kAccount, nullptr, kDisplayName)) {
      const DWORD e = ::GetLastError();
      return failed(err, "cannot update the service snstock", e);
    }
    out << "snstock: the service snstock is updated to run " << narrow(command) << "\n";
  } else {
    const DWORD opened = ::GetLastError();
    if (opened != ERROR_SERVICE_DOES_NOT_EXIST) return failed(err, "cannot open the service snstock", opened);
    // A virtual account has no password.
    service.reset(::CreateServiceW(manager, kServiceName, kDisplayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                   SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                   kAccount, nullptr));
    if (!service) {
      const DWORD e = ::GetLastError();
      return failed(err, "cannot create the service snstock", e);
    }
    out << "snstock: the service snstock is installed, running " << narrow(command) << " as "
        << narrow(kAccount) << "\n";
  }
  return configureDetails(service.get(), out, err);
}

int registerEventSource(const std::wstring& exe, std::ostream& err) {
  HKEY key = nullptr;
  LSTATUS e = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_SET_VALUE, nullptr, &key, nullptr);
  if (e != ERROR_SUCCESS) return failed(err, "cannot register the event source snstock", static_cast<DWORD>(e));
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  e = ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(exe.c_str()),
                       static_cast<DWORD>((exe.size() + 1) * sizeof(wchar_t)));
  if (e == ERROR_SUCCESS)
    e = ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  ::RegCloseKey(key);
  if (e != ERROR_SUCCESS) return failed(err, "cannot register the event source snstock", static_cast<DWORD>(e));
  return 0;
}

int prepareStateFolder(const std::filesystem::path& folder, std::ostream& out, std::ostream& err) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    err << "snstock: cannot create " << narrow(folder.wstring()) << ": " << errorCodeText(ec) << "\n";
    return 1;
  }
  std::string error;
  const std::string sid = serviceSid(kServiceName, error);
  if (sid.empty() || !(error = restrictFolder(folder, sid)).empty()) {
    err << "snstock: " << error << "\n";
    return 1;
  }
  out << "snstock: " << narrow(folder.wstring()) << " is the service's folder, open to Administrators and "
      << narrow(kAccount) << " (" << sid << ") only\n";
  return 0;
}

bool hasConfiguration(const std::filesystem::path& folder, std::span<const char* const> configNames) {
  std::error_code ec;
  for (const char* name : configNames)
    if (std::filesystem::is_regular_file(folder / name, ec)) return true;
  return false;
}

// A start that fails leaves the installation standing (exit status 0): the
// service is in place, and the installer does not undo an upgrade because,
// say, the configuration keeps it from starting; the reason is said here
// and the service writes its own to the event log.
int startOrExplain(SC_HANDLE manager, const std::filesystem::path& folder,
                   std::span<const char* const> configNames, std::ostream& out, std::ostream& err) {
  const std::string where = narrow(folder.wstring());
  if (!hasConfiguration(folder, configNames)) {
    out << "snstock: no configuration in " << where << " yet, so the service is not started. To start it:\n"
        << "  1. copy config.example.toml from the program's folder to " << where << "\\config.toml and edit it;\n"
        << "  2. check it from an administrator's console: snstock.exe --check\n"
        << "  3. start the service: sc start snstock (or net start snstock)\n";
    return 0;
  }
  ScHandle service(::OpenServiceW(manager, kServiceName, SERVICE_START));
  if (service && ::StartServiceW(service.get(), 0, nullptr)) {
    out << "snstock: the configuration is in " << where << "; the service snstock is starting\n";
    return 0;
  }
  const DWORD e = ::GetLastError();
  if (e == ERROR_SERVICE_ALREADY_RUNNING) {
    out << "snstock: the service snstock is running already; restart it to run the installed program\n";
    return 0;
  }
  err << "snstock: the service snstock is installed but did not start: " << systemErrorText(static_cast<int>(e))
      << "; see the Application event log, then start it: sc start snstock\n";
  return 0;
}

// Asks a running service to stop and waits until it has (bounded).
int stopService(SC_HANDLE service, std::ostream& out, std::ostream& err) {
  SERVICE_STATUS_PROCESS status{};
  DWORD size = 0;
  DWORD queryError = ERROR_SUCCESS;
  auto query = [&] {
    if (::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                               &size) != 0)
      return true;
    queryError = ::GetLastError();
    return false;
  };
  if (!query()) return failed(err, "cannot ask the service snstock for its state", queryError);
  if (status.dwCurrentState == SERVICE_STOPPED) return 0;
  if (status.dwCurrentState != SERVICE_STOP_PENDING) {
    SERVICE_STATUS ignored;
    if (!::ControlService(service, SERVICE_CONTROL_STOP, &ignored)) {
      const DWORD e = ::GetLastError();
      if (e != ERROR_SERVICE_NOT_ACTIVE) return failed(err, "cannot stop the service snstock", e);
    }
    out << "snstock: stopping the service snstock\n";
  }
  const ULONGLONG deadline = ::GetTickCount64() + kStopWaitMs;
  while (query() && status.dwCurrentState != SERVICE_STOPPED) {
    if (::GetTickCount64() >= deadline) {
      err << "snstock: the service snstock did not stop within " << kStopWaitMs / 1000 << " s\n";
      return 1;
    }
    ::Sleep(250);
  }
  if (status.dwCurrentState != SERVICE_STOPPED)
    return failed(err, "cannot ask the service snstock for its state", queryError);
  return 0;
}

}  // namespace

int installService(std::span<const char* const> configNames, std::ostream& out, std::ostream& err) {
  const std::wstring exe = executablePath().wstring();
  if (exe.empty()) {
    const DWORD e = ::GetLastError();
    return failed(err, "cannot tell where snstock.exe is", e);
  }
  const std::filesystem::path folder = stateFolder();
  if (folder.empty()) {
    err << "snstock: the folder for programs' data (%ProgramData%) is not known\n";
    return 1;
  }
  ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!manager) {
    const DWORD e = ::GetLastError();
    return failed(err, "cannot open the service control manager", e);
  }
  // The service first: the folder's ACL names its account.
  if (int status = registerService(manager.get(), exe, out, err)) return status;
  if (int status = registerEventSource(exe, err)) return status;
  if (int status = prepareStateFolder(folder, out, err)) return status;
  return startOrExplain(manager.get(), folder, configNames, out, err);
}

int uninstallService(std::ostream& out, std::ostream& err) {
  ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) {
    const DWORD e = ::GetLastError();
    return failed(err, "cannot open the service control manager", e);
  }
  ScHandle service(::OpenServiceW(manager.get(), kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service) {
    const DWORD e = ::GetLastError();
    if (e != ERROR_SERVICE_DOES_NOT_EXIST) return failed(err, "cannot open the service snstock", e);
    out << "snstock: the service snstock is not installed\n";
  } else {
    if (int status = stopService(service.get(), out, err)) return status;
    if (!::DeleteService(service.get())) {
      const DWORD e = ::GetLastError();
      if (e != ERROR_SERVICE_MARKED_FOR_DELETE) return failed(err, "cannot remove the service snstock", e);
    }
    out << "snstock: the service snstock is removed; " << narrow(stateFolder().wstring())
        << " stays, with the configuration, the archive, the journal and the log\n";
  }
  // Also when the service is gone already: a half-finished removal is
  // finished.
  const LSTATUS e = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kEventSourceKey);
  if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND)
    return failed(err, "cannot remove the event source snstock", static_cast<DWORD>(e));
  return 0;
}

}  // namespace snstock::platform
