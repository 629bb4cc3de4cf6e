// What the built binary tells an operator who made a mistake, end to end:
// each failure names its fix (--check and --once), a service that cannot
// work says so in systemd's status line until it works again, whatever it
// writes is no one else's to read, the installed configuration folder is
// searched, and the log speaks English on request.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "notify_manager.h"
#include "platform/posix/fd.h"
#include "sim_support.h"
#include "test_support.h"

namespace snstock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Whoever runs the tests, the binary meets a file it may not read: as root
// (who reads everything) it runs as nobody.
std::vector<std::string> asAnotherUser(std::vector<std::string> argv) {
  if (::geteuid() != 0) return argv;
  argv.insert(argv.begin(), {"/usr/bin/env", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return argv;
}

// The user the binary runs as under asAnotherUser().
std::string otherUser() { return ::geteuid() == 0 ? "nobody" : ""; }

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string lower(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

// Drops the line that starts with `key`.
std::string withoutLine(std::string text, const std::string& key) {
  const size_t at = text.find("\n" + key);
  if (at == std::string::npos) return text;
  return text.erase(at + 1, text.find('\n', at + 1) - at);
}

class OperatorHelp : public testing::EndToEndTest {
 protected:
  void SetUp() override { useDatabase("expects the database at 127.0.0.1 with the test's own login"); }
};

// Each failure an operator meets first names what to change: the key or
// file a password came from, SoapCaFile, SoapUrl's host and port.
TEST_F(OperatorHelp, EachFailureNamesItsFix) {
  using Settings = testing::ServiceConfig;
  const std::string passFile = (work_ / "db-pass").string();
  testing::writeFile(passFile, "Wrong#2\n");
  ::chmod(passFile.c_str(), 0600);
  Settings fromFile;
  fromFile.passwords = false;
  fromFile.soap = std::string("SoapPass = \"") + testing::kSimPassword + "\"\n";
  fromFile.database = "passFile = \"" + passFile + "\"\n";
  struct Case {
    const char* name;
    Settings settings;
    bool tls;
    std::function<std::string(std::string)> edit;  // of the written configuration
    std::string checkSays;
    std::string onceSays;  // empty: --once is not tried
  } cases[] = {
      {"wrong password in pass", Settings::with(&Settings::dbPass, "Wrong#1"), false, nullptr,
       "the password comes from pass in the configuration; check it and user",
       "snstock: runs fail until this is put right: "},
      {"wrong password in passFile", fromFile, false, nullptr,
       "the password comes from passFile (" + passFile + "); check it and user",
       "the password comes from passFile (" + passFile + ")"},
      {"certificate of an unknown CA", {}, true,
       [](std::string c) { return withoutLine(std::move(c), "SoapCaFile"); },
       "this system does not trust the service's certificate: name the CA that signed it in SoapCaFile in "
       "[apply.test]",
       ""},
      {"nothing listens", {}, false,
       [](std::string c) {
         const size_t at = c.find(":", c.find("SoapUrl = \"http://") + 18);
         return c.replace(at + 1, c.find('/', at) - at - 1, std::to_string(testing::freePort()));
       },
       "nothing answers at the host and port of SoapUrl in [apply.test]", ""},
      {"database not listening", {}, false,
       [](std::string c) {
         const size_t at = c.find("port = \"") + 8;
         return c.replace(at, c.find('"', at) - at, std::to_string(testing::freePort()));
       },
       "cannot reach the database server at 127.0.0.1:", "check [database] host and port"},
      {"unknown host", {}, false,
       [](std::string c) {
         // Plain HTTP to a host other than loopback: allowed on purpose here.
         c = replaced(std::move(c), "SoapTimeout = 20\n", "SoapTimeout = 20\nSoapAllowPlainHttp = true\n");
         return replaced(std::move(c), "127.0.0.1:", "no-such-host.invalid:");
       },
       "check the host name in SoapUrl in [apply.test]", ""},
  };
  addCompany("6901234");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(startSimulator({}, c.tls));
    std::string text = config(c.settings);
    if (c.edit) text = c.edit(text);
    testing::writeFile(work_ / "config.toml", text);
    std::string out;
    EXPECT_EQ(run({"--check"}, out), 1) << out;
    EXPECT_NE(out.find(c.checkSays), std::string::npos) << out;
    for (size_t at = out.find("FAIL"); at != std::string::npos; at = out.find("FAIL", at + 1))
      EXPECT_EQ(lower(out.substr(at, out.find('\n', at) - at)).find("select "), std::string::npos) << out;
    expectNoPasswordIn(out);
    if (c.onceSays.empty()) continue;
    EXPECT_EQ(run({"--once"}, out), 3) << out;
    EXPECT_NE(out.find(c.onceSays), std::string::npos) << out;
    EXPECT_NE(out.find(c.checkSays), std::string::npos) << out;
    // The line outside the log names the fix, not the statement.
    const size_t blocked = out.find("snstock: runs fail until this is put right: ");
    ASSERT_NE(blocked, std::string::npos) << out;
    EXPECT_EQ(lower(out.substr(blocked, out.find('\n', blocked) - blocked)).find("select "), std::string::npos)
        << out;
  }
}

// A file it may not read names the user it runs as, the file's owner and
// mode, and the usual remedy.
TEST_F(OperatorHelp, AFileItMayNotReadNamesUserOwnerAndMode) {
  fs::permissions(work_.path(), fs::perms::all);
  writeConfig();
  ::chmod((work_ / "config.toml").c_str(), 0600);
  if (::geteuid() != 0) ::chmod((work_ / "config.toml").c_str(), 0);
  std::string out;
  EXPECT_EQ(testing::run(asAnotherUser(testing::serviceCommand({"--once", "--no-config-reports"})), out,
                         work_.path()),
            1)
      << out;
  EXPECT_NE(out.find("snstock: run could not be set up: Cannot read configuration file \"" +
                     (work_ / "config.toml").string() + "\": Permission denied; the user " + otherUser()),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" must be able to read it (it is "), std::string::npos) << out;
  EXPECT_NE(out.find(", mode 640)"), std::string::npos) << out;
}

// A service whose configuration it cannot read is not quietly "active": its
// status names the file and the fix until a run can be set up again.
TEST_F(OperatorHelp, TheServiceStatusNamesTheProblemUntilItIsGone) {
  testing::NotifyManager m;
  ASSERT_TRUE(m.bind(/*otherUsers=*/true));
  fs::permissions(work_.path(), fs::perms::all);
  writeConfig({.rest = "[logger]\nstdout = true\n"});
  const std::string file = (work_ / "config.toml").string();
  ::chmod(file.c_str(), ::geteuid() == 0 ? 0600 : 0);

  std::vector<std::string> argv = testing::serviceCommand({});
  // The other user runs a copy in the open working folder: the build tree
  // may lie in a folder only its owner may enter.
  for (std::string& a : argv)
    if (a == SNSTOCK_BIN) {
      const fs::path copy = work_ / "snstock";
      fs::copy_file(a, copy, fs::copy_options::overwrite_existing);
      fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
      a = copy.string();
    }
  argv.insert(argv.begin(), {"/usr/bin/env", "NOTIFY_SOCKET=" + m.path});
  testing::Child service(asAnotherUser(argv), m.dir / "output.txt", work_.path());

  const std::string problem = m.status("not working", 40s);
  EXPECT_NE(problem.find("not working: Cannot read configuration file \"" + file + "\": Permission denied"),
            std::string::npos)
      << problem;
  EXPECT_NE(problem.find("— run snstock --check as "), std::string::npos) << problem;

  ::chmod(file.c_str(), 0644);
  const std::string cleared = m.status("scheduled", 40s);
  EXPECT_EQ(cleared, "scheduled: a run at seconds 0 and 30");
  service.stop();
  const std::string output = testing::readFile(m.dir / "output.txt");
  EXPECT_EQ(testing::count(output, "snstock: run could not be set up: Cannot read configuration file"), 1u)
      << output;
  EXPECT_NE(output.find("snstock: runs can be set up again\n"), std::string::npos) << output;
  expectNoPasswordIn(output);
}

// Started under the common umask 022, a run that stores a batch leaves its
// archive, journal and log without any access for others.
TEST_F(OperatorHelp, NothingItWritesIsReadableByOthers) {
  startSimulator();
  addCompany("6901234");
  addProduct("P-100", testing::oneRule("06901234567892"), 1);
  addStock("06901234567892", 100);
  writeConfig({.rest = "[logger]\npath = \"" + (work_ / "log").string() + "\"\n"});
  std::vector<std::string> argv = testing::serviceCommand({"--once"});
  std::string line = "umask 022; exec";
  for (const std::string& a : argv) line += " '" + a + "'";
  std::string out;
  ASSERT_EQ(testing::run({"/bin/sh", "-c", line}, out, work_.path()), 0) << out;
  ASSERT_GT(scalar("select count(*) as n from sn_code"), 0) << out;
  size_t seen = 0;
  for (const fs::path& top : {work_ / "doc", work_ / "log"})
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      ++seen;
      const fs::perms p = fs::status(e.path()).permissions();
      EXPECT_EQ(p & fs::perms::others_all, fs::perms::none) << e.path();
      EXPECT_EQ(p & fs::perms::group_write, fs::perms::none) << e.path();
    }
  EXPECT_GE(seen, 4u) << "archive, its month, the answer, the log";
}

