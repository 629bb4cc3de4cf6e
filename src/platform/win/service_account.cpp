/*
 * Finds the SID of a service's account and writes a folder's permissions around it. serviceSid
 * asks the system through lookedUpSid first; only on an empty answer does it hash the name with
 * sha1 and build the text itself. restrictFolder puts the SID text it is given straight into an
 * SDDL string, so a caller needs the SID before it can restrict the folder.
 */
#include "platform/win/service_account.h"

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>

#include <cwctype>
#include <vector>

#include "platform/file_io.h"
#include "platform/win/wide.h"

namespace snstock::platform {

namespace {

// What LookupAccountNameW says, or empty.
std::string lookedUpSid(const std::wstring& account) {
  DWORD sidSize = 0, domainSize = 0;
  SID_NAME_USE use;
  ::LookupAccountNameW(nullptr, account.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
  // The first call has no buffers, so it fails and only fills in the sizes; a size still at zero
  // means the name was not resolved.
  if (sidSize == 0) return {};
  std::vector<BYTE> sid(sidSize);
  // The domain is not used afterwards, but the second call fails without room for it.
  std::vector<wchar_t> domain(domainSize + 1);
  if (!::LookupAccountNameW(nullptr, account.c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use))
    return {};
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid.data(), &text)) return {};
  std::string out = narrow(text);
  ::LocalFree(text);
  return out;
}

bool sha1(const void* data, ULONG size, UCHAR (&digest)[20]) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA1_ALGORITHM, nullptr, 0))) return false;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // Each step runs only if the ones before it succeeded, while the handles are released either
  // way; hash stays null when its creation failed.
  bool ok = BCRYPT_SUCCESS(::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
  ok = ok && BCRYPT_SUCCESS(::BCryptHashData(hash, static_cast<PUCHAR>(const_cast<void*>(data)), size, 0));
  ok = ok && BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest, sizeof digest, 0));
  if (hash != nullptr) ::BCryptDestroyHash(hash);
  ::BCryptCloseAlgorithmProvider(alg, 0);
  return ok;
}

}  // namespace

std::string serviceSid(const std::wstring& service, std::string& error) {
  std::string sid = lookedUpSid(L"NT SERVICE\\" + service);
  if (!sid.empty()) return sid;
  // Windows derives a service's SID from its name alone; the lookup knows it
  // only where service accounts are known (not, say, under wine).
  std::wstring upper = service;
  for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(c));
  std::vector<unsigned char> bytes;
  for (wchar_t c : upper) {
    // Low byte first: L'S' (0x0053) is hashed as 53 00.
    bytes.push_back(static_cast<unsigned char>(c & 0xff));
    bytes.push_back(static_cast<unsigned char>((c >> 8) & 0xff));
  }
  UCHAR digest[20];
  if (!sha1(bytes.data(), static_cast<ULONG>(bytes.size()), digest)) {
    error = "cannot compute the SID of NT SERVICE\\" + narrow(service) + " (SHA-1 is not available)";
    return {};
  }
  sid = "S-1-5-80";
  for (int i = 0; i < 5; ++i) {
    // Digest bytes 01 02 00 00 give 0x0201, so "-513" is added. Widening before the shift keeps a
    // top byte of 0x80 or more out of the sign bit of an int.
    const uint32_t word = uint32_t(digest[4 * i]) | uint32_t(digest[4 * i + 1]) << 8 |
                          uint32_t(digest[4 * i + 2]) << 16 | uint32_t(digest[4 * i + 3]) << 24;
    sid += "-" + std::to_string(word);
  }
  return sid;
}

std::string restrictFolder(const std::filesystem::path& folder, const std::string& sid) {
  // P: protected, nothing inherited from %ProgramData%. OICI: the entries go
  // to every file and folder inside. 0x1301bf is "modify": read, write,
  // execute and delete, without changing permissions or owner.
  const std::wstring sddl = L"D:P(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;" + widen(sid) + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return "cannot build the folder's permissions: " + systemErrorText(static_cast<int>(::GetLastError()));
  BOOL present = FALSE, defaulted = FALSE;
  // Points into sd, so sd is freed only after the permissions are set.
  PACL dacl = nullptr;
  std::string error;
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
    error = "cannot build the folder's permissions: " + systemErrorText(static_cast<int>(::GetLastError()));
  } else {
    std::wstring path = folder.wstring();
    // Only the bare list is passed, so the protection the SDDL asks for has to be repeated as a
    // flag. The error is the return value, not GetLastError().
    const DWORD e = ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, dacl, nullptr);
    if (e != ERROR_SUCCESS)
      error = "cannot set the permissions of " + narrow(path) + ": " + systemErrorText(static_cast<int>(e));
  }
  ::LocalFree(sd);
  return error;
}

}  // namespace snstock::platform
