// The service manager's end of NOTIFY_SOCKET, for suites that run the
// service as systemd would and read what it says on its status line.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <string>

#include "platform/posix/fd.h"
#include "test_support.h"

namespace snstock::testing {

struct NotifyManager {
  TempDir dir;
  std::string path = (dir / "notify").string();
  platform::Fd socket{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};

  // Binds the socket; `otherUsers`: another user may send to it, as to
  // systemd's.
  bool bind(bool otherUsers = false) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    if (!otherUsers) return true;
    ::chmod(dir.path().c_str(), 0755);
    return ::chmod(path.c_str(), 0777) == 0;
  }

  // The first STATUS= line that starts with `prefix` within `limit`; empty
  // when none came.
  std::string status(const std::string& prefix, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{socket.get(), POLLIN, 0};
      if (::poll(&p, 1, 500) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(socket.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) continue;
      const std::string datagram(buf, static_cast<size_t>(n));
      const size_t at = datagram.find("STATUS=");
      if (at == std::string::npos) continue;
      const std::string line = datagram.substr(at + 7, datagram.find('\n', at) - at - 7);
      if (line.starts_with(prefix)) return line;
    }
    return {};
  }
};

}  // namespace snstock::testing
