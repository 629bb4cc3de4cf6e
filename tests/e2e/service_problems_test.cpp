// Replenishment never stops without a word, end to end with the built
// binary, the SQL Server stand-in and the serial-number simulator: a broken
// edit under the running service, a key a run needs and does not find, the
// database gone and back. The service runs under a service manager's NOTIFY_SOCKET, as
// systemd starts it, and its status line is read from there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "notify_manager.h"
#include "sim_support.h"
#include "test_support.h"

namespace snstock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

class ServiceProblems : public testing::EndToEndTest {
 protected:
  void SetUp() override {
    useDatabase("stops the stand-in under the service");
    startSimulator();
    addCompany("6901234");
  }

  // Serial numbers stored for `code` so far.
  int64_t stored(const std::string& code) {
    return scalar("select count(*) as n from sn_code where resCode = ?", {code});
  }
};

// One service through three troubles, each told on the status line until it
// is gone: a configuration saved broken (the runs go on with the last one
// read, and a short code still gets its batches), and the database stopped
// and started again.
TEST_F(ServiceProblems, TheServiceGoesOnThroughABrokenEditAndNamesTheDatabaseItCannotReach) {
  testing::NotifyManager m;
  ASSERT_TRUE(m.bind());
  addProduct("P-100", testing::oneRule("06901234567892"), 1);
  addStock("06901234567892", 5000);
  testing::ServiceConfig settings;
  settings.database = "loginTimeout = \"3s\"\nqueryTimeout = \"5s\"\n";
  settings.rest = "[logger]\nlanguage = \"en\"\nstdout = true\n";
  const std::string good = config(settings);
  testing::writeFile(work_ / "config.toml", good);
  const fs::path file = work_ / "config.toml";

  std::vector<std::string> argv = testing::serviceCommand({});
  argv.insert(argv.begin(), {"/usr/bin/env", "NOTIFY_SOCKET=" + m.path});
  testing::Child service(argv, m.dir / "output.txt", work_.path());
  auto output = [&] { return testing::readFile(m.dir / "output.txt"); };
  ASSERT_TRUE(testing::waitFor([&] { return output().find("[APLY_CHECK_FREEMORE]") != std::string::npos; }, 45s,
                               100ms))
      << output();

  // Saved broken, while a new product's code has no stock at all.
  testing::writeFile(file, replaced(good, "threshold = 1000", "threshold = 1000 \"oops"));
  addProduct("P-200", testing::oneRule("06901234567885"), 1);
  const std::string attention = m.status("needs attention", 45s);
  EXPECT_NE(attention.find("Cannot parse configuration file \"" + file.string() + "\": "), std::string::npos)
      << attention;
  EXPECT_NE(attention.find("(line 2, column "), std::string::npos) << attention;
  EXPECT_TRUE(testing::waitFor([&] { return stored("06901234567885") >= 1000; }, 45s, 200ms))
      << "the short code got no batch under the last good configuration\n"
      << output();

  // Put right: the status clears.
  testing::writeFile(file, good);
  EXPECT_EQ(m.status("scheduled", 45s), "scheduled: a run at seconds 0 and 30");

  // The database gone: within one run the status names the server and port
  // and the fix; back, and the status clears.
  const int port = database_->port();
  ASSERT_EQ(database_->standin().stop(), 0);
  const std::string gone = m.status("not working", 45s);
  EXPECT_NE(gone.find("cannot reach the database server at 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << gone << "\n"
      << output();
  EXPECT_NE(gone.find("check [database] host and port"), std::string::npos) << gone;
  EXPECT_EQ(lower(gone).find("select "), std::string::npos) << gone;
  database_->standin().restart();
  EXPECT_EQ(m.status("scheduled", 45s), "scheduled: a run at seconds 0 and 30") << output();
  service.stop();

  const std::string out = output();
  EXPECT_EQ(testing::count(out, "[APLY_CONF_KEPT]"), 1u) << out;
  EXPECT_NE(out.find("snstock: runs go on, but this needs a person: Cannot parse configuration file"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Unknown error"), std::string::npos) << out;
  expectNoPasswordIn(out);
}

// A key a run needs and does not find, or a batch size it cannot use, is
// an error the run counts: --once exits 3 and names the key with its likely
// fix, and nothing is requested for the code.
TEST_F(ServiceProblems, AMissingOrUnusableKeyFailsTheRunAndNamesTheKey) {
  addProduct("P-100", testing::oneRule("06901234567892"), 1);
  struct Case {
    const char* name;
    testing::ServiceConfig settings;
    std::vector<std::string> says;
  } cases[] = {
      {"misspelt threshold", testing::ServiceConfig::with(&testing::ServiceConfig::threshold, "threshhold = 1000"),
       {"[APLY_CONF_NOKEY] a configuration key the run needs is missing or not usable, nothing is requested for "
        "it; key: apply.threshold, reason: not in the configuration",
        "the file has apply.threshhold instead: did you mean apply.threshold?",
        "[APLY_CONF_UNKNOWN] the configuration has keys the service does not know, they are ignored; unknown key "
        "apply.threshhold (did you mean apply.threshold?)",
        "snstock: runs fail until this is put right: apply.threshold: not in the configuration"}},
      {"negative batch size", testing::ServiceConfig::with(&testing::ServiceConfig::levels, "1 = -500\n"),
       {"key: apply.level.1, reason: -500 is no batch size (a positive number of serial numbers), so "
        "06901234567892 gets no batch though it is short",
        "snstock: runs fail until this is put right: apply.level.1: -500 is no batch size"}},
      {"batch size missing", testing::ServiceConfig::with(&testing::ServiceConfig::levels, "2 = 300\n"),
       {"key: apply.level.1, reason: not in the configuration, so 06901234567892 gets no batch though it is short; "
        "add apply.level.1 to the configuration file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ServiceConfig settings = c.settings;
    settings.rest = "[logger]\nlanguage = \"en\"\n";
    writeConfig(settings);
    std::string out;
    EXPECT_EQ(run({"--once"}, out), 3) << out;
    for (const std::string& said : c.says) EXPECT_NE(out.find(said), std::string::npos) << said << "\n" << out;
    EXPECT_NE(out.find("snstock: run ended: 1 product, 1 rule, 0 batches stored (0 serial numbers), 1 failed"),
              std::string::npos)
        << out;
    EXPECT_EQ(stored("06901234567892"), 0);
  }
}

}  // namespace
}  // namespace snstock
