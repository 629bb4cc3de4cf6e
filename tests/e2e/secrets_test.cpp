// Passwords kept out of the configuration, end to end with the built binary,
// the SQL Server stand-in and the serial-number simulator: with the database
// and service passwords only in files (passFile, SoapPassFile) or only as
// systemd credentials ($CREDENTIALS_DIRECTORY), --once stores its batch; a
// missing password file is a set-up error naming the file, never a password;
// the database password goes only over TLS that was verified.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/value.h"
#include "db/database.h"
#include "sim_support.h"
#include "e2e_support.h"
#include "test_support.h"

namespace snstock {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr const char* kGtin = "06901234567892";
// ';', '{' and '}' would end or open a value of the connection string: the
// login only succeeds when the password reaches the server as one value.
constexpr const char* kDbPassword = "db;pw}{=x;}";

class Secrets : public testing::EndToEndTest {
 protected:
  void SetUp() override {
    useDatabase("gives its login a password of its own", {.password = kDbPassword});
    startSimulator();
    addCompany("6901234");
    addProduct("P-1", std::string("[{\"GTIN\":\"") + kGtin + "\",\"Level\":1,\"Type\":0}]", 1);
  }

  // A configuration without a password: `dbKeys` and `soapKeys` add what
  // the test needs to the database node and the environment.
  std::string config(const std::string& dbKeys, const std::string& soapKeys) const {
    return EndToEndTest::config({.threshold = "threshold = 100",
                                 .levels = "1 = 100\n",
                                 .info = "Sender = \"S\"\nReceiver = \"R\"\nENVIRONMENT = \"test\"\n",
                                 .soap = soapKeys + "\n",
                                 .passwords = false,
                                 .database = dbKeys + "\n"});
  }

  // Runs --once with `env` (NAME=value) in its environment; returns the output.
  std::string runOnce(const std::string& configText, const std::vector<std::string>& env, int expected) {
    testing::writeFile(work_ / "config.toml", configText);
    std::string out;
    const int status = run({"--once"}, out, env);
    EXPECT_EQ(status, expected) << out;
    for (const char* secret : {kDbPassword, testing::kSimPassword})
      EXPECT_EQ(out.find(secret), std::string::npos) << "a password in the output: " << out;
    if (fs::exists(work_ / "doc"))
      for (const fs::directory_entry& e : fs::recursive_directory_iterator(work_ / "doc")) {
        if (e.is_regular_file()) {
          EXPECT_EQ(testing::readFile(e.path()).find(kDbPassword), std::string::npos) << e.path();
        }
      }
    return out;
  }

