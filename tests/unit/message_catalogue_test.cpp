// logMsg through the `default` logger: catalogue lookup, severity words,
// placeholder filling, the caller's location and the stack of error entries.
#include "messages/message.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <ctime>
#include <string>

#include <fmt/format.h>

#include "config/reader.h"
#include "config/value.h"
#include "log/logger.h"
#include "log/settings.h"
#include "platform/clock.h"
#include "test_clock.h"
#include "test_support.h"

namespace snstock {
namespace {

using namespace std::chrono;

// 2021-08-03 09:05:07.042; local time here is UTC.
const platform::WallTime kNow = sys_days{year{2021} / 8 / 3} + 9h + 5min + 7s + 42ms;

// Installs a `default` logger built from `settings` whose standard output
// is collected in `out`.
class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setClockForTesting(std::make_shared<testing::TestClock>(kNow));
    use(config::Table{});
  }
  void TearDown() override {
    log::setDefaultLoggerForTesting(nullptr);
    platform::setClockForTesting(nullptr);
  }
  void use(config::Table settings) {
    config::Value v(std::move(settings));
    log::setDefaultLoggerForTesting(log::Logger::create(
        "default", &v, log::Sinks{[this](std::string_view s) { out.append(s); }, false}));
  }
  std::string out;
};

TEST_F(CatalogueTest, SeverityWordSelectsTagAndOnlyErrGetsAStack) {
  struct Case {
    const char* word;
    const char* tag;
    bool stack;
  } cases[] = {
      {"noti", "[NOTI]", false}, {"warn", "[WARN]", false}, {"err", "[ERRO]", true},
      {"info", "[INFO]", false}, {"Err", "[INFO]", false},  {"ERR", "[INFO]", false},
      {"error", "[INFO]", false}, {"warning", "[INFO]", false}, {"", "[INFO]", false},
  };
  for (const auto& c : cases) {
    out.clear();
    const int line = __LINE__ + 1;
    logMsg("APLY_GPROD_INFO", c.word, "P-100");
    std::string want = std::string("2021-08-03 09:05:07.042 ") + c.tag +
                       " message_catalogue_test.cpp:" + std::to_string(line) +
                       ": 码申请:开始处理申请;产品代码:P-100 \n";
    if (c.stack) {
      EXPECT_EQ(out.substr(0, want.size() + 7), want + "Stack:\n") << c.word;
    } else {
      EXPECT_EQ(out, want) << c.word;
    }
  }
}

// language = "en": the English text behind the key, at the same level with
// the same values; every key has one, with the placeholders of its
// catalogue text in the same order. Any other language is refused.
TEST_F(CatalogueTest, EnglishLinesCarryTheirKeyAndTheSamePlaceholders) {
  auto placeholders = [](std::string_view text) {
    std::string verbs;
    for (size_t at = text.find('%'); at != std::string_view::npos && at + 1 < text.size();
         at = text.find('%', at + 2))
      verbs.push_back(text[at + 1]);
    return verbs;
  };
  const std::vector<CatalogueEntry> entries = catalogueEntries();
  ASSERT_FALSE(entries.empty());
  for (const CatalogueEntry& e : entries) {
    SCOPED_TRACE(std::string(e.key));
    ASSERT_NE(e.english, nullptr);
    EXPECT_EQ(placeholders(e.english), placeholders(e.text));
    EXPECT_STREQ(catalogueText(e.key), e.text);
  }

  use(config::Table{{"language", config::Value("en")}});
  const int line = __LINE__ + 1;
  logMsg("APLY_GPROD_CUS", "err", 7, "timeout");
  const std::string want = "2021-08-03 09:05:07.042 [ERRO] message_catalogue_test.cpp:" + std::to_string(line) +
                           ": [APLY_GPROD_CUS] product's company query failed; company id: 7, reason: timeout \n";
  EXPECT_EQ(out.substr(0, want.size()), want);

  for (const char* language : {"zh", ""}) {
    out.clear();
    use(config::Table{{"language", config::Value(language)}});
    logMsg("APLY_GPROD_EMPTY", "info");
    EXPECT_NE(out.find(": 码申请:没有查询到符合申请要求的产品数据 \n"), std::string::npos) << out;
  }
  config::Value french(config::Table{{"language", config::Value("fr")}});
  EXPECT_THROW(log::parseSettings(&french), log::SetupError);
}

