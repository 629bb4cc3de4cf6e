// The log files: daily names, the copy without colour, rotation by size, the
// background age check (rotation, gzip, pruning) and the background writer.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "cli/options.h"
#include "config/reader.h"
#include "config/value.h"
#include "log/layout.h"
#include "log/logger.h"
#include "platform/clock.h"
#include "common/path.h"
#include "test_clock.h"
#include "test_support.h"

namespace snstock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::readFile;
using testing::TempDir;

const platform::WallTime kDay = sys_days{year{2021} / 8 / 3};

class LogFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<testing::TestClock>();
    clock_->set(kDay + 9h + 5min + 7s + 42ms);
    platform::setClockForTesting(clock_);
  }
  void TearDown() override { platform::setClockForTesting(nullptr); }

  std::shared_ptr<log::Logger> make(config::Table settings, bool colour = false) {
    config::Value v(std::move(settings));
    return log::Logger::create("test", &v,
                               log::Sinks{[this](std::string_view s) { out.append(s); }, colour});
  }
  std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> n;
    for (const auto& e : fs::directory_iterator(dir)) n.insert(e.path().filename().string());
    return n;
  }

  std::shared_ptr<testing::TestClock> clock_;
  TempDir dir_;
  std::string out;
};

TEST_F(LogFilesTest, DailyFileUnderCreatedPathWithoutColourAcrossMidnight) {
  const fs::path logs = dir_ / "a/b/logs";
  auto logger = make({{"path", logs.string() + "//"}, {"flags", 32}}, true);
  ASSERT_TRUE(fs::is_directory(logs));  // created with its parents at set-up

  clock_->set(kDay + 23h + 59min + 59s + 900ms);
  logger->write(log::Level::Notice, "before midnight");
  clock_->set(kDay + 24h + 100ms);
  logger->write(log::Level::Notice, "after midnight");

  EXPECT_EQ(out, "23:59:59.900 \x1b[36m[NOTI]\x1b[0m before midnight \n"
                 "00:00:00.100 \x1b[36m[NOTI]\x1b[0m after midnight \n");
  EXPECT_EQ(names(logs), (std::set<std::string>{"2021-08-03.log", "2021-08-04.log"}));
  EXPECT_EQ(readFile(logs / "2021-08-03.log"), "23:59:59.900 [NOTI] before midnight \n");
  EXPECT_EQ(readFile(logs / "2021-08-04.log"), "00:00:00.100 [NOTI] after midnight \n");

  // Colour in the file only when asked for; patterns take H, i and s too.
  out.clear();
  make({{"path", logs.string()}, {"file", "{Ymd-His}.txt"}, {"stdout", false},
        {"writerColorEnable", true}, {"flags", 0}})
      ->write(log::Level::Info, "m");
  EXPECT_EQ(out, "");
  EXPECT_EQ(readFile(logs / "20210804-000000.txt"), "\x1b[32m[INFO]\x1b[0m m \n");
}

TEST_F(LogFilesTest, RotationBySizeRenamesOrDeletes) {
  const std::string line50(40, 'x');  // "[INFO] " + 40 + " \n" = 49 bytes
  {
    auto logger = make({{"path", dir_.path().string()}, {"flags", 0}, {"stdout", false},
                        {"rotateSize", "100"}, {"rotateBackupLimit", 5}});
    for (int i = 0; i < 7; ++i) logger->write(log::Level::Info, line50);
  }
  // 49, 98, 147: past 100 only after the third line, so the fourth and the
  // seventh line each start a fresh file.
  EXPECT_EQ(names(dir_.path()),
            (std::set<std::string>{"2021-08-03.log", "2021-08-03.20210803090507042000.log",
                                   "2021-08-03.20210803090507042001.log"}));
  EXPECT_EQ(fs::file_size(dir_ / "2021-08-03.log"), 49u);
  EXPECT_EQ(fs::file_size(dir_ / "2021-08-03.20210803090507042000.log"), 147u);
  EXPECT_EQ(fs::file_size(dir_ / "2021-08-03.20210803090507042001.log"), 147u);

  // With no backups kept, the full file is deleted instead.
  TempDir other;
  auto logger = make({{"path", other.path().string()}, {"flags", 0}, {"stdout", false},
                      {"rotateSize", "100B"}});
  for (int i = 0; i < 7; ++i) logger->write(log::Level::Info, line50);
  EXPECT_EQ(names(other.path()), std::set<std::string>{"2021-08-03.log"});
  EXPECT_EQ(fs::file_size(other / "2021-08-03.log"), 49u);
}