// Installed as the package installs it (/etc/snstock/config.toml), the
// configuration is found from any working folder without --config-dir. The
// binary sees an /etc/snstock of the test's own in a mount namespace.
TEST_F(OperatorHelp, TheInstalledConfigurationIsFound) {
  startSimulator();
  TempDir upper, scratch, elsewhere;
  const std::string script =
      "mount --make-rprivate / && mount -t overlay overlay -o lowerdir=/etc,upperdir=" + upper.path().string() +
      ",workdir=" + scratch.path().string() + " /etc && mkdir -p /etc/snstock && cp '" +
      (work_ / "config.toml").string() + "' /etc/snstock/config.toml && cd '" + elsewhere.path().string() +
      "' && exec '" + testing::serviceCommand({}).back() + "' --check";
  writeConfig();
  std::string out;
  const int status = testing::run({"/usr/bin/env", "unshare", "--mount", "/bin/sh", "-c", script}, out);
  if (out.find("unshare:") != std::string::npos || out.find("mount:") != std::string::npos)
    GTEST_SKIP() << "no mount namespace here: " << out;
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("OK   configuration: using /etc/snstock/config.toml"), std::string::npos) << out;
}

// [logger] language = "en": every catalogue line in English behind its key,
// at the same level; without it the lines are the catalogue's as before.
TEST_F(OperatorHelp, AnEnglishLogOnRequest) {
  addCompany("6901234");
  addProduct("P-100", testing::oneRule("06901234567892"), 1);
  addStock("06901234567892", 5000);
  writeConfig({.rest = "[logger]\nlanguage = \"en\"\n"});
  std::string out = run({"--once"}, 0);
  EXPECT_NE(out.find(": [APLY_GPROD_INFO] starting on a product; product code: P-100 \n"), std::string::npos)
      << out;
  EXPECT_NE(out.find(": [APLY_CHECK_FREEMORE] free serial numbers above the threshold; GTIN/SSCC: "
                     "06901234567892, free: 5000, threshold: 1000 \n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("码申请"), std::string::npos) << out;

  writeConfig();
  out = run({"--once"}, 0);
  EXPECT_NE(out.find(": 码申请:开始处理申请;产品代码:P-100 \n"), std::string::npos) << out;
  EXPECT_EQ(out.find("[APLY_"), std::string::npos) << out;
}

}  // namespace
}  // namespace snstock
