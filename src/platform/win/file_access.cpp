/*
 * Words the hint for a read refused with ERROR_ACCESS_DENIED, naming the process's account; the
 * two yes-or-no questions get a fixed false.
 */
#include "platform/file_access.h"

#include <windows.h>

#include "platform/win/wide.h"

namespace snstock::platform {

std::string processUser() {
  wchar_t name[257];
  DWORD size = 257;
  if (!::GetUserNameW(name, &size) || size == 0) return "the service's account";
  // On success `size` counts the terminating null: "bob" gives 4, and 3 characters are kept.
  return narrow(std::wstring_view(name, size - 1));
}

bool runsAsAdministrator() { return false; }

std::string readAccessHint(const std::string&, const FileFault& fault) {
  if (fault.kind != FileFault::Kind::system || fault.code != ERROR_ACCESS_DENIED) return {};
  return "the account " + processUser() + " must be allowed to read it (the file's security settings)";
}

bool userExists(const std::string&) { return false; }

}  // namespace snstock::platform
