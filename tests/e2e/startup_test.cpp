// The built binary as an operator starts it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace snstock {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::TempDir;

// The end of the first firing second (0 or 30) that the scheduler of a
// process started at `start` evaluates: its grid begins about a second after
// the start. Local seconds equal epoch seconds modulo 30 in every zone whose
// offset is whole minutes.
std::chrono::system_clock::time_point afterFirstFiring(std::chrono::system_clock::time_point start) {
  using namespace std::chrono;
  auto firing = ceil<seconds>(start + 1200ms);
  while (firing.time_since_epoch().count() % 30 != 0) firing += 1s;
  return firing + 1s;
}

// Runs the binary with `args` and keeps one of its streams: the shell drops
// the other, so a text on the wrong stream shows.
int runKeeping(const char* stream, const std::vector<std::string>& args, std::string& output,
               const std::filesystem::path& work) {
  std::string redirect = std::string(stream) == "stdout" ? "2>/dev/null" : "2>&1 >/dev/null";
  std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirect, SNSTOCK_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::run(argv, output, work, 30s);
}

// Without a configuration the service starts and keeps running, and says
// why its runs cannot be set up: once, not at every firing.
TEST(Startup, WithoutConfigurationKeepsRunningAndSaysWhyOnce) {
  TempDir work;
  TempDir logs;
  auto out = logs / "output.txt";
  auto started = std::chrono::system_clock::now();
  Child service(testing::serviceCommand({}), out, work.path());
  // Still running through two firing seconds, whose runs meet no
  // configuration: a wait that times out means no exit.
  auto until = afterFirstFiring(started) + 30s + 500ms;
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::system_clock::now());
  EXPECT_EQ(service.wait(limit), -1) << testing::readFile(out);
  const std::string text = testing::readFile(out);
  // The start-up line, naming the folders searched, then the first run's
  // reason, once.
  EXPECT_EQ(text.rfind("snstock " SNSTOCK_VERSION " started; configuration file config.toml not found (searched: 1. ", 0),
            0u)
      << text;
  const std::string line = "snstock: run could not be set up: Configuration file \"config.toml\" not found; "
                           "searched folders: 1. \"" + work.path().string() + "\", 2. \"" +
                           (work.path() / "config").string() + "\"";
  EXPECT_NE(text.find("\n" + line), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  // Nothing written into the working directory.
  EXPECT_TRUE(std::filesystem::is_empty(work.path()));
}

// --once that cannot set the run up ends with status 1 and the real reason.
TEST(Startup, OnceThatCannotSetUpTheRunSaysTheRealReason) {
  TempDir work;
  const std::string file = (work.path() / "config.toml").string();
  struct Case {
    const char* name;
    const char* config;  // nullptr: no file at all
    std::string reason;  // how the reason starts
    const char* alsoHas;
  } cases[] = {
      {"no file", nullptr,
       "Configuration file \"config.toml\" not found; searched folders: 1. \"" + work.path().string() + "\"",
       ""},
      {"parse error", "[apply]\nthreshold = 1\n[database\n",
       "Cannot parse configuration file \"" + file + "\": ", "(line 3, column "},
      {"no database section", "[apply]\nthreshold = 1\n", "the configuration has no database section", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    if (c.config) testing::writeFile(file, c.config);
    std::string err;
    EXPECT_EQ(runKeeping("stderr", {"--once", "--no-config-reports"}, err, work.path()), 1) << err;
    // The folders it would have worked in, then the reason.
    const std::string folders = "snstock: archive " + (work.path() / "doc/request").string() + "; journal " +
                                (work.path() / "doc/request/pending").string() + ", " +
                                (work.path() / "doc/request/failed").string() + "\n";
    EXPECT_EQ(err.rfind(folders + "snstock: run could not be set up: " + c.reason, 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    EXPECT_NE(err.find(c.alsoHas), std::string::npos) << err;
  }
}

TEST(Startup, OptionsThatEndTheProcessAtOnce) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* stream;  // where the text goes; the other stream stays empty
    const char* textHas;
  };
  const Case cases[] = {
      {{"--help"}, 0, "stdout", "Usage: snstock"},
      {{"--version"}, 0, "stdout", "snstock " SNSTOCK_VERSION "\n"},
      {{"--bogus"}, 2, "stderr", "Usage: snstock"},
      {{"--config-file"}, 2, "stderr", "Usage: snstock"},
      {{"--config-dir", "--once"}, 2, "stderr", "Usage: snstock"},
      {{"stray"}, 2, "stderr", "Usage: snstock"},
  };
  TempDir work;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const char* other = std::string(c.stream) == "stdout" ? "stderr" : "stdout";
    std::string text, otherText;
    EXPECT_EQ(runKeeping(c.stream, c.args, text, work.path()), c.status) << text;
    EXPECT_NE(text.find(c.textHas), std::string::npos) << text;
    EXPECT_EQ(runKeeping(other, c.args, otherText, work.path()), c.status);
    EXPECT_EQ(otherText, "") << other;
  }
}

}  // namespace
}  // namespace snstock
