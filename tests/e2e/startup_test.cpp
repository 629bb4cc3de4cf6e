// The built binary as an operator starts it.
#include <gtest/gtest.h>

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

TEST(Startup, WithoutConfigurationStartsAndKeepsRunningSilently) {
  TempDir work;
  TempDir logs;
  auto out = logs / "output.txt";
  Child service({SNSTOCK_BIN}, out, work.path());
  // Still running: a plain wait that times out means no exit.
  EXPECT_EQ(service.wait(2500ms), -1) << testing::readFile(out);
  EXPECT_EQ(testing::readFile(out), "");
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
