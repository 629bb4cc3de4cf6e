// snstock.exe as a Windows service, under wine's service manager: run by
// tests/windows/run-e2e.sh (SNSTOCK_TEST_RUNNER names wine, WINEPREFIX the
// prefix); skipped on the host. The service works in the prefix's
// C:\ProgramData\snstock and reaches the stand-in and the simulator like
// every other end-to-end case.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "test_support.h"

namespace snstock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::waitFor;

constexpr const char* kGtin = "06901234567892";


size_t filesIn(const fs::path& dir) {
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Everything the log folder holds, one file after the other.
std::string logText(const fs::path& dir) {
  std::string all;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) all += testing::readFile(it->path());
  return all;
}

class WindowsService : public testing::EndToEndTest {
 protected:
  void SetUp() override {
    const char* runner = std::getenv("SNSTOCK_TEST_RUNNER");
    const char* prefix = std::getenv("WINEPREFIX");
    const char* exe = std::getenv("SNSTOCK_TEST_EXE");
    if (runner == nullptr || prefix == nullptr || exe == nullptr)
      GTEST_SKIP() << "needs snstock.exe under wine (tests/windows/run-e2e.sh)";
    wine_ = runner;
    exe_ = exe;
    state_ = fs::path(prefix) / "drive_c" / "ProgramData" / "snstock";
    fs::remove_all(state_);
    useDatabase(nullptr);
    // A wine process for as long as the test runs: wine ends its services
    // with the last process of the prefix. Started first in a fresh wine
    // server, it starts the service manager, whose services then trace
    // what they write to the event log (wine keeps no Application log) into
    // its output.
    std::string out;
    testing::run({"/usr/bin/env", "wineserver", "-k"}, out);
    testing::run({"/usr/bin/env", "wineserver", "-w"}, out);
    keeper_ = std::make_unique<testing::Child>(
        std::vector<std::string>{"/usr/bin/env", "WINEDEBUG=-all,+eventlog", wine_, "cmd", "/c",
                                 "ping -n 600 127.0.0.1 >nul"},
        work_ / "keeper.log");
    ASSERT_TRUE(waitFor([&] { return testing::readFile(work_ / "keeper.log").find("Event Log") != std::string::npos; },
                        60s, 200ms))
        << "wine's service manager did not start";
  }

  void TearDown() override {
    if (keeper_ == nullptr) return;
    std::string out;
    wine({"sc", "stop", "snstock"}, out);
    waitFor([&] { return state() == "STOPPED"; }, 90s, 200ms);
    run({"--uninstall-service"}, out);
    keeper_.reset();
  }

  // A wine program's exit status, its output in `out`.
  int wine(const std::vector<std::string>& args, std::string& out) const {
    std::vector<std::string> argv{wine_};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run(argv, out, work_.path(), 120s);
  }

  // The service's state as `sc query` names it (RUNNING, STOPPED, ...).
  std::string state() const {
    std::string out;
    wine({"sc", "query", "snstock"}, out);
    const size_t at = out.find("STATE");
    if (at == std::string::npos) return {};
    const size_t word = out.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ", out.find(':', at));
    return out.substr(word, out.find_first_of(" \r\n", word) - word);
  }

  fs::path pending() const { return state_ / "doc" / "request" / "pending"; }

  std::string wine_;
  std::string exe_;
  fs::path state_;
  std::unique_ptr<testing::Child> keeper_;
};

