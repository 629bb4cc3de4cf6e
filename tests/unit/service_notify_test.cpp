// The service manager's notification protocol, against a real datagram socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/fd.h"
#include "replenish/run_watch.h"
#include "platform/service_notify.h"
#include "test_clock.h"
#include "test_support.h"

namespace snstock {
namespace {

using namespace std::chrono_literals;
using platform::ServiceNotifier;

// A clock whose monotonic time moves only when the test says so.
class StepClock : public testing::TestClock {
 public:
  StepClock() : TestClock({}, Monotonic::stepped) {}
};

// The manager's end: a bound datagram socket that collects what arrives.
class Listener {
 public:
  // `name` starting with '@' is an abstract address, otherwise a path.
  explicit Listener(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] != '@'));
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  }
  // Every datagram waiting now.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    char buf[512];
    for (;;) {
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  platform::Fd fd_;
};

TEST(ServiceNotify, ReadyReachesPathAndAbstractSockets) {
  testing::TempDir dir;
  const std::string abstractName = "@snstock-notify-test-" + std::to_string(::getpid());
  for (const std::string& name : {(dir / "notify").string(), abstractName}) {
    SCOPED_TRACE(name);
    Listener manager(name);
    StepClock clock;
    ServiceNotifier notifier(name, std::nullopt, clock);
    ASSERT_TRUE(notifier.enabled());
    EXPECT_TRUE(notifier.ready("scheduled").ok());
    EXPECT_EQ(manager.drain(), std::vector<std::string>{"READY=1\nSTATUS=scheduled"});
  }
}

TEST(ServiceNotify, KeepAliveAtMostOncePerHalfInterval) {
  testing::TempDir dir;
  Listener manager((dir / "notify").string());
  StepClock clock;
  ServiceNotifier notifier((dir / "notify").string(), 10s, clock);

  notifier.keepAlive();  // the first one goes out at once
  notifier.keepAlive();
  EXPECT_EQ(manager.drain(), std::vector<std::string>{"WATCHDOG=1"});
  clock.advance(4900ms);
  notifier.keepAlive();
  EXPECT_TRUE(manager.drain().empty());
  clock.advance(100ms);  // half the interval since the last one
  notifier.keepAlive();
  notifier.keepAlive();
  EXPECT_EQ(manager.drain(), std::vector<std::string>{"WATCHDOG=1"});
}

TEST(ServiceNotify, SilentWithoutSocketOrWatchdogAndHarmlessWhenNobodyListens) {
  testing::TempDir dir;
  StepClock clock;
  ServiceNotifier off("", 10s, clock);
  EXPECT_FALSE(off.enabled());
  EXPECT_TRUE(off.ready("x").ok());
  off.keepAlive();

  Listener manager((dir / "notify").string());
  ServiceNotifier noWatchdog((dir / "notify").string(), std::nullopt, clock);
  noWatchdog.keepAlive();
  EXPECT_TRUE(manager.drain().empty());

  // A manager that went away, or an address that is no socket: an error
  // value, never a throw or a wait.
  ServiceNotifier gone((dir / "missing").string(), 10s, clock);
  EXPECT_FALSE(gone.ready("x").ok());
  gone.keepAlive();
  ServiceNotifier bogus("relative/name", 10s, clock);
  EXPECT_FALSE(bogus.send("READY=1").ok());
}

TEST(ServiceNotify, WatchdogIntervalFromEnvironment) {
  struct Case {
    const char* usec;  // nullptr: unset
    std::string pid;   // empty: unset
    std::optional<std::chrono::microseconds> expected;
  };
  const std::string self = std::to_string(::getpid());
  const Case cases[] = {
      {nullptr, "", std::nullopt},
      {"30000000", "", 30s},
      {"30000000", self, 30s},
      {"30000000", "1", std::nullopt},  // meant for another process
      {"0", "", std::nullopt},
      {"-5", "", std::nullopt},
      {"12abc", "", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " pid " + c.pid);
    if (c.usec) ::setenv("WATCHDOG_USEC", c.usec, 1);
    else ::unsetenv("WATCHDOG_USEC");
    if (!c.pid.empty()) ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    else ::unsetenv("WATCHDOG_PID");
    EXPECT_EQ(ServiceNotifier::watchdogFromEnvironment(), c.expected);
  }
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
}

// The watchdog's view of a run: alive between runs and within the limit of
// the step under way; stuck once a step outlives it; a step outside a run
// (a run of --once, or one that has ended) changes nothing.
TEST(RunWatch, AliveBetweenRunsAndWithinEachStep) {
  StepClock clock;
  RunWatch watch(clock);
  EXPECT_TRUE(watch.alive());
  watch.step(1s);
  clock.advance(5s);
  EXPECT_TRUE(watch.alive()) << "a step outside a run";

  watch.begin(10s);
  clock.advance(10s);
  EXPECT_TRUE(watch.alive());
  watch.step(300s);  // a long request
  clock.advance(299s);
  EXPECT_TRUE(watch.alive());
  watch.step(2s);
  clock.advance(3s);
  EXPECT_FALSE(watch.alive()) << "a step past its limit";
  clock.advance(3600s);
  EXPECT_FALSE(watch.alive());

  watch.end();
  EXPECT_TRUE(watch.alive());
  watch.step(1s);
  clock.advance(5s);
  EXPECT_TRUE(watch.alive()) << "a late step after the end";
}

}  // namespace
}  // namespace snstock
