// The built binary under a service manager that listens on NOTIFY_SOCKET, as
// systemd does for a Type=notify unit with WatchdogSec=.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/posix/fd.h"
#include "test_support.h"

namespace snstock {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::TempDir;

// Collects the datagrams that arrive on `fd` within `limit`, stopping early
// once `enough` have come; `skipStatus`: a status line alone (the service
// without a configuration says so) is not collected.
std::vector<std::string> collect(int fd, std::chrono::milliseconds limit, size_t enough, bool skipStatus = false) {
  std::vector<std::string> got;
  auto end = std::chrono::steady_clock::now() + limit;
  while (got.size() < enough) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) continue;
    std::string datagram(buf, static_cast<size_t>(n));
    if (skipStatus && datagram.starts_with("STATUS=")) continue;
    got.push_back(std::move(datagram));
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

// The service manager's end: a datagram socket in a folder of its own
// (which also takes the service's output), bound by bindTo().
struct Manager {
  TempDir dir;
  std::string socketPath = (dir / "notify").string();
  platform::Fd socket{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  bool bound() const { return bindTo(socket, socketPath) == 0; }
};

TEST(ServiceManager, ReadyOnceScheduledThenWatchdogFromTheTimer) {
  TempDir work;
  Manager m;
  ASSERT_TRUE(m.bound());

  // A 2 s watchdog: the service must speak up at least every second; its
  // timer wakes for that at a third of the interval.
  Child service({"/usr/bin/env", "NOTIFY_SOCKET=" + m.socketPath, "WATCHDOG_USEC=2000000", SNSTOCK_BIN},
                m.dir / "output.txt", work.path());
  auto got = collect(m.socket.get(), 10s, 1);
  ASSERT_EQ(got.size(), 1u) << "no READY=1 from the service";
  EXPECT_EQ(got[0].rfind("READY=1\n", 0), 0u) << got[0];

  auto start = std::chrono::steady_clock::now();
  auto pings = collect(m.socket.get(), 10s, 3, /*skipStatus=*/true);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(pings.size(), 3u);
  for (const auto& p : pings) EXPECT_EQ(p, "WATCHDOG=1");
  // Three pings spread over the timer's wake-ups, not a burst.
  EXPECT_GE(took, 1500ms);
  EXPECT_EQ(service.wait(0ms), -1) << "the service ended";
}

// A run stuck in a write that never returns (its log file is a FIFO that
// nobody reads) is not reported alive once it is past the limit of its
// step: the watchdog goes hungry, and systemd would restart the service.
// Once the write goes through, the run ends and the watchdog is fed again.
TEST(ServiceManager, AStuckRunStarvesTheWatchdog) {
  TempDir work;
  Manager m;
  ASSERT_TRUE(m.bound());
  // Short limits: a step ends within a few seconds plus the margin. The
  // database refuses at once (nothing listens), and the run's first error
  // line blocks on the log file.
  testing::writeFile(work / "config.toml",
                     "[apply]\npauseSeconds = 0\n[apply.info]\nENVIRONMENT = \"test\"\n"
                     "[apply.test]\nSoapConnectTimeout = 1\nSoapTimeout = 1\n"
                     "[database]\ntype = \"mssql\"\nhost = \"127.0.0.1\"\nport = \"" +
                         std::to_string(testing::freePort()) +
                         "\"\nuser = \"u\"\npass = \"p\"\nname = \"stock\"\n"
                         "loginTimeout = \"1s\"\nqueryTimeout = \"1s\"\n"
                         "[logger]\npath = \"log\"\nfile = \"hung.log\"\nstdout = false\n");
  std::filesystem::create_directories(work / "log");
  ASSERT_EQ(::mkfifo((work / "log" / "hung.log").c_str(), 0600), 0);

  Child service({"/usr/bin/env", "NOTIFY_SOCKET=" + m.socketPath, "WATCHDOG_USEC=2000000", SNSTOCK_BIN},
                m.dir / "output.txt", work.path());
  ASSERT_EQ(collect(m.socket.get(), 10s, 1).size(), 1u) << "no READY=1 from the service";

  // The first run starts within 30 s; its step's limit (a statement, the
  // run lock's wait, the margin) is under 20 s. A watchdog of 2 s hears
  // every second while the service is well; here it hears nothing for 5 s.
  const auto start = std::chrono::steady_clock::now();
  bool starved = false;
  while (!starved && std::chrono::steady_clock::now() - start < 90s)
    starved = collect(m.socket.get(), 5s, 1, /*skipStatus=*/true).empty();
  ASSERT_TRUE(starved) << "the watchdog was fed throughout";
  EXPECT_EQ(service.wait(0ms), -1) << "the service ended";

  // The write goes through: the run ends, and the watchdog is fed again.
  platform::Fd reader(::open((work / "log" / "hung.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  std::vector<std::string> pings;
  const auto drainUntil = std::chrono::steady_clock::now() + 20s;
  while (pings.empty() && std::chrono::steady_clock::now() < drainUntil) {
    char buf[4096];
    while (::read(reader.get(), buf, sizeof buf) > 0) {
    }
    // The run's end may also set the status line (the database out of
    // reach): only the watchdog's pings count here.
    pings = collect(m.socket.get(), 500ms, 1, /*skipStatus=*/true);
  }
  ASSERT_EQ(pings.size(), 1u) << "the watchdog stayed hungry after the run went on";
  EXPECT_EQ(pings[0], "WATCHDOG=1");
}

TEST(ServiceManager, NothingSentForOneRun) {
  TempDir work;
  Manager m;
  ASSERT_TRUE(m.bound());

  // --once is a foreground tool, never the unit's main process: it must not
  // claim to be the ready service.
  std::string output;
  testing::run({"/usr/bin/env", "NOTIFY_SOCKET=" + m.socketPath, "WATCHDOG_USEC=600000", SNSTOCK_BIN,
                "--once", "--config-dir", work.path().string()},
               output, work.path(), 60s);
  EXPECT_TRUE(collect(m.socket.get(), 200ms, 1).empty());
}

}  // namespace
}  // namespace snstock