std::string gunzip(const fs::path& p) {
  gzFile f = gzopen(p.string().c_str(), "rb");
  if (f == nullptr) return "<cannot open>";
  std::string s;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return s;
}

TEST_F(LogFilesTest, AgeCheckRotatesCompressesAndPrunes) {
  platform::setClockForTesting(nullptr);  // file ages are real ones here
  auto touch = [&](const std::string& name, system_clock::duration age) {
    testing::writeFile(dir_ / name, name + "\n");
    fs::last_write_time(dir_ / name,
                        file_clock::from_sys(system_clock::now() - age));
  };
  touch("old.log", 2h);                           // rotated by age, then pruned
  touch("old.20200101000000000001.log", 10min);   // kept
  touch("old.20200101000000000002.log", 15min);   // kept
  touch("old.20200101000000000003.log", 20min);   // beyond the limit of 2
  touch("aux.20190101000000000000.log", 72h);     // older than rotateBackupExpire
  touch("notes.txt", 72h);                        // not a log file: left alone

  auto logger = make({{"path", dir_.path().string()}, {"stdout", false}, {"rotateExpire", "1h"},
                      {"rotateBackupLimit", 2}, {"rotateBackupCompress", 1},
                      {"rotateBackupExpire", "25m"}, {"rotateCheckInterval", "50ms"}});
  logger->write(log::Level::Info, "starts the check");
  const std::set<std::string> want = {"old.20200101000000000001.log.gz",
                                      "old.20200101000000000002.log.gz", "notes.txt"};
  std::set<std::string> got;
  for (auto limit = steady_clock::now() + 20s; steady_clock::now() < limit;) {
    got = names(dir_.path());
    std::erase_if(got, [](const std::string& n) { return std::regex_match(n, std::regex(R"(\d{4}-\d\d-\d\d\.log)")); });
    if (got == want) break;
    std::this_thread::sleep_for(20ms);
  }
  logger.reset();  // stops the timer
  EXPECT_EQ(got, want);
  EXPECT_EQ(gunzip(dir_ / "old.20200101000000000001.log.gz"), "old.20200101000000000001.log\n");
}

