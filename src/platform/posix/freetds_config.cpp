/*
 * Keeps a FreeTDS configuration in a memory file, begun with a copy of the settings file found
 * through the environment or the default path, and points FREETDSCONF at it. Sections are appended
 * to it later. Whichever entry point is called first does the preparation, and one mutex guards
 * the shared descriptor, error and section names.
 */
#include "platform/freetds_config.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace snstock::platform {

namespace {

std::mutex gMu;
int gFd = -1;
std::string gError;
std::set<std::string, std::less<>> gSections;

// On false, errno still holds the reason, which the callers put into their message.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The caller holds gMu. Either outcome is final: a set gFd or a non-empty gError makes later calls
// return at once.
void prepareLocked() {
  if (gFd >= 0 || !gError.empty()) return;
  // What FreeTDS would have read, so that it still counts.
  std::string original;
  const char* given = std::getenv("FREETDSCONF");
  if (!given || !*given) given = std::getenv("FREETDS");
  std::ifstream in(given && *given ? given : "/etc/freetds/freetds.conf", std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    original = text.str();
  }
  const int fd = ::memfd_create("snstock-freetds.conf", MFD_CLOEXEC);
  if (fd < 0) {
    gError = std::string("the FreeTDS settings cannot be kept in memory: ") + std::strerror(errno);
    return;
  }
  // The added newline keeps the next section header off an unfinished last line.
  if (!writeAll(fd, original + "\n")) {
    gError = std::string("the FreeTDS settings cannot be written: ") + std::strerror(errno);
    ::close(fd);
    return;
  }
  gFd = fd;
  ::setenv("FREETDSCONF", ("/proc/self/fd/" + std::to_string(fd)).c_str(), 1);
}

}  // namespace

void prepareFreeTdsConfig() {
  std::lock_guard lock(gMu);
  prepareLocked();
}

Error addFreeTdsSection(std::string_view name, std::string_view body) {
  std::lock_guard lock(gMu);
  prepareLocked();
  if (gFd < 0) return Error::of(gError);
  // A name already added keeps its first body.
  if (gSections.contains(name)) return {};
  // Appended whole: a connection that reads the file meanwhile sees the
  // sections it names complete.
  const std::string section = "[" + std::string(name) + "]\n" + std::string(body) + "\n";
  if (::lseek(gFd, 0, SEEK_END) < 0 || !writeAll(gFd, section))
    return Error::of(std::string("the FreeTDS settings cannot be written: ") + std::strerror(errno));
  gSections.emplace(name);
  return {};
}

}  // namespace snstock::platform
