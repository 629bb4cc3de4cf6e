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

TEST(Startup, WithoutConfigurationStartsAndKeepsRunningSilently) {
  TempDir work;
  TempDir logs;
  auto out = logs / "output.txt";
  auto started = std::chrono::system_clock::now();
  Child service({SNSTOCK_BIN}, out, work.path());
  // Still running after a couple of seconds and through the first firing
  // second, whose run meets no configuration: a wait that times out means
  // no exit.
  auto until = std::max(afterFirstFiring(started) + 500ms, started + 2500ms);
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::system_clock::now());
  EXPECT_EQ(service.wait(limit), -1) << testing::readFile(out);
  // One start-up line, naming the folders searched, and nothing else.
  const std::string said = testing::readFile(out);
  EXPECT_EQ(said.rfind("snstock " SNSTOCK_VERSION " started; configuration file config.toml not found (searched: 1. ", 0),
            0u)
      << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  // Nothing written into the working directory either.
  EXPECT_TRUE(std::filesystem::is_empty(work.path()));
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
