// The configuration reader against real files in temporary folders: the read
// conversions, where the file is looked for, and what is reported.
#include "config/reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "test_support.h"

namespace snstock::config {
namespace {

using snstock::testing::TempDir;
using snstock::testing::setEnv;
using snstock::testing::writeFile;
namespace fs = std::filesystem;

class Capture : public Reporter {
 public:
  struct Line {
    std::string level, text;
  };
  void error(const std::string& m) override { add("error", m); }
  void critical(const std::string& m) override { add("critical", m); }
  std::vector<Line> lines() const {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  void add(const char* level, const std::string& m) {
    std::lock_guard l(mu_);
    lines_.push_back({level, m});
  }
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

Options in(std::vector<fs::path> dirs, std::string name = "config.toml") {
  Options o;
  o.fileName = std::move(name);
  o.searchDirectories = std::move(dirs);
  o.watch = false;
  return o;
}

TEST(ConfigReader, ConvertsFoundValuesAsTheReadAsks) {
  TempDir dir;
  writeFile(dir / "config.toml", R"(
fraction = 1500.9
negative = -7.9
hex = "0x10"
octal = "010"
nine = "09"
junk = "12abc"
textFraction = "12.9"
yes = true
no = false
big = 300000
half = 2.5
huge = 3000000000
hugeNegative = -3000000000
list = [0, 10000, 2000]
[apply.info]
ENVIRONMENT = "test"
Sender = 42
)");
  auto capture = std::make_shared<Capture>();
  Reader r(in({dir.path()}), capture);
  struct Case {
    const char* key;
    int32_t asInt;
    const char* asText;
  } cases[] = {
      {"fraction", 1500, "1500.9"},
      {"negative", -7, "-7.9"},
      {"hex", 16, "0x10"},
      {"octal", 8, "010"},
      {"nine", 9, "09"},
      {"junk", 0, "12abc"},
      {"textFraction", 12, "12.9"},
      {"yes", 1, "true"},
      {"no", 0, "false"},
      {"big", 300000, "300000"},
      {"half", 2, "2.5"},
      {"huge", 2147483647, "3000000000"},
      {"hugeNegative", -2147483647 - 1, "-3000000000"},
      {"apply.info.Sender", 42, "42"},
      // Lists: a decimal name indexes; past the end, signed or not a number finds nothing.
      {"list.1", 10000, "10000"},
      {"list.0", 0, "0"},
      {"list.3", 0, ""},
      {"list.-1", 0, ""},
      {"list.+1", 0, ""},
      {"list.x", 0, ""},
      {"list", 0, "[0,10000,2000]"},
      // Tables read as 0 and as their JSON text.
      {"apply.info", 0, R"({"ENVIRONMENT":"test","Sender":42})"},
      // Keys are compared exactly, letter case included.
      {"apply.info.environment", 0, ""},
      {"Apply.info.ENVIRONMENT", 0, ""},
      {"apply.info.ENVIRONMENT", 0, "test"},
      // Through a plain value, the empty path, empty names.
      {"hex.x", 0, ""},
      {"", 0, ""},
      {"apply..info", 0, ""},
      {"missing", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.readInt(c.key), c.asInt) << c.key;
    EXPECT_EQ(r.readText(c.key), c.asText) << c.key;
  }
  // Sections: a table is itself, anything else nothing; "." is the whole tree.
  ASSERT_NE(r.readSection("apply.info"), nullptr);
  EXPECT_EQ(r.readSection("apply.info")->find("ENVIRONMENT")->text(), "test");
  EXPECT_EQ(r.readSection("big"), nullptr);
  EXPECT_EQ(r.readSection("list"), nullptr);
  EXPECT_EQ(r.readSection("nothing"), nullptr);
  ASSERT_NE(r.readSection("."), nullptr);
  EXPECT_EQ(r.readSection(".")->find("big")->number(), 300000);
  EXPECT_TRUE(capture->lines().empty());
}

TEST(ConfigReader, FindsTopSectionsExactlyThenLoosely) {
  TempDir dir;
  writeFile(dir / "config.toml", R"(
[DATA_BASE.default]
host = "loose"
[logger]
path = "exact"
[Logger]
path = "other"
[apply]
threshold = 5
)");
  Reader r(in({dir.path()}), std::make_shared<Capture>());
  ASSERT_NE(r.readTopSection("database"), nullptr);
  EXPECT_EQ(r.readTopSection("database")->find("default.host")->text(), "loose");
  EXPECT_EQ(r.readTopSection("logger")->find("path")->text(), "exact");
  EXPECT_EQ(r.readTopSection("schedule"), nullptr);
  // A top-level key that is not a table is no section.
  writeFile(dir / "other.toml", "database = \"x\"\n");
  Reader plain(in({dir.path()}, "other.toml"), std::make_shared<Capture>());
  EXPECT_EQ(plain.readTopSection("database"), nullptr);
}

// A working directory and a stand-in for the executable's directory.
struct Dirs {
  TempDir root;
  fs::path wd = root / "wd";
  fs::path exe = root / "exe";
  Dirs() {
    fs::create_directories(wd);
    fs::create_directories(exe);
  }
};

TEST(ConfigReader, SearchesEachFolderThenItsConfigSubfolder) {
  {  // In both folders: the working directory wins.
    Dirs d;
    writeFile(d.wd / "config.toml", "v = 1\n");
    writeFile(d.exe / "config.toml", "v = 2\n");
    Reader r(in({d.wd, d.exe}), std::make_shared<Capture>());
    EXPECT_EQ(r.readInt("v"), 1);
  }
  {  // The working directory's own folder comes before its config subfolder,
     // and that before the executable's directory.
    Dirs d;
    writeFile(d.wd / "config" / "config.toml", "v = 3\n");
    writeFile(d.exe / "config.toml", "v = 2\n");
    Reader r(in({d.wd, d.exe}), std::make_shared<Capture>());
    EXPECT_EQ(r.readInt("v"), 3);
  }
  {  // Only in the executable's config subfolder: the fourth place searched.
    Dirs d;
    writeFile(d.exe / "config" / "config.toml", "v = 4\n");
    Reader r(in({d.wd, d.exe}), std::make_shared<Capture>());
    EXPECT_TRUE(r.fileAvailable());
    EXPECT_EQ(r.readInt("v"), 4);
  }
  {  // The same folder twice, or one that does not exist, is listed once or not at all;
     // trailing separators are dropped.
    Dirs d;
    Reader r(in({d.wd.string() + "/", d.wd, d.root / "missing", d.exe}), std::make_shared<Capture>());
    EXPECT_EQ(r.searchList(), (std::vector<fs::path>{d.wd, d.exe}));
  }
}

TEST(ConfigReader, FallsBackToOtherNamesAndKeepsTheNameFound) {
  Dirs d;
  writeFile(d.wd / "config.yaml", "apply:\n  threshold: 7\n");
  writeFile(d.exe / "config.json", R"({"apply": {"threshold": 8}})");
  Options o = in({d.wd, d.exe});
  o.watch = true;
  Reader r(o, std::make_shared<Capture>());
  EXPECT_EQ(r.fileName(), "config.yaml");
  EXPECT_EQ(r.readInt("apply.threshold"), 7);
  // A config.toml created later is not looked at: the name stays fixed.
  writeFile(d.wd / "config.toml", "[apply]\nthreshold = 9\n");
  writeFile(d.wd / "config.yaml", "apply:\n  threshold: 6\n");
  for (int i = 0; i < 1000 && r.readInt("apply.threshold") == 7; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(r.readInt("apply.threshold"), 6);
  EXPECT_EQ(r.fileName(), "config.yaml");

  // A given name that exists nowhere, with no fallback either, stays.
  Dirs empty;
  Reader none(in({empty.wd}, "service.toml"), std::make_shared<Capture>());
  EXPECT_EQ(none.fileName(), "service.toml");
  // A given name that exists is used even when config.toml is there too.
  writeFile(empty.wd / "service.ini", "[apply]\nthreshold = 11\n");
  writeFile(empty.wd / "config.toml", "[apply]\nthreshold = 12\n");
  Reader given(in({empty.wd}, "service.ini"), std::make_shared<Capture>());
  EXPECT_EQ(given.readInt("apply.threshold"), 11);
}

TEST(ConfigReader, ReportsAMissingFileAtEveryReadWithTheFoldersSearched) {
  Dirs d;
  auto capture = std::make_shared<Capture>();
  Reader r(in({d.wd, d.exe}), capture);
  EXPECT_TRUE(capture->lines().empty());  // nothing at creation
  EXPECT_FALSE(r.fileAvailable());
  EXPECT_TRUE(capture->lines().empty());  // the availability check reports nothing
  EXPECT_EQ(r.readInt("apply.threshold"), 0);
  EXPECT_EQ(r.readText("apply.info.Sender"), "");
  EXPECT_EQ(r.readSection("database"), nullptr);
  EXPECT_EQ(r.readTopSection("logger"), nullptr);
  auto lines = capture->lines();
  ASSERT_EQ(lines.size(), 4u);
  const std::string want = "Configuration file \"config.toml\" not found; searched folders: 1. \"" +
                           d.wd.string() + "\", 2. \"" + (d.wd / "config").string() + "\", 3. \"" +
                           d.exe.string() + "\", 4. \"" + (d.exe / "config").string() + "\"";
  for (const auto& l : lines) {
    EXPECT_EQ(l.level, "error");
    EXPECT_EQ(l.text, want);
  }
  // The failure is not remembered: the file put in place is read at once.
  writeFile(d.exe / "config" / "config.toml", "[apply]\nthreshold = 3\n");
  EXPECT_EQ(r.readInt("apply.threshold"), 3);
  EXPECT_EQ(capture->lines().size(), 4u);
}

TEST(ConfigReader, ReportsABadDirectoryOverrideOnceAtCreation) {
  Dirs d;
  writeFile(d.wd / "config.toml", "v = 1\n");
  writeFile(d.root / "plain-file", "");
  struct Case {
    fs::path dir;
    std::string text;
  } cases[] = {
      {d.root / "missing", "Configuration folder \"" + (d.root / "missing").string() + "\" does not exist"},
      {d.root / "plain-file", "Configuration folder \"" + (d.root / "plain-file").string() +
                                  "\" is not a directory; it should be a directory"},
  };
  for (const auto& c : cases) {
    auto capture = std::make_shared<Capture>();
    Options o = in({d.wd});  // ignored: the override decides
    o.directory = c.dir;
    Reader r(o, capture);
    ASSERT_EQ(capture->lines().size(), 1u) << c.dir;
    EXPECT_EQ(capture->lines()[0].level, "error");
    EXPECT_EQ(capture->lines()[0].text, c.text);
    EXPECT_TRUE(r.searchList().empty());
    EXPECT_FALSE(r.fileAvailable());
    EXPECT_EQ(r.readInt("v"), 0);
    ASSERT_EQ(capture->lines().size(), 2u);
    EXPECT_EQ(capture->lines()[1].text,
              "Configuration file \"config.toml\" not found: no folder is configured to search for it");
  }
  {  // A good override, given relative with a trailing separator, is made absolute.
    const fs::path before = fs::current_path();
    fs::current_path(d.root.path());
    Options o = in({});
    o.directory = fs::path("wd/");
    Reader r(o, std::make_shared<Capture>());
    fs::current_path(before);
    EXPECT_EQ(r.searchList(), std::vector<fs::path>{d.wd});
    EXPECT_EQ(r.readInt("v"), 1);
  }
}

TEST(ConfigReader, ReportsAParseErrorAsCriticalWithThePath) {
  TempDir dir;
  const fs::path path = dir / "config.toml";
  writeFile(path, "[apply]\nthreshold = = 5\n");
  auto capture = std::make_shared<Capture>();
  Reader r(in({dir.path()}), capture);
  EXPECT_EQ(r.readInt("apply.threshold"), 0);
  EXPECT_EQ(r.readText("apply.threshold"), "");
  auto lines = capture->lines();
  ASSERT_EQ(lines.size(), 2u);  // not remembered: every read tries and reports again
  EXPECT_EQ(lines[0].level, "critical");
  const std::string prefix = "Cannot parse configuration file \"" + path.string() + "\": ";
  EXPECT_EQ(lines[0].text.rfind(prefix, 0), 0u) << lines[0].text;
  EXPECT_GT(lines[0].text.size(), prefix.size() + 5) << "the parser's own text follows";
  EXPECT_NE(lines[0].text.find("line 2"), std::string::npos) << lines[0].text;
}

// load() hands out the tree reads use, with the file it came from, or why
// there is none in the parser's own words, and reports none of it: the
// operator commands word it themselves.
TEST(ConfigReader, LoadGivesTheTreeOrWhyThereIsNoneWithoutReporting) {
  TempDir dir;
  writeFile(dir / "good.toml", "[apply]\nthreshold = 5\n");
  writeFile(dir / "bad.toml", "[apply]\nthreshold = = 5\n");
  struct Case {
    const char* name;
    Loaded::Trouble trouble;
  } cases[] = {{"good.toml", Loaded::Trouble::None},
               {"bad.toml", Loaded::Trouble::Unparsable},
               {"missing.toml", Loaded::Trouble::NotFound}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = std::make_shared<Capture>();
    Reader r(in({dir.path()}, c.name), capture);
    const Loaded loaded = r.load();
    EXPECT_EQ(loaded.trouble, c.trouble);
    EXPECT_EQ(bool(loaded.tree), c.trouble == Loaded::Trouble::None);
    EXPECT_EQ(loaded.path, c.trouble == Loaded::Trouble::NotFound ? std::optional<fs::path>()
                                                                   : std::optional<fs::path>(dir / c.name));
    if (loaded.tree) {
      EXPECT_EQ(readInt(*loaded.tree, "apply.threshold"), 5);
    }
    if (c.trouble == Loaded::Trouble::Unparsable) {
      EXPECT_NE(loaded.reason.find("line 2"), std::string::npos) << loaded.reason;
      EXPECT_EQ(loaded.reason.find(dir.path().string()), std::string::npos) << "the path is not repeated";
    }
    EXPECT_TRUE(capture->lines().empty());
  }
}

// Edits that would bring a parser down (an alias inside its own anchor, a
// dotted key thousands of parts long, brackets nested thousands deep) are
// reported like any file that cannot be parsed, and every value is absent.
TEST(ConfigReader, ReportsAFileBeyondTheParsersLimitsAsUnparsable) {
  std::string dotted = "[apply]\nthreshold = 5\n[a";
  for (int i = 0; i < 12700; ++i) dotted += ".a";
  dotted += "]\n";
  struct Case {
    const char* name;
    std::string content;
    const char* reason;
  } cases[] = {
      {"config.yaml", "apply:\n  threshold: 5\n  loop: &a [*a]\n", "an alias refers to the node that contains it"},
      {"config.toml", dotted, "tables and lists nested more than 256 deep"},
      {"config.json", "{\"apply\": {\"threshold\": 5, \"x\": " + std::string(20000, '[') + std::string(20000, ']') + "}}",
       "tables and lists nested more than 256 deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / c.name;
    writeFile(path, c.content);
    auto capture = std::make_shared<Capture>();
    Reader r(in({dir.path()}, c.name), capture);
    EXPECT_EQ(r.readInt("apply.threshold"), 0);
    EXPECT_EQ(r.readSection("."), nullptr);
    auto lines = capture->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, "critical");
    EXPECT_EQ(lines[0].text.rfind("Cannot parse configuration file \"" + path.string() + "\": ", 0), 0u)
        << lines[0].text;
    EXPECT_NE(lines[0].text.find(c.reason), std::string::npos) << lines[0].text;
  }
}

TEST(ConfigReader, SkipsAByteOrderMarkAndReadsAnEmptyFileAsAnEmptyTree) {
  TempDir dir;
  writeFile(dir / "bom.toml", "\xEF\xBB\xBF[apply]\nthreshold = 5\n");
  writeFile(dir / "bom.json", "\xEF\xBB\xBF{\"apply\": {\"threshold\": 6}}");
  writeFile(dir / "empty.json", "");
  writeFile(dir / "blank.xml", "\n  \n");
  auto capture = std::make_shared<Capture>();
  EXPECT_EQ(Reader(in({dir.path()}, "bom.toml"), capture).readInt("apply.threshold"), 5);
  EXPECT_EQ(Reader(in({dir.path()}, "bom.json"), capture).readInt("apply.threshold"), 6);
  for (const char* name : {"empty.json", "blank.xml"}) {
    Reader r(in({dir.path()}, name), capture);
    EXPECT_EQ(r.readInt("apply.threshold"), 0);
    ASSERT_NE(r.readSection("."), nullptr);
    EXPECT_TRUE(r.readSection(".")->table().empty());
  }
  EXPECT_TRUE(capture->lines().empty());
}

TEST(ConfigReader, ReportsNothingWhenReportsAreOff) {
  TempDir dir;
  writeFile(dir / "broken.json", "{");
  auto capture = std::make_shared<Capture>();
  Options o = in({dir.path()}, "broken.json");
  o.reports = false;
  o.directory = dir / "missing";
  Reader r(o, capture);
  EXPECT_EQ(r.readInt("x"), 0);
  Options p = in({dir.path()}, "broken.json");
  p.reports = false;
  Reader q(p, capture);
  EXPECT_EQ(q.readInt("x"), 0);
  EXPECT_TRUE(capture->lines().empty());
}

TEST(ConfigReader, ACachedTreeServesReadsWithoutTouchingTheFile) {
  TempDir dir;
  writeFile(dir / "config.toml", "[apply]\nthreshold = 5\n");
  Reader r(in({dir.path()}), std::make_shared<Capture>());  // not watching
  EXPECT_EQ(r.readInt("apply.threshold"), 5);
  fs::remove(dir / "config.toml");
  EXPECT_EQ(r.readInt("apply.threshold"), 5);
  EXPECT_FALSE(r.fileAvailable());
}

TEST(ConfigReader, ProcessReaderTakesItsSettingsFromTheEnvironmentUnlessGiven) {
  TempDir dir;
  writeFile(dir / "service.json", R"({"apply": {"threshold": 77}})");
  setEnv("SNSTOCK_CONFIG_FILE", "service.json");
  setEnv("SNSTOCK_CONFIG_DIR", dir.path().string().c_str());
  setEnv("SNSTOCK_CONFIG_REPORTS", "OFF");
  Options o = optionsFromEnvironment();
  setEnv("SNSTOCK_CONFIG_FILE", nullptr);
  setEnv("SNSTOCK_CONFIG_DIR", nullptr);
  setEnv("SNSTOCK_CONFIG_REPORTS", nullptr);
  EXPECT_EQ(o.fileName, "service.json");
  EXPECT_EQ(o.directory, dir.path());
  EXPECT_FALSE(o.reports);
  EXPECT_TRUE(optionsFromEnvironment().reports);
  EXPECT_FALSE(optionsFromEnvironment().directory.has_value());

  setProcessOptions(o);
  setReaderForTesting(nullptr);
  EXPECT_EQ(readInt("apply.threshold"), 77);
  EXPECT_EQ(&reader(), &reader());
  setReaderForTesting(std::make_unique<Reader>(in({}), std::make_shared<Capture>()));
  EXPECT_EQ(readInt("apply.threshold"), 0);
  setReaderForTesting(nullptr);
}

// Reads `key` until it gives `want`, for at most ten seconds: the watch
// thread drops the cached tree a moment after the change.
template <typename Read>
bool eventually(Read read, decltype(read()) want) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (read() == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return read() == want;
}

TEST(ConfigReader, FollowsTheFileAsItIsEditedDeletedAndRestored) {
  Dirs d;
  const fs::path file = d.wd / "config.toml";
  writeFile(file, "[apply]\nthreshold = 100\n[database.default]\nhost = \"a\"\n");
  auto capture = std::make_shared<Capture>();
  Options o = in({d.wd, d.exe});
  o.watch = true;
  Reader r(o, capture);
  auto threshold = [&] { return r.readInt("apply.threshold"); };
  EXPECT_EQ(threshold(), 100);
  auto section = r.readTopSection("database");

  // Reads go on from other threads the whole time; a tree they obtained
  // before a drop stays whole for them.
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        int32_t v = r.readInt("apply.threshold");
        EXPECT_TRUE(v == 0 || v == 100 || v == 200 || v == 300) << v;
        (void)r.readText("database.default.host");
      }
    });

