// The parts of the operator commands and of the start-up line that need no
// server: the unknown-key findings, what --check says of a configuration it
// cannot use, the journal as --check and --report see it, the pending
// answers --report counts, and the announced time of the first run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/startup.h"
#include "config/formats.h"
#include "config/reader.h"
#include "operator/check.h"
#include "operator/inspect.h"
#include "operator/report.h"
#include "test_clock.h"
#include "test_support.h"

namespace snstock {
namespace {

std::vector<std::string> warnings(const std::string& toml) {
  config::Value tree;
  Error e = config::parse(config::Format::toml, toml, tree);
  EXPECT_FALSE(e) << e.text();
  std::vector<std::string> out;
  for (const Finding& f : unknownKeyFindings(tree)) {
    EXPECT_EQ(f.mark, Finding::Mark::Warn);
    out.push_back(f.text);
  }
  return out;
}

TEST(CheckKeys, UnknownKeysAreNamedWithTheNearestKnownOne) {
  struct Case {
    const char* toml;
    const char* said;  // nullptr: nothing to say
  } cases[] = {
      {"[apply]\nthreshhold = 1000\n", "unknown key apply.threshhold (did you mean apply.threshold?)"},
      {"[apply]\nThreshold = 1000\n", "case-sensitive: did you mean apply.threshold?"},
      {"[apply.info]\nenvironment = \"test\"\n", "apply.info.environment (keys here are case-sensitive: did you mean apply.info.ENVIRONMENT?)"},
      {"[apply.test]\nSoapUrl = \"u\"\nSoapPas = \"p\"\n", "apply.test.SoapPas (did you mean apply.test.SoapPass?)"},
      {"[apply.level]\n1 = 10\n-2 = 20\nx = 3\n", "unknown key apply.level.x: it is ignored"},
      {"[apply]\nzzzzzzzz = 1\n", "unknown key apply.zzzzzzzz: it is ignored"},
      {"[aply]\nthreshold = 1\n", "unknown key aply (did you mean apply?)"},
      // The database and logger sections are read without regard to case and
      // punctuation, and the statement trace's settings may stand in the
      // database section itself.
      {"[database.default]\nmax_idle = 1\nhots = \"db\"\n", "database.default.hots (did you mean database.default.host?)"},
      {"[Database]\nhost = \"db\"\nDEBUG = true\nlevel = \"all\"\n[database.logger]\npath = \"x\"\n", nullptr},
      {"[logger]\npaht = \"log\"\n", "unknown key logger.paht (did you mean logger.path?)"},
      {"[logger.default]\nlevel = \"all\"\nrotate_size = \"10M\"\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    std::vector<std::string> got = warnings(c.toml);
    if (!c.said) {
      EXPECT_TRUE(got.empty()) << got.front();
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(c.said), std::string::npos) << got[0];
  }
}

TEST(CheckKeys, TheExampleConfigurationHasNoUnknownKey) {
  for (const char* example : {"/config.example.toml", "/packaging/windows/config.example.toml"}) {
    SCOPED_TRACE(example);
    std::vector<std::string> got = warnings(testing::readFile(std::string(SNSTOCK_SOURCE_DIR) + example));
    EXPECT_TRUE(got.empty()) << got.front();
  }
}

namespace fs = std::filesystem;

config::Options quietOptions() {
  config::Options options;
  options.reports = false;
  options.watch = false;
  return options;
}

// A configuration folder override that leaves nothing to search is named,
// with why.
// The login --check shows is read from link as the driver reads it: a
// braced value may hold ';', and nothing of the password shows.
TEST(CheckConfig, TheLoginIsReadFromLinkWithTheBracesRule) {
  auto login = [](const std::string& link) {
    return inspect::describeLogin(config::Value(config::Table{
        {"database", config::Value(config::Table{{"type", "mssql"}, {"link", config::Value(link)}})}}));
  };
  const std::string shown = login("server=db1,1433;uid=sa;pwd={Xy;port=Secret55};database=stock");
  EXPECT_EQ(shown.find("Secret55"), std::string::npos) << shown;
  EXPECT_NE(shown.find("host db1,1433"), std::string::npos) << shown;
  EXPECT_NE(shown.find("database stock, user sa"), std::string::npos) << shown;
  const std::string broken = login("server=db1;pwd={Xy;port=Secret55");
  EXPECT_EQ(broken.find("Secret55"), std::string::npos) << broken;
}

TEST(CheckConfig, AMissingConfigDirIsNamed) {
  testing::TempDir dir;
  testing::writeFile(dir / "plain-file", "x");
  struct Case {
    fs::path given;
    const char* why;
  } cases[] = {{dir / "missing", "does not exist"}, {dir / "plain-file", "is not a folder"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given.string());
    config::Options options = quietOptions();
    options.directory = c.given;
    config::Reader reader(options, nullptr);
    const inspect::ConfigFile file = inspect::loadConfig(reader, c.given);
    EXPECT_FALSE(file.path);
    EXPECT_EQ(inspect::searchedText(file), "nothing: the configuration folder " + c.given.string() +
                                               " (--config-dir or SNSTOCK_CONFIG_DIR) " + c.why);
  }
}

// A file that is there but cannot be read says the system's reason. The
// read is made by an unprivileged process (root reads a file whatever its
// mode), in a child so that this process keeps its identity.
TEST(CheckConfig, AnUnreadableFileGivesTheSystemsReason) {
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  testing::writeFile(dir / "config.toml", "[apply]\nthreshold = 1\n");
  ASSERT_EQ(::chmod((dir / "config.toml").c_str(), 0), 0);
  config::Options options = quietOptions();
  options.searchDirectories = {dir.path()};
  config::Reader reader(options, nullptr);

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    std::string said;
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      said = "skip: cannot drop root's privileges";
    } else {
      const inspect::ConfigFile file = inspect::loadConfig(reader);
      said = file.error.text();
    }
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (said.starts_with("skip:")) GTEST_SKIP() << said;
  EXPECT_EQ(said, "\"" + (dir / "config.toml").string() + "\" cannot be read: Permission denied");
}

// Runs with the working directory set to `dir`, as the service's relative
// archive paths need.
class InFolder {
 public:
  explicit InFolder(const fs::path& dir) : before_(fs::current_path()) { fs::current_path(dir); }
  ~InFolder() { fs::current_path(before_); }

