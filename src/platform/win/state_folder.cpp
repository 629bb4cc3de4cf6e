/*
 * Finds the service's data folder under the common application data and makes it the working
 * folder when the process needs that. enterStateFolder() compares the current folder with the
 * system ones, then creates or enters the state folder; an empty result means success or nothing
 * to do, other text is the error.
 */
#include "platform/state_folder.h"

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <windows.h>
// After windows.h, which it needs.
#include <shlobj.h>

#include <system_error>

#include "platform/file_io.h"
#include "platform/win/wide.h"

namespace snstock::platform {

namespace {

std::filesystem::path systemPath(UINT (*get)(LPWSTR, UINT)) {
  wchar_t buffer[MAX_PATH + 1];
  const UINT n = get(buffer, MAX_PATH + 1);
  // On success n excludes the terminator; for a short buffer it is the size needed, hence above
  // MAX_PATH.
  if (n == 0 || n > MAX_PATH) return {};
  return std::filesystem::path(std::wstring(buffer, n));
}

bool sameFolder(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.empty() || b.empty()) return false;
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec);
}

}  // namespace

std::filesystem::path stateFolder() {
  wchar_t buffer[MAX_PATH];
  // CSIDL_COMMON_APPDATA is %ProgramData%, the same for every account.
  if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buffer))) return {};
  return std::filesystem::path(buffer) / L"snstock";
}

std::filesystem::path installedConfigFolder() { return stateFolder(); }

std::string enterStateFolder(bool service) {
  std::error_code ec;
  const std::filesystem::path here = std::filesystem::current_path(ec);
  // A program started by hand moves only if it stands in a Windows folder; a service always moves.
  if (!service && !sameFolder(here, systemPath(::GetSystemDirectoryW)) &&
      !sameFolder(here, systemPath(::GetWindowsDirectoryW)))
    return {};
  const std::filesystem::path state = stateFolder();
  if (state.empty()) return "the folder for programs' data (%ProgramData%) is not known";
  // Only a service creates the folder; otherwise its absence leaves the working folder unchanged.
  if (!std::filesystem::is_directory(state, ec)) {
    if (!service) return {};
    std::filesystem::create_directories(state, ec);
    if (ec) return "cannot create " + narrow(state.wstring()) + ": " + errorCodeText(ec);
  }
  std::filesystem::current_path(state, ec);
  if (ec) return "cannot enter " + narrow(state.wstring()) + ": " + errorCodeText(ec);
  return {};
}

}  // namespace snstock::platform