TEST_F(LogFilesTest, AgeCheckNeverTakesTheFileBeingWritten) {
  platform::setClockForTesting(nullptr);  // real file ages and today's real name
  auto age = [&](const fs::path& p, system_clock::duration d) {
    fs::last_write_time(p, file_clock::from_sys(system_clock::now() - d));
  };
  testing::writeFile(dir_ / "old.log", "old\n");
  age(dir_ / "old.log", 2h);

  // "86400" is 86 µs (bare numbers count nanoseconds) and rotation deletes
  // (no backups kept): every log file qualifies, today's included.
  auto logger = make({{"path", dir_.path().string()}, {"stdout", false}, {"header", false},
                      {"rotateExpire", "86400"}, {"rotateCheckInterval", "1ms"}});
  logger->write(log::Level::Info, "first");
  const fs::path today =
      dir_ / log::expandFileName("{Y-m-d}.log", platform::clock().localNow());
  ASSERT_TRUE(fs::exists(today));
  age(today, 2h);

  for (auto limit = steady_clock::now() + 20s;
       fs::exists(dir_ / "old.log") && steady_clock::now() < limit;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(fs::exists(dir_ / "old.log"));
  logger->write(log::Level::Info, "second");
  logger.reset();
  EXPECT_EQ(readFile(today), "first \nsecond \n");
}

// Descriptors of this process open on `file`.
TEST_F(LogFilesTest, OpenFileFollowsMovesDeletionsAndRotation) {
  const fs::path file = dir_ / "2021-08-03.log";
  auto logger = make({{"path", dir_.path().string()}, {"stdout", false}, {"header", false},
                      {"rotateSize", "8"}, {"rotateBackupLimit", 5}});
  logger->write(log::Level::Info, "a");
  logger->write(log::Level::Info, "b");
  EXPECT_EQ(readFile(file), "a \nb \n");
  EXPECT_NE(testing::openHandles(file), 0);  // kept open between lines, not reopened per line

  // Moved away from outside: lines of the same second may still reach the
  // moved file; from the next second on they go to a new file at the path.
  fs::rename(file, dir_ / "moved.txt");
  clock_->set(kDay + 9h + 5min + 8s);
  logger->write(log::Level::Info, "c");
  EXPECT_EQ(readFile(file), "c \n");
  EXPECT_EQ(readFile(dir_ / "moved.txt"), "a \nb \n");

  // Deleted from outside: the same. (Windows keeps a deleted file's name
  // until its last handle closes, unless the file system deletes the POSIX
  // way: there the file is rotated below instead.)
  const bool namesGoAtOnce = testing::openHandles(file) >= 0;
  if (namesGoAtOnce) fs::remove(file);
  clock_->set(kDay + 9h + 5min + 9s);
  logger->write(log::Level::Info, "d");
  EXPECT_EQ(readFile(file), namesGoAtOnce ? "d \n" : "c \nd \n");

  // Past rotateSize: rotated, and the next line opens a fresh file at once.
  for (const char* line : {"e", "f", "g"}) logger->write(log::Level::Info, line);
  // (Where the deleted file stayed, "c" counts towards the size too.)
  EXPECT_EQ(readFile(file), namesGoAtOnce ? "g \n" : "f \ng \n");
  EXPECT_EQ(readFile(dir_ / "2021-08-03.20210803090509000000.log"),
            namesGoAtOnce ? "d \ne \nf \n" : "c \nd \ne \n");
  EXPECT_NE(testing::openHandles(file), 0);
  logger.reset();
  EXPECT_LE(testing::openHandles(file), 0);  // closed with the logger
}

TEST_F(LogFilesTest, BackgroundWriterKeepsOrderAndFlushesAtTheEnd) {
  auto logger = make({{"path", dir_.path().string()}, {"flags", 1}, {"header", false}});
  std::string want;
  for (int i = 0; i < 3000; ++i) {
    logger->write(log::Level::Info, std::to_string(i));
    want += std::to_string(i) + " \n";
  }
  logger.reset();
  EXPECT_EQ(out, want);
  EXPECT_EQ(readFile(dir_ / "2021-08-03.log"), want);
}

// Folder names that are not ASCII, as an operator gives them: "条码-ü" in
// --config-dir, and a log folder under it in the configuration, both UTF-8.
// Each must be the folder of that name on the disk; handed to the system in
// another code page (a Windows build reading UTF-8 as ANSI) it would be
// "æ¡ç -Ã¼", and the file would not be found or the log would go elsewhere.
TEST_F(LogFilesTest, NonAsciiFoldersFromArgumentsAndConfigurationAreTheFoldersUsed) {
  const fs::path folder = dir_.path() / u8"条码-ü";
  const fs::path logs = folder / u8"日志";
  fs::create_directory(folder);
  testing::writeFile(folder / "config.toml", "[logger]\npath = '" + pathText(logs) +
                                                 "'\nstdout = false\nheader = false\n"
                                                 "rotateSize = '8'\nrotateBackupLimit = 5\n");

  const cli::Options options =
      cli::parse({"--config-dir", pathText(folder)}, [](const char*) { return std::nullopt; });
  config::Reader reader(options.configOptions(), nullptr);
  const std::shared_ptr<const config::Value> settings = reader.readTopSection("logger");
  ASSERT_TRUE(settings) << reader.loadError().text();
  auto logger = log::Logger::create("test", settings.get(), log::Sinks{});
  logger->write(log::Level::Info, "first line");
  logger->write(log::Level::Info, "second");  // past rotateSize: the first file is rotated
  logger.reset();

  // The names as the system has them, in UTF-8 by the library's own means.
  auto names = [](const fs::path& dir) {
    std::set<std::string> n;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::u8string name = e.path().filename().u8string();
      n.emplace(name.begin(), name.end());
    }
    return n;
  };
  EXPECT_EQ(names(dir_.path()), (std::set<std::string>{"条码-ü"}));
  EXPECT_EQ(names(folder), (std::set<std::string>{"config.toml", "日志"}));
  EXPECT_EQ(names(logs), (std::set<std::string>{"2021-08-03.log", "2021-08-03.20210803090507042000.log"}));
  EXPECT_EQ(readFile(logs / "2021-08-03.log"), "second \n");
}

}  // namespace
}  // namespace snstock
