// The built binary under a service manager that listens on NOTIFY_SOCKET, as
// systemd does for a Type=notify unit with WatchdogSec=.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "test_support.h"

namespace snstock {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::TempDir;

// Collects the datagrams that arrive on `fd` within `limit`, stopping early
// once `enough` have come.
std::vector<std::string> collect(int fd, std::chrono::milliseconds limit, size_t enough) {
  std::vector<std::string> got;
  auto end = std::chrono::steady_clock::now() + limit;
  while (got.size() < enough) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n >= 0) got.emplace_back(buf, static_cast<size_t>(n));
  }
  return got;
}

// Binds the service manager's socket to `path`; bind()'s result.
int bindTo(const platform::Fd& socket, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return ::bind(socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

TEST(ServiceManager, ReadyOnceScheduledThenWatchdogFromTheTimer) {
  TempDir work;
  TempDir dir;
  const std::string socketPath = (dir / "notify").string();
  platform::Fd manager(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(bindTo(manager, socketPath), 0);

  // A 2 s watchdog: the service must speak up at least every second; its
  // timer wakes for that at a third of the interval.
  Child service({"/usr/bin/env", "NOTIFY_SOCKET=" + socketPath, "WATCHDOG_USEC=2000000", SNSTOCK_BIN},
                dir / "output.txt", work.path());
  auto got = collect(manager.get(), 10s, 1);
  ASSERT_EQ(got.size(), 1u) << "no READY=1 from the service";
  EXPECT_EQ(got[0].rfind("READY=1\n", 0), 0u) << got[0];

  auto start = std::chrono::steady_clock::now();
  auto pings = collect(manager.get(), 10s, 3);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(pings.size(), 3u);
  for (const auto& p : pings) EXPECT_EQ(p, "WATCHDOG=1");
  // Three pings spread over the timer's wake-ups, not a burst.
  EXPECT_GE(took, 1500ms);
  EXPECT_EQ(service.wait(0ms), -1) << "the service ended";
}

TEST(ServiceManager, NothingSentForOneRun) {
  TempDir work;
  TempDir dir;
  const std::string socketPath = (dir / "notify").string();
  platform::Fd manager(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(bindTo(manager, socketPath), 0);

  // --once is a foreground tool, never the unit's main process: it must not
  // claim to be the ready service.
  std::string output;
  testing::run({"/usr/bin/env", "NOTIFY_SOCKET=" + socketPath, "WATCHDOG_USEC=600000", SNSTOCK_BIN,
                "--once", "--config-dir", work.path().string()},
               output, work.path(), 60s);
  EXPECT_TRUE(collect(manager.get(), 200ms, 1).empty());
}

}  // namespace
}  // namespace snstock