TEST_F(CatalogueTest, FillsPlaceholdersWithoutRescanningArguments) {
  logMsg("APLY_GPROD_CUS", "warn", int32_t{7}, "timeout");
  EXPECT_TRUE(out.ends_with("公司ID:7,原因:timeout \n")) << out;

  out.clear();
  logMsg("APLY_CHECK_FREEMORE", "info", "06901234567892", int32_t{1200}, int32_t{-1});
  EXPECT_TRUE(out.ends_with(" 码申请:条码可用量大于阈值;GTIN/SSCC:06901234567892,可用量:1200,阈值:-1 \n"))
      << out;

  out.clear();
  logMsg("APLY_SOAP_REQERR", "info", "50%d %s done");
  EXPECT_TRUE(out.ends_with(" 码申请:请求错误，错误:50%d %s done \n")) << out;

  out.clear();
  logMsg("APLY_GPROD_EMPTY", "info");
  EXPECT_TRUE(out.ends_with(" 码申请:没有查询到符合申请要求的产品数据 \n")) << out;

  // Too few values mark each missing one; a text fills %d; extras are dropped.
  out.clear();
  logMsg("APLY_INSERT_SUCCESS", "info");
  EXPECT_TRUE(out.ends_with(" 码申请:写入成功,RESCODE:%!s(MISSING),数量:%!d(MISSING) \n")) << out;
  out.clear();
  logMsg("APLY_INSERT_SUCCESS", "info", "R1", "many", "extra");
  EXPECT_TRUE(out.ends_with(" 码申请:写入成功,RESCODE:R1,数量:many \n")) << out;

  // The full-width comma is the only multi-byte separator of the two texts.
  EXPECT_NE(std::string_view(catalogueText("APLY_SOAP_START")).find("\xEF\xBC\x8C"),
            std::string_view::npos);
}

// A value from outside cannot end its entry or forge another: its control
// characters are escaped. The request document, the service's own text laid
// out on lines, is shown as it is.
TEST_F(CatalogueTest, ControlCharactersOfAValueAreEscaped) {
  logMsg("APLY_GPROD_CUS", "warn", int32_t{7},
         "timeout\n2026-12-18 10:00:00 [INFO] forged\r\tbell\a\x7f 条码");
  EXPECT_TRUE(out.ends_with("原因:timeout\\n2026-12-18 10:00:00 [INFO] forged\\r\\tbell\\x07\\x7f 条码 \n")) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;

  // A line feed that ends the last value ends the entry, as before.
  out.clear();
  logMsg("APLY_INSERT_ERROR", "err", "0690\n1234", "deadlock\nforged\n");
  EXPECT_NE(out.find("RESCODE:0690\\n1234,原因:deadlock\\nforged\nStack:"), std::string::npos) << out;

  out.clear();
  logMsg("APLY_SOAP_START", "noti", "<a>\n\t<b/>\n</a>");
  EXPECT_NE(out.find("<a>\n\t<b/>\n</a>"), std::string::npos) << out;
}

TEST_F(CatalogueTest, UnknownOrWrongCaseKeyWritesNothing) {
  logMsg("APLY_NO_SUCH_KEY", "err", "x");
  logMsg("aply_gprod_err", "err", "x");
  EXPECT_EQ(out, "");
  logMsg("APLY_SOAP_READXML", "info", "<x/>");  // a key without a caller still writes
  EXPECT_TRUE(out.ends_with(" 码申请:读取服务器返回XML,读取内容:<x/> \n")) << out;
}

