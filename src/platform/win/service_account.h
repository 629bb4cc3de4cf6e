// The service's virtual account (NT SERVICE\<name>) and the ACL of the
// folder it works in. Windows only (win/service_account.cpp), used when the
// service is installed.
//
// Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <string>

namespace snstock::platform {

// The SID of NT SERVICE\<service> as text ("S-1-5-80-…"): the system's
// answer when it knows the account, else the SID computed as Windows does
// (S-1-5-80 and the SHA-1 of the service name in capitals, UTF-16LE, read as
// five little-endian 32-bit words), so it holds even before the account is
// known to a lookup. Empty with `error` set when neither works.
std::string serviceSid(const std::wstring& service, std::string& error);

// Replaces the folder's DACL with a protected one (nothing inherited from
// its parent): BUILTIN\Administrators full control, `sid` modify, both
// inherited by the files and folders inside. Returns what went wrong, empty
// when nothing did.
std::string restrictFolder(const std::filesystem::path& folder, const std::string& sid);

}  // namespace snstock::platform