  int64_t batches() { return scalar("select count(*) as n from sn_record"); }
  TempDir secrets_;
};

TEST_F(Secrets, PasswordFilesServeTheDatabaseAndTheService) {
  // As an editor or `echo` leaves them: with a line feed, or CR LF.
  testing::writeFile(secrets_ / "db-pass", std::string(kDbPassword) + "\n");
  testing::writeFile(secrets_ / "soap-pass", std::string(testing::kSimPassword) + "\r\n");
  const std::string cfg = config("passFile = \"" + (secrets_ / "db-pass").string() + "\"",
                                 "SoapPassFile = \"" + (secrets_ / "soap-pass").string() + "\"");
  ASSERT_EQ(cfg.find("pass ="), std::string::npos);
  runOnce(cfg, {}, 0);
  EXPECT_EQ(batches(), 1);
}

TEST_F(Secrets, CredentialsServeTheDatabaseAndTheService) {
  testing::writeFile(secrets_ / "db-pass", kDbPassword);
  testing::writeFile(secrets_ / "soap-pass.test", testing::kSimPassword);
  runOnce(config("", ""), {"CREDENTIALS_DIRECTORY=" + secrets_.path().string()}, 0);
  EXPECT_EQ(batches(), 1);

  // The configuration's own password file wins over a credential.
  ASSERT_FALSE(db_->getAll("update sn_record set freeAmount = 0").error);  // short again
  testing::writeFile(secrets_ / "db-pass", "not-the-password");
  testing::writeFile(secrets_ / "own-db-pass", kDbPassword);
  runOnce(config("passFile = \"" + (secrets_ / "own-db-pass").string() + "\"", ""),
          {"CREDENTIALS_DIRECTORY=" + secrets_.path().string()}, 0);
  EXPECT_EQ(batches(), 2);
}

// --check knows the file keys and warns where others can read a password:
// in the configuration file, or in a password file.
TEST_F(Secrets, CheckWarnsWhereOthersCanReadAPassword) {
  testing::writeFile(secrets_ / "db-pass", kDbPassword);
  fs::permissions(secrets_ / "db-pass", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  testing::writeFile(work_ / "config.toml",
                     config("passFile = \"" + (secrets_ / "db-pass").string() + "\"",
                            std::string("SoapPass = \"") + testing::kSimPassword + "\""));
  fs::permissions(work_ / "config.toml", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  std::string out;
  testing::run(testing::serviceCommand({"--check"}), out, work_.path());
  EXPECT_NE(out.find("WARN secrets: " + (work_ / "config.toml").string() +
                     " is readable by others (mode 0604) and holds a password (apply.test.SoapPass)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("WARN secrets: the password file " + (secrets_ / "db-pass").string() +
                     " (database passFile) is readable by others (mode 0604)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("OK   database: logged in"), std::string::npos) << out;
  EXPECT_EQ(out.find("unknown key"), std::string::npos) << out;
  EXPECT_EQ(out.find(kDbPassword), std::string::npos) << out;
  EXPECT_EQ(out.find(testing::kSimPassword), std::string::npos) << out;
}

// A missing file stops what needs it, says which file, and shows no password:
// the database's ends the run before it starts, the service's fails the
// request (nothing is sent) and the run goes on.
TEST_F(Secrets, AMissingPasswordFileIsASetUpErrorNamingTheFile) {
  const fs::path missing = secrets_ / "no-such-file";
  testing::writeFile(secrets_ / "db-pass", kDbPassword);

  std::string out = runOnce(config("passFile = \"" + missing.string() + "\"", ""), {}, 1);
  EXPECT_NE(out.find("run could not be set up: database: cannot read the password file " + missing.string() +
                     " (passFile): No such file or directory"),
            std::string::npos)
      << out;

  out = runOnce(config("passFile = \"" + (secrets_ / "db-pass").string() + "\"",
                       "SoapPassFile = \"" + missing.string() + "\""),
                {}, 3);
  EXPECT_NE(out.find("cannot read the password file " + missing.string() +
                     " (apply.test.SoapPassFile): No such file or directory"),
            std::string::npos)
      << out;
  EXPECT_EQ(testing::count(testing::readFile(work_ / "sim.log"), "\n"), 1u) << "a request was sent";
  EXPECT_EQ(batches(), 0);

  // A password given twice is refused rather than guessed at.
  out = runOnce(config("pass = \"x\"\npassFile = \"" + (secrets_ / "db-pass").string() + "\"", ""), {}, 1);
  EXPECT_NE(out.find("both pass and passFile are set"), std::string::npos) << out;
}

// The database password goes only over TLS whose certificate was verified,
// unless the configuration opts out. The stand-in's log shows whether a
// login arrived; --check and --once name the setting that would let it.
class DatabaseTls : public testing::EndToEndTest {};

TEST_F(DatabaseTls, TheLoginTravelsOnlyOverAVerifiedLink) {
  const std::string ca = testing::standinCertificates().ca.string();
  struct Case {
    const char* name;
    testing::StandinOptions standin;
    std::string keys;  // of the database node
    std::string said;  // by --check
    bool loggedIn;
  } cases[] = {
      {"the default, the server offers no TLS", {.tls = false}, "", "encrypt = \"mandatory\" needs TLS", false},
      {"a certificate the CA did not sign", {.foreignCertificate = true}, "caFile = \"" + ca + "\"",
       "not trusted by caFile (" + ca + "); give caFile", false},
      {"the default, a certificate of no trusted CA", {}, "", "give caFile", false},
      {"the CA that signed it", {}, "caFile = \"" + ca + "\"", "OK   database: logged in", true},
      {"the explicit trust", {.foreignCertificate = true}, "trustServerCertificate = true",
       "WARN database: trustServerCertificate = true: any certificate is accepted", true},
      {"the opt-out, the server offers no TLS", {.tls = false}, "encrypt = \"optional\"",
       "WARN database: encrypt = \"optional\": a server (or anyone between) that offers no TLS", true},
  };
  for (const Case& c : cases) {
    useDatabase("reads the stand-in's log", c.standin);
    // A node with a key of TLS of its own gets no other.
    writeConfig({.database = (c.keys.empty() ? std::string("# encrypt: the default") : c.keys) + "\n"});
    std::string out;
    run({"--check"}, out);
    EXPECT_NE(out.find(c.said), std::string::npos) << c.name << ": " << out;
    const std::string standinLog = database_->standin().log();
    EXPECT_EQ(standinLog.find("] login:") != std::string::npos, c.loggedIn) << c.name << ": " << standinLog;
    expectNoPasswordIn(out);
  }

  // A run is a set-up failure that names the fix, and sends no login.
  useDatabase("reads the stand-in's log", {.tls = false});
  writeConfig({.database = "# encrypt: the default\n"});
  std::string out;
  EXPECT_NE(run({"--once"}, out), 0) << out;
  EXPECT_NE(out.find("encrypt = \"optional\""), std::string::npos) << out;
  EXPECT_EQ(database_->standin().log().find("] login:"), std::string::npos) << database_->standin().log();
}

}  // namespace
}  // namespace snstock