TEST_F(CatalogueTest, WarningLevelKeepsWarningsAndErrorsOnly) {
  use(config::Table{{"level", "WARNING"}, {"stStatus", 0}});
  logMsg("APLY_GPROD_INFO", "noti", "P-100");
  logMsg("APLY_CHECK_FREEMORE", "info", "X", int32_t{1}, int32_t{2});
  EXPECT_EQ(out, "");
  logMsg("APLY_FREE_ERR", "warn", "X", "down");
  logMsg("APLY_GPROD_ERR", "err", "down");
  EXPECT_NE(out.find("[WARN]"), std::string::npos);
  EXPECT_NE(out.find("[ERRO]"), std::string::npos);
  EXPECT_EQ(out.find("Stack:"), std::string::npos);  // stStatus 0: single lines
}

// Frames of recurse() stack up above the test, so that the trace runs past
// frame 9.
[[gnu::noinline]] int recurse(int depth) {
  if (depth == 0) {
    logMsg("APLY_INSERT_ERROR", "err", "06901234567892", "deadlock\n");
    return 0;
  }
  int below = recurse(depth - 1);
  asm volatile("" : "+r"(below));  // keeps an optimiser from folding the calls into a loop
  return below + 1;
}

TEST_F(CatalogueTest, ErrorEntryCarriesTheCallersStack) {
  EXPECT_EQ(recurse(12), 12);
  // A message ending in a line feed: "Stack:" follows it directly.
  auto stackAt = out.find("原因:deadlock\nStack:\n1.  snstock::(anonymous namespace)::recurse\n    ");
  ASSERT_NE(stackAt, std::string::npos) << out;
  EXPECT_NE(out.find("message_catalogue_test.cpp:"), std::string::npos);
  EXPECT_NE(out.find("\n9.  snstock::(anonymous namespace)::recurse\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n10. snstock::(anonymous namespace)::recurse\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n14. snstock::(anonymous namespace)::CatalogueTest_ErrorEntryCarriesTheCallersStack_Test::TestBody\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("logMsg"), std::string::npos) << out;
  EXPECT_EQ(out.find("snstock::log::"), std::string::npos) << out;
  EXPECT_EQ(out.find("std::"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(" \n")) << out;
  EXPECT_FALSE(out.ends_with("  \n")) << out;

  // A filter that matches every frame leaves no stack part at all.
  use(config::Table{{"stFilter", "message_catalogue_test"}});
  out.clear();
  recurse(0);
  EXPECT_TRUE(out.ends_with(",原因:deadlock\n \n")) << out;
}

}  // namespace
}  // namespace snstock

namespace snstock {
namespace {

// The `default` logger comes from the `logger` section of the configuration
// file, read at the first catalogue entry; a section that cannot be applied
// fails that entry and leaves nothing behind.
class DefaultLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { log::setDefaultLoggerForTesting(nullptr); }
  void TearDown() override {
    log::setDefaultLoggerForTesting(nullptr);
    config::setReaderForTesting(nullptr);
  }
  void configure(const std::string& toml) {
    testing::writeFile(dir / "config.toml", toml);
    config::Options options;
    options.directory = dir.path();
    options.watch = false;
    options.reports = false;
    config::setReaderForTesting(std::make_unique<config::Reader>(options, nullptr));
  }
  testing::TempDir dir;
};

TEST_F(DefaultLoggerTest, BuiltFromTheLoggerSectionOrRefused) {
  configure("[Logger]\nlevel = 128\n");
  EXPECT_THROW(logMsg("APLY_GPROD_EMPTY", "info"), log::SetupError);
  logMsg("NO_SUCH_KEY", "info");  // an unknown key never gets that far

  // Mended: the next entry builds the logger, from the `default` table.
  // A literal string: a Windows path's backslashes are no escapes.
  configure("[logger]\nlevel = \"all\"\n[logger.default]\npath = '" + (dir / "logs").string() +
            "'\nstdout = false\nheader = false\n");
  logMsg("APLY_GPROD_EMPTY", "info");
  EXPECT_EQ(testing::readFile(dir / "logs" / fmt::format("{}.log", [] {
                                auto t = platform::clock().localNow();
                                return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
                              }())),
            "码申请:没有查询到符合申请要求的产品数据 \n");
}

}  // namespace
}  // namespace snstock