// Installed with a configuration in its state folder, the service starts;
// stopped while a request is in flight, it waits for the answer, stores that
// batch, asks for no other and reports stopped.
TEST_F(WindowsService, StoresTheBatchInFlightAndStopsCleanly) {
  startSimulator({"--delay-ms", "8000"});
  addCompany("6901234");
  addProduct("P-100", std::string("[{\"GTIN\":\"") + kGtin + "\",\"Level\":1,\"Type\":0}]", 1);
  testing::writeFile(state_ / "config.toml", config({.rest = "[logger]\npath = \"log\"\n"}));

  std::string out;
  ASSERT_EQ(run({"--install-service"}, out), 0) << out;
  EXPECT_NE(out.find("the service snstock is starting"), std::string::npos) << out;
  ASSERT_TRUE(waitFor([&] { return state() == "RUNNING"; }, 30s, 200ms)) << state();

  // The first request is journaled before it is sent; the answer takes 8 s.
  ASSERT_TRUE(waitFor([&] { return filesIn(pending()) == 1; }, 60s, 200ms)) << logText(state_ / "log");
  ASSERT_EQ(wine({"sc", "stop", "snstock"}, out), 0) << out;
  ASSERT_TRUE(waitFor([&] { return state() == "STOPPED"; }, 90s, 200ms)) << state();
  wine({"sc", "query", "snstock"}, out);
  EXPECT_NE(out.find("WIN32_EXIT_CODE    : 0 "), std::string::npos) << out;

  // That one batch is stored whole; nothing else was asked for.
  EXPECT_EQ(scalar("select count(*) as n from sn_record where SNFile <> N'seed'"), 1);
  EXPECT_EQ(scalar("select count(*) as n from sn_code"), 300);
  EXPECT_EQ(testing::count(simLog(), "serials"), 1u) << simLog();
  EXPECT_EQ(filesIn(pending()), 0u);
  const std::string log = logText(state_ / "log");
  EXPECT_EQ(testing::count(log, "码申请:写入成功,RESCODE:"), 1u) << log;
  EXPECT_NE(log.find("码申请:本次不再申请,下次运行先恢复;原因:the service is stopping"), std::string::npos) << log;
  expectNoPasswordIn(log);
  // The start and the stop are in the event log.
  const std::string events = testing::readFile(work_ / "keeper.log");
  EXPECT_NE(events.find("ReportEventW L\"snstock " SNSTOCK_VERSION " started;"), std::string::npos) << events;
  EXPECT_NE(events.find("ReportEventW L\"snstock stopped\""), std::string::npos) << events;
  expectNoPasswordIn(events);

  // An administrator's console opens in System32: a command started there
  // works on the service's folder.
  const fs::path system32 = fs::path(std::getenv("WINEPREFIX")) / "drive_c" / "windows" / "system32";
  ASSERT_EQ(testing::run(testing::serviceCommand({"--recover"}), out, system32, 120s), 0) << out;
  EXPECT_NE(out.find("C:\\ProgramData\\snstock\\doc\\request"), std::string::npos) << out;

  // Removed, the service is gone; its state folder stays.
  ASSERT_EQ(run({"--uninstall-service"}, out), 0) << out;
  EXPECT_NE(wine({"sc", "query", "snstock"}, out), 0) << out;
  EXPECT_TRUE(fs::exists(state_ / "config.toml"));
  EXPECT_FALSE(logText(state_ / "log").empty());
}

// A service that cannot even start (here its state folder is a file) stops
// with its exit status as the service's own code and says why in the event
// log.
TEST_F(WindowsService, OneThatCannotStartStopsWithItsExitStatusAndSaysWhy) {
  testing::writeFile(state_, "not a folder");
  std::string exe = "Z:" + exe_;
  for (char& c : exe)
    if (c == '/') c = '\\';
  std::string out;
  ASSERT_EQ(wine({"sc", "create", "snstock", "binpath=", exe + " --service"}, out), 0) << out;
  wine({"sc", "start", "snstock"}, out);
  ASSERT_TRUE(waitFor([&] { return state() == "STOPPED"; }, 60s, 200ms)) << state();
  wine({"sc", "query", "snstock"}, out);
  EXPECT_NE(out.find("WIN32_EXIT_CODE    : 1066 "), std::string::npos) << out;  // a service-specific code
  EXPECT_NE(out.find("SERVICE_EXIT_CODE  : 1 "), std::string::npos) << out;
  const std::string events = testing::readFile(work_ / "keeper.log");
  EXPECT_NE(events.find("ReportEventW L\"snstock could not start: cannot create C:"), std::string::npos) << events;
  fs::remove(state_);
}

// A wrong database password under the running service is no quiet RUNNING:
// a warning event names the refusal and where the password came from, once
// for as long as the reason stays the same, not at every run.
TEST_F(WindowsService, AWrongPasswordGivesAWarningEventWithTheFix) {
  startSimulator();
  addCompany("6901234");
  testing::writeFile(state_ / "config.toml", config({.dbPass = "Wrong#1", .rest = "[logger]\npath = \"log\"\n"}));

  std::string out;
  ASSERT_EQ(run({"--install-service"}, out), 0) << out;
  ASSERT_TRUE(waitFor([&] { return state() == "RUNNING"; }, 30s, 200ms)) << state();
  const std::string warning = "ReportEventW L\"snstock: runs fail until this is put right: ";
  // Two runs at least: the first at the next second 0 or 30.
  ASSERT_TRUE(waitFor([&] { return testing::count(logText(state_ / "log"), "码申请:获取产品信息失败") >= 2; }, 80s,
                      500ms))
      << logText(state_ / "log");
  const std::string events = testing::readFile(work_ / "keeper.log");
  EXPECT_EQ(testing::count(events, warning), 1u) << events;
  EXPECT_NE(events.find("the password comes from pass in the configuration; check it and user"), std::string::npos)
      << events;
  expectNoPasswordIn(events);
}

}  // namespace
}  // namespace snstock
