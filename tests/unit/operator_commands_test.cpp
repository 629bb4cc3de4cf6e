// The parts of --check and of the start-up line that need no server: the
// unknown-key findings and the announced time of the first run.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli/startup.h"
#include "config/formats.h"
#include "config/reader.h"
#include "lib/apply/check.h"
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
  std::vector<std::string> got = warnings(testing::readFile(std::string(SNSTOCK_SOURCE_DIR) + "/config.example.toml"));
  EXPECT_TRUE(got.empty()) << got.front();
}

TEST(StartupLine, NamesTheFileAndTheFirstFiringSecond) {
  using namespace std::chrono;
  testing::TempDir dir;
  config::Options options;
  options.searchDirectories = {dir.path()};
  options.reports = false;
  options.watch = false;
  testing::UtcClock clock;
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