 private:
  fs::path before_;
};

std::string answerWith(int first, int n) {
  std::string list;
  for (int i = 0; i < n; ++i) list += "<SerialNo>010690123456789221" + std::to_string(first + i) + "</SerialNo>";
  return "<?xml version=\"1.0\"?><S:Envelope xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\"><S:Body>"
         "<ns2:serialNumbersResponse xmlns:ns2=\"urn:tracelink:soap\"><SNResponse><RandomizedNumberList>" +
         list + "</RandomizedNumberList></SNResponse></ns2:serialNumbersResponse></S:Body></S:Envelope>";
}

// The journal as --check and --report see it: absolute folders, counts and
// ages, read without touching anything; and what its pending answers add to
// the stock before the next run reads it.
TEST(JournalView, PendingAnswersAreCountedByWhatTheirArchivesHold) {
  testing::TempDir work;
  InFolder in(work.path());
  {
    const inspect::JournalView none = inspect::viewJournal();
    EXPECT_FALSE(none.exists);
    EXPECT_EQ(none.pending, work.path() / "doc/request/pending");
    EXPECT_EQ(none.failed, work.path() / "doc/request/failed");
    EXPECT_EQ(inspect::foldersText(none), "archive " + (work.path() / "doc/request").string() + "; journal " +
                                              (work.path() / "doc/request/pending").string() + ", " +
                                              (work.path() / "doc/request/failed").string());
  }

  const journal::Journal journal;
  auto add = [&](const std::string& archive, const std::string& resCode, const std::string* body) {
    if (body) testing::writeFile(work / archive, *body);
    Error error;
    journal::Batch batch;
    batch.archivePath = archive;
    batch.resCode = resCode;
    batch.batchSize = 500;
    journal.add(batch, error);
    ASSERT_FALSE(error) << error.text();
  };
  const std::string five = answerWith(100000, 5), three = answerWith(200000, 3), stored = answerWith(300000, 2);
  const std::string fault = "<S:Envelope xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\"><S:Body>"
                            "<S:Fault><faultcode>S:Server</faultcode><faultstring>quota</faultstring></S:Fault>"
                            "</S:Body></S:Envelope>";
  add("doc/request/202401/a.xml", "A", &five);
  add("doc/request/202401/b.xml", "A", &three);
  add("doc/request/202401/c.xml", "B", &stored);   // committed, its marker left behind
  add("doc/request/202401/d.xml", "B", &fault);    // a fault answer: stores nothing
  add("doc/request/202401/e.xml", "C", nullptr);   // never reached the disk
  testing::writeFile(journal.pendingDir() / "broken.json", "{");
  testing::writeFile(journal.pendingDir() / ".x.json.1.2.tmp", "half");  // a writer's, at work
  testing::writeFile(journal.failedDir() / "old.json", "{}");

  const inspect::JournalView v = inspect::viewJournal();
  EXPECT_TRUE(v.exists);
  EXPECT_FALSE(v.error) << v.error.text();
  EXPECT_EQ(v.pendingEntries.size(), 6u);
  EXPECT_EQ(v.failedEntries.size(), 1u);
  EXPECT_GE(inspect::oldestAge(v.pendingEntries), 0);
  EXPECT_TRUE(fs::exists(journal.pendingDir() / ".x.json.1.2.tmp")) << "a look changes nothing";

  std::vector<inspect::JournalEntry> entries = v.pendingEntries;
  // A marker written before the request went out, whose answer never came.
  inspect::JournalEntry sent;
  sent.marker.batch.resCode = "C";
  sent.marker.batch.batchSize = 500;
  entries.push_back(sent);
  const PendingForecast f = forecastPending(entries, [](const std::string& serial) {
    return serial == "010690123456789221300000";
  });
  EXPECT_EQ(f.answers, 7);
  EXPECT_EQ(f.serials, 8);
  EXPECT_EQ(f.alreadyStored, 1);
  EXPECT_EQ(f.unreadable, 3);  // the fault, the missing archive, the broken marker
  EXPECT_EQ(f.withoutNumbers, 1);
  ASSERT_TRUE(f.codes.contains("A"));
  EXPECT_EQ(f.codes.at("A").serials, 8);
  EXPECT_EQ(f.codes.at("A").answers, 2);
  EXPECT_FALSE(f.codes.contains("B"));
  ASSERT_TRUE(f.codes.contains("C"));
  EXPECT_EQ(f.codes.at("C").serials, 0);
  EXPECT_EQ(f.codes.at("C").withoutNumbers, 1);
}

TEST(JournalView, AgesReadAsAPersonWouldSayThem) {
  EXPECT_EQ(inspect::ageText(0), "0 s");
  EXPECT_EQ(inspect::ageText(59), "59 s");
  EXPECT_EQ(inspect::ageText(61), "1 min");
  EXPECT_EQ(inspect::ageText(3 * 3600 + 12 * 60 + 5), "3 h 12 min");
  EXPECT_EQ(inspect::ageText(2 * 86400 + 4 * 3600 + 59), "2 d 4 h");
}

TEST(StartupLine, NamesTheFileAndTheFirstFiringSecond) {
  using namespace std::chrono;
  testing::TempDir dir;
  config::Options options;
  options.searchDirectories = {dir.path()};
  options.reports = false;
  options.watch = false;
  testing::TestClock clock;
  const auto day = sys_days{year{2026} / 5 / 1};
  {
    config::Reader reader(options, nullptr);
    // Started in second 29: the first evaluation falls in second 30.
    const std::string line = cli::startupLine(reader, day + 9h + 5min + 29s + 500ms, clock);
    EXPECT_NE(line.find("snstock " SNSTOCK_VERSION " started"), std::string::npos) << line;
    EXPECT_NE(line.find("config.toml not found (searched: 1. " + dir.path().string() + ", 2. " +
                        (dir.path() / "config").string() + ")"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("first run at 2026-05-01 09:05:30\n"), std::string::npos) << line;
    // Started in a firing second: that one is past, the next comes.
    EXPECT_NE(cli::startupLine(reader, day + 23h + 59min + 30s + 200ms, clock).find("first run at 2026-05-02 00:00:00"),
              std::string::npos);
  }
  testing::writeFile(dir / "config.toml", "[apply]\nthreshold = 1\n");
  config::Reader reader(options, nullptr);
  EXPECT_NE(cli::startupLine(reader, day, clock).find("; configuration " + (dir / "config.toml").string() + ";"),
            std::string::npos);
}

}  // namespace
}  // namespace snstock