  // Edited in place.
  writeFile(file, "[apply]\nthreshold = 200\n[database.default]\nhost = \"b\"\n");
  EXPECT_TRUE(eventually(threshold, 200));
  EXPECT_EQ(section->find("default.host")->text(), "a");  // taken before the edit

  // Deleted: reads give 0 and report the missing file.
  fs::remove(file);
  EXPECT_TRUE(eventually(threshold, 0));
  EXPECT_FALSE(r.fileAvailable());

  // Restored by renaming a finished file onto the name, as editors do.
  writeFile(d.wd / "config.toml.new", "[apply]\nthreshold = 300\n");
  fs::rename(d.wd / "config.toml.new", file);
  EXPECT_TRUE(eventually(threshold, 300));

  stop = true;
  for (auto& t : readers) t.join();
  bool reportedMissing = false;
  for (const auto& l : capture->lines()) {
    EXPECT_EQ(l.level, "error") << l.text;
    reportedMissing |= l.text.rfind("Configuration file \"config.toml\" not found", 0) == 0;
  }
  EXPECT_TRUE(reportedMissing);

  // Deleted and written again at once: the new contents are read.
  fs::remove(file);
  writeFile(file, "[apply]\nthreshold = 400\n");
  EXPECT_TRUE(eventually(threshold, 400));
}

// The running service's reader: once a file has been read, a broken save,
// a file it may not read and a deleted file each leave the last good tree
// in force, quietly (the run says it once per change), and keptLastGood()
// says why; the file is taken again as soon as it reads.
TEST(ConfigReader, KeepsTheLastGoodTreeWhileTheFileDoesNotRead) {
  {
    Dirs d;
    const fs::path file = d.wd / "config.toml";
    writeFile(file, "[apply]\nthreshold = 100\n");
    auto capture = std::make_shared<Capture>();
    Options o = in({d.wd, d.exe});
    o.watch = true;
    o.keepLastGood = true;
    Reader r(o, capture);
    auto threshold = [&] { return r.readInt("apply.threshold"); };
    auto kept = [&] { return r.keptLastGood(); };
    EXPECT_EQ(threshold(), 100);
    EXPECT_EQ(kept(), "");

    writeFile(file, "[apply]\nthreshold = 200 \"oops\n");
    EXPECT_TRUE(eventually([&] { return kept().empty(); }, false));
    EXPECT_EQ(threshold(), 100);
    const std::string broken = kept();
    EXPECT_EQ(broken.rfind("Cannot parse configuration file \"" + file.string() + "\": ", 0), 0u) << broken;
    EXPECT_NE(broken.find("(line 2, column "), std::string::npos) << broken;

    fs::remove(file);
    EXPECT_TRUE(eventually([&] { return kept().starts_with("Configuration file \"config.toml\" not found"); }, true))
        << kept();
    EXPECT_EQ(threshold(), 100);

    writeFile(file, "[apply]\nthreshold = 300\n");
    EXPECT_TRUE(eventually(threshold, 300));
    EXPECT_EQ(kept(), "");
    EXPECT_TRUE(capture->lines().empty()) << capture->lines().front().text;
  }

  // Without a good tree yet (the service's start), nothing stands in: the
  // broken file is reported as ever.
  Dirs d;
  writeFile(d.wd / "config.toml", "[apply\n");
  auto capture = std::make_shared<Capture>();
  Options o = in({d.wd});
  o.keepLastGood = true;
  Reader r(o, capture);
  EXPECT_EQ(r.readInt("apply.threshold"), 0);
  ASSERT_EQ(capture->lines().size(), 1u);
  EXPECT_EQ(capture->lines()[0].level, "critical");
  EXPECT_EQ(r.keptLastGood(), "");
}

TEST(ConfigReader, KeepsFollowingAFileWhoseFolderWasRemovedAndMadeAgain) {
  Dirs d;
  const fs::path folder = d.exe / "config";
  writeFile(folder / "config.toml", "v = 1\n");
  Options o = in({d.wd, d.exe});
  o.watch = true;
  Reader r(o, std::make_shared<Capture>());
  auto v = [&] { return r.readInt("v"); };
  EXPECT_EQ(v(), 1);
  fs::remove_all(folder);
  EXPECT_TRUE(eventually(v, 0));
  writeFile(folder / "config.toml", "v = 2\n");
  EXPECT_TRUE(eventually(v, 2));
  // The folder made again is watched again.
  writeFile(folder / "config.toml", "v = 3\n");
  EXPECT_TRUE(eventually(v, 3));
}

TEST(ConfigReader, ManyReadersComeAndGoWithTheirWatches) {
  TempDir dir;
  writeFile(dir / "config.toml", "v = 1\n");
  for (int i = 0; i < 200; ++i) {
    Options o = in({dir.path()});
    o.watch = true;
    Reader r(o, std::make_shared<Capture>());
    ASSERT_EQ(r.readInt("v"), 1);
    if (i % 50 == 0) writeFile(dir / "config.toml", "v = 1\n");  // events while readers die
  }
}

}  // namespace
}  // namespace snstock::config
