/*
 * Turns user and group ids into names and builds from them the hint for a denied read. The lookups
 * use the reentrant calls with a buffer of their own, so concurrent calls share no state here.
 */
#include "platform/file_access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

namespace snstock::platform {

namespace {

std::string userName(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // The call returns 0 with a null result when no entry matches, hence both tests. pw_name points
  // into buffer, so it is copied into the returned string before buffer goes.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return found->pw_name;
  return fmt::format("uid {}", uid);
}

std::string groupName(gid_t gid) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return found->gr_name;
  return fmt::format("gid {}", gid);
}

}  // namespace

// File access is checked against the effective id, not the real one.
std::string processUser() { return userName(::geteuid()); }

bool runsAsAdministrator() { return ::geteuid() == 0; }

std::string readAccessHint(const std::string& path, const FileFault& fault) {
  if (fault.kind != FileFault::Kind::system || (fault.code != EACCES && fault.code != EPERM)) return {};
  const std::string user = processUser();
  struct stat st {};
  // stat needs search permission on the folders but no read permission on the file, so a failure
  // here points to the path and not to the file's mode.
  if (::stat(path.c_str(), &st) != 0)
    return fmt::format("the user {} must be able to reach and read it (each folder on the way searchable)",
                       user);
  // The mask drops the file type bits, so 0100640 prints as 640.
  return fmt::format("the user {} must be able to read it (it is {}:{}, mode {:03o}; e.g. owner root:{}, mode 640)",
                     user, userName(st.st_uid), groupName(st.st_gid), st.st_mode & 07777, user);
}

bool userExists(const std::string& name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A failed lookup gives false, just as an unknown name does.
  return ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
}

}  // namespace snstock::platform
