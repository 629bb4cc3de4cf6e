// The levelled logger on its own: line layout by flags and settings, the
// level mask, the settings that cannot be applied, and the configuration
// reports' lines.
#include "log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "config/value.h"
#include "log/config_reports.h"
#include "log/settings.h"
#include "log/stack_trace.h"
#include "platform/clock.h"
#include "test_clock.h"
#include "test_support.h"

namespace snstock {
namespace {

using namespace std::chrono;

// 2021-08-03 09:05:07.042; local time here is UTC.
const platform::WallTime kNow = sys_days{year{2021} / 8 / 3} + 9h + 5min + 7s + 42ms;

// Shared ground for the tests that write lines: the process-wide clock is replaced by one set to
// kNow, so time stamps can be compared as exact text, and what a logger from make() sends to its
// sink is appended to out. A test that uses several loggers has to clear out between them.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::setClockForTesting(std::make_shared<testing::TestClock>(kNow)); }
  // Null puts the real clock back, so a later test in the same process does not inherit the fixed
  // time.
  void TearDown() override { platform::setClockForTesting(nullptr); }

  // The settings value lives only until make() returns, so this relies on create() having read it
  // by then. The sink holds this, so a logger must not outlive the fixture. Colour is passed in
  // with the sink, which keeps these tests independent of the terminal they run on.
  std::shared_ptr<log::Logger> make(config::Table settings, bool colour = false) {
    config::Value v(std::move(settings));
    return log::Logger::create("test", &v,
                               log::Sinks{[this](std::string_view s) { out.append(s); }, colour});
  }
  std::string out;
};

TEST_F(LoggerTest, LineLayoutFollowsFlagsHeaderAndPrefix) {
  // Taken once and handed to write() below, so the expected line number is the one of this
  // declaration and not of the write() call.
  const auto here = std::source_location::current();
  const std::string line = std::to_string(here.line());
  // The flags add up as bits: 8 is the date, 16 the time in seconds, 32 the time with
  // milliseconds, 2 the full file name, 4 the base name, 64 the function. Where both of a pair are
  // set, 32 wins over 16 (48 prints 09:05:07.042) and 4 wins over 2 (6 prints the base name). The
  // level tag stays even with flags 0; only a header switched off removes it.
  struct Case {
    config::Table settings;
    const char* message;
    std::string want;
  } cases[] = {
      {{}, "plain", "2021-08-03 09:05:07.042 [INFO] plain \n"},
      {{}, "ends in a feed\n", "2021-08-03 09:05:07.042 [INFO] ends in a feed\n \n"},
      {{{"header", false}}, "bare", "bare \n"},
      {{{"HeaderPrint", "false"}, {"prefix", "P"}}, "bare", "bare \n"},
      {{{"prefix", "[svc]"}}, "m", "2021-08-03 09:05:07.042 [INFO] [svc] log_logger_test.cpp:" + line + ": m \n"},
      {{{"flags", 8}}, "m", "2021-08-03 [INFO] m \n"},
      {{{"flags", 16}}, "m", "09:05:07 [INFO] m \n"},
      {{{"flags", 48}}, "m", "09:05:07.042 [INFO] m \n"},
      {{{"flags", 2}}, "m", "[INFO] " + std::string(here.file_name()) + ":" + line + ": m \n"},
      {{{"flags", 6}}, "m", "[INFO] log_logger_test.cpp:" + line + ": m \n"},
      {{{"flags", 64}}, "m", "[INFO] [snstock::(anonymous namespace)::LoggerTest_LineLayoutFollowsFlagsHeaderAndPrefix_Test::TestBody] m \n"},
      {{{"levelPrefixes", config::Table{{"32", "INFORMATION"}}}, {"flags", 0}}, "m", "[INFORMATION] m \n"},
  };
  for (auto& c : cases) {
    out.clear();
    // The prefix case shows the location; everything else writes without.
    bool withFile = c.settings.count("prefix") != 0;
    // 44 is 8 + 4 + 32, date and milliseconds plus the base file name. The HeaderPrint case gets
    // it as well and still expects "bare", which shows that switching the header off drops prefix
    // and location too.
    if (withFile) c.settings["flags"] = 44;
    make(c.settings)->write(log::Level::Info, c.message, &here);
    EXPECT_EQ(out, c.want);
  }
}

TEST_F(LoggerTest, ColouredTagOnlyWhereAsked) {
  make({{"flags", 0}}, true)->write(log::Level::Notice, "m");
  EXPECT_EQ(out, "\x1b[36m[NOTI]\x1b[0m m \n");
  out.clear();
  make({{"flags", 0}}, false)->write(log::Level::Warning, "m");
  EXPECT_EQ(out, "[WARN] m \n");
}

// The level setting is a threshold: "warning" lets Warning and Critical through and stops Notice.
// Keys and level names match in any letter case, and without a setting even Debug is enabled.
TEST_F(LoggerTest, LevelNamesAndMask) {
  auto warn = make({{"level", "warning"}});
  EXPECT_FALSE(warn->enabled(log::Level::Notice));
  EXPECT_TRUE(warn->enabled(log::Level::Warning));
  EXPECT_TRUE(warn->enabled(log::Level::Critical));
  // write() applies the mask itself, so a caller need not ask enabled() first.
  warn->write(log::Level::Info, "dropped");
  EXPECT_EQ(out, "");
  EXPECT_TRUE(make({{"Level", "DEV"}})->enabled(log::Level::Debug));
  EXPECT_FALSE(make({{"level", "crit"}})->enabled(log::Level::Error));
  EXPECT_TRUE(make({})->enabled(log::Level::Debug));
}

TEST_F(LoggerTest, SettingsThatCannotBeAppliedAreRefused) {
  testing::TempDir dir;
  testing::writeFile(dir / "afile", "x");
  // A regular file stands where a parent folder is needed, so creating the folder fails whatever
  // rights the test runs with. The setting ends in a slash, the expected message does not.
  const std::string blocked = (dir / "afile" / "logs").string();
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    config::Table settings;
    std::string want;
  } cases[] = {
      {{{"level", 128}}, "invalid level string: 128"},
      {{{"level", "128"}}, "invalid level string: 128"},
      {{{"level", "verbose"}}, "invalid level string: verbose"},
      {{{"rotateSize", "ten"}}, "invalid rotate size: ten"},
      {{{"RotateSize", "10X"}}, "invalid rotate size: 10X"},
      {{{"path", blocked + "/"}}, "Mkdir \"" + blocked + "\" failed in PWD \"" + cwd + "\""},
  };
  for (const auto& c : cases) {
    config::Value v(c.settings);
    try {
      log::Logger::create("test", &v);
      // Without this, a create() that accepts the bad value would pass unnoticed.
      ADD_FAILURE() << "accepted: " << c.want;
    } catch (const log::SetupError& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

TEST(LogSettings, SizesDurationsAndLooseKeys) {
  // Units are powers of 1024 in either letter case, with an optional B or iB and blanks around the
  // parts: "3k" is 3 * 1024 = 3072.
  struct Size {
    const char* text;
    int64_t want;
  } sizes[] = {{"512", 512},       {"10M", 10 << 20},  {"1KiB", 1024},    {"2GB", int64_t{2} << 30},
               {"3k", 3072},       {"1kb", 1024},      {" 4 M ", 4 << 20}, {"1E", int64_t{1} << 60}};
  for (const auto& s : sizes) EXPECT_EQ(log::parseSize(s.text), s.want) << s.text;
  // "16E" is 16 * 2^60 = 2^64, too large for int64_t, and has to be refused rather than wrapped.
  for (const char* bad : {"", "M", "1.5M", "10X", "-1", "16E"}) {
    EXPECT_FALSE(log::parseSize(bad).has_value()) << bad;
  }

  // Parts add up ("1h30m" is 90 minutes), a bare number counts nanoseconds, and a minus sign is
  // accepted here; parseSettings() deals with negative intervals.
  struct Dur {
    const char* text;
    nanoseconds want;
  } durations[] = {{"24h", 24h}, {"7d", 7 * 24h}, {"30s", 30s}, {"1m", 1min},
                   {"1h30m", 90min}, {"500ms", 500ms}, {"1500", 1500ns}, {"-2", -2ns}};
  for (const auto& d : durations) EXPECT_EQ(log::parseDuration(d.text), d.want) << d.text;
  EXPECT_FALSE(log::parseDuration("soon").has_value());

  // Keys match without regard to case, underscores and hyphens, so "Stdout_Print" sets
  // stdoutPrint. The text "0" counts as false, and an unknown key is passed over without an error.
  config::Value v(config::Table{{"Stdout_Print", false}, {"HEADER", "0"}, {"st-status", 0},
                                {"rotate_check_interval", "30s"}, {"unknown", 1}});
  auto s = log::parseSettings(&v);
  EXPECT_FALSE(s.stdoutPrint);
  EXPECT_FALSE(s.headerPrint);
  EXPECT_EQ(s.stStatus, 0);
  EXPECT_EQ(s.rotateCheckInterval, 30s);
  // Neither flags nor file is in the table, so these are the defaults; 40 is 8 + 32, date and time
  // with milliseconds.
  EXPECT_EQ(s.flags, 40);
  EXPECT_EQ(s.file, "{Y-m-d}.log");

  // The age check runs at most once a second: bare numbers count
  // nanoseconds, so "3600" would otherwise re-scan the folder without pause.
  struct Interval {
    // Positive values below a second are raised to 1s, while zero and negative ones give one hour
    // instead of the minimum.
    config::Value value;
    nanoseconds want;
  } intervals[] = {{config::Value("3600"), 1s}, {config::Value(3600), 1s},
                   {config::Value("500ms"), 1s}, {config::Value("1s"), 1s},
                   {config::Value("90s"), 90s}, {config::Value("0"), 1h},
                   {config::Value("-5s"), 1h}};
  for (const auto& i : intervals) {
    config::Value t(config::Table{{"rotateCheckInterval", i.value}});
    EXPECT_EQ(log::parseSettings(&t).rotateCheckInterval, i.want) << i.value.asText();
  }
}

// Kept out of line because the test expects a stack frame with this name; inlined, the function
// would have no frame of its own.
[[gnu::noinline]] void reportMissingFile(config::Reporter& r) {
  r.error("config file \"config.toml\" not found");
}

TEST_F(LoggerTest, ConfigReportsUseTheLayoutWithoutLocation) {
  auto reporter = log::configReporter(log::Sinks{[this](std::string_view s) { out.append(s); }, false});
  reportMissingFile(*reporter);
  const std::string head =
      "2021-08-03 09:05:07.042 [ERRO] config file \"config.toml\" not found \nStack:\n"
      "1.  snstock::(anonymous namespace)::reportMissingFile\n    ";
  // Only the start is compared, since what follows the function name depends on the build. Frame 1
  // is the function that called error(), so the reporter's own frames must not show.
  EXPECT_EQ(out.substr(0, head.size()), head) << out;
  EXPECT_NE(out.find("\n2.  snstock::(anonymous namespace)::LoggerTest_ConfigReportsUseTheLayoutWithoutLocation_Test::TestBody\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with(" \n"));

  out.clear();
  reporter->critical("parse error");
  // 51 characters cover the stamp (24), the tag (7), the message (11), its ending (2) and "Stack:"
  // with its line feed (7).
  EXPECT_EQ(out.substr(0, 51), "2021-08-03 09:05:07.042 [CRIT] parse error \nStack:\n") << out;
}

// Standard output put on a pseudo terminal, or on a file, for the life of
// the object; what reaches the terminal is read back from its other end.
class StdoutOnTerminal {
 public:
  // An early return leaves saved_ at -1, which is how ok() reports failure. O_NOCTTY keeps the
  // pseudo terminal from becoming the controlling terminal of the test process.
  StdoutOnTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    termios raw{};
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);  // line feeds pass unchanged
    ::tcsetattr(slave_, TCSANOW, &raw);
    // Text still buffered in stdio belongs to the previous output and has to leave before the
    // descriptor is swapped.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(slave_, STDOUT_FILENO);
  }
  // Descriptors still at -1 are skipped, so this also cleans up after a constructor that gave up
  // halfway.
  ~StdoutOnTerminal() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return saved_ >= 0; }
  // Standard output moves to the file while the terminal stays open; descriptor 1 keeps the file
  // open once fd is closed.
  void toFile(const std::filesystem::path& p) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  // Returns as soon as the collected text ends in " \n", the logger's line ending, even if it came
  // in several pieces. If nothing arrives, it gives up after one second and returns what it has.
  std::string read() {
    std::string got;
    pollfd pfd{master_, POLLIN, 0};
    while (::poll(&pfd, 1, 1000) > 0) {
      char buf[256];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      if (got.ends_with(" \n")) break;
    }
    return got;
  }

 private:
  int master_ = -1, slave_ = -1, saved_ = -1;
};

// Every frame of a stack names its function, as the demangler and
// std::source_location spell it; the copies g++ makes of a function in an
// optimised build (constant arguments, a split-off or cold part) too.
TEST(StackFrameNames, EveryFrameNamesItsFunction) {
  const std::string str = "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";
  // Return type, parameters, trailing const and clone notes go, but cutting at the first
  // parenthesis or blank would be wrong: "(anonymous namespace)", the "Apply()" around a lambda
  // and the blanks inside template arguments must be recognised. "[abi:cxx11]" is part of the name
  // and stays.
  struct Case {
    std::string raw;
    std::string name;
  } cases[] = {
      {"void snstock::db::Cls::f(int) const", "snstock::db::Cls::f"},
      {"main", "main"},
      {"int {anonymous}::f()", "(anonymous namespace)::f"},
      {"snstock::RunLock::take(snstock::db::Database&, std::chrono::duration<long, std::ratio<1l, 1000l> >) "
       "[clone .constprop.0]",
       "snstock::RunLock::take"},
      {"snstock::(anonymous namespace)::readArchive(" + str + " const&, " + str +
           "&) [clone .isra.0] [clone .cold]",
       "snstock::(anonymous namespace)::readArchive"},
      {str + " snstock::describe[abi:cxx11](snstock::RecoveryResult const&) [clone .part.0]",
       "snstock::describe[abi:cxx11]"},
      {"snstock::Apply() [clone .cold]", "snstock::Apply"},
      {"snstock::Apply()::{lambda(snstock::db::Tx&)#1}::operator()(snstock::db::Tx&) const "
       "[clone .constprop.0]",
       "snstock::Apply()::{lambda(snstock::db::Tx&)#1}::operator()"},
  };
  for (const Case& c : cases) EXPECT_EQ(log::qualifiedName(c.raw), c.name) << c.raw;
}

TEST(LogColour, OffWithNoColorDumbTermOrNoTerminal) {
  const char* noColor = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  // Copied because the setenv and unsetenv calls below may invalidate the returned pointers. From
  // then on the pointers only tell whether a variable was set.
  const std::string savedNoColor = noColor ? noColor : "", savedTerm = term ? term : "";
  // Results are collected here and compared after the block, because a failure reported while
  // standard output is redirected would go to the pseudo terminal.
  std::string onTerminal[3];
  testing::TempDir dir;
  {
    StdoutOnTerminal tty;
    ASSERT_TRUE(tty.ok());
    config::Value flags(config::Table{{"flags", 0}});
    ::unsetenv("NO_COLOR");
    ::setenv("TERM", "xterm", 1);
    // No sinks are given, so the logger writes to standard output and settles colour itself. A new
    // one is created after each change of the environment.
    log::Logger::create("t", &flags)->write(log::Level::Info, "m");
    onTerminal[0] = tty.read();
    ::setenv("NO_COLOR", "", 1);  // present, whatever its value
    log::Logger::create("t", &flags)->write(log::Level::Info, "m");
    onTerminal[1] = tty.read();
    ::unsetenv("NO_COLOR");
    ::setenv("TERM", "dumb", 1);
    log::Logger::create("t", &flags)->write(log::Level::Info, "m");
    onTerminal[2] = tty.read();
    ::setenv("TERM", "xterm", 1);
    // NO_COLOR is unset and TERM is "xterm" again, so only the missing terminal can turn colour
    // off here.
    tty.toFile(dir / "out.txt");
    log::Logger::create("t", &flags)->write(log::Level::Info, "m");
  }
  // Unset and empty are restored as different states, since an empty NO_COLOR still turns colour
  // off.
  if (noColor) ::setenv("NO_COLOR", savedNoColor.c_str(), 1);
  else ::unsetenv("NO_COLOR");
  if (term) ::setenv("TERM", savedTerm.c_str(), 1);
  else ::unsetenv("TERM");
  EXPECT_EQ(onTerminal[0], "\x1b[32m[INFO]\x1b[0m m \n");
  EXPECT_EQ(onTerminal[1], "[INFO] m \n");
  EXPECT_EQ(onTerminal[2], "[INFO] m \n");
  EXPECT_EQ(testing::readFile(dir / "out.txt"), "[INFO] m \n");
}

}  // namespace
}  // namespace snstock
