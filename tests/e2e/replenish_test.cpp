// The whole service, end to end: the built binary makes one replenishment run
// (--once) in a temporary working directory against the SQL Server stand-in
// and the serial-number service simulator, and the test reads back the log,
// the archive files and the rows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/value.h"
#include "db/database.h"
#include "sim_support.h"
#include "e2e_support.h"
#include "test_database.h"
#include "test_support.h"

namespace snstock {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::count;
using testing::TestDatabase;
using testing::TempDir;

constexpr const char* kGtinA = "06901234567892";
constexpr const char* kGtinB = "06901234567908";
constexpr const char* kPrefix = "6901234";


// What follows "snstock: run ended: " on the line --once ends with.
std::string summaryOf(const std::string& out) {
  const std::string head = "snstock: run ended: ";
  const size_t at = out.rfind(head);
  if (at == std::string::npos) return "(no summary line)";
  const size_t from = at + head.size();
  return out.substr(from, out.find('\n', from) - from);
}

class Replenish : public testing::EndToEndTest {
 protected:
  // The server of the test: the switch's choice, or a stand-in whatever the
  // switch says when a test calls useDatabase() with the reason.
  void SetUp() override { useDatabase(nullptr); }

  std::string config(int threshold, const std::string& extra = "") const {
    return EndToEndTest::config({.threshold = "threshold = " + std::to_string(threshold),
                                 .levels = "1 = 300\n2 = 50\n3 = 500\n",
                                 .rest = extra});
  }

  // Runs `snstock --once` in the working directory; returns its output.
  std::string runOnce(const std::string& configText, int expectedStatus = 0) {
    testing::writeFile(work_ / "config.toml", configText);
    const std::string out = run({"--once"}, expectedStatus);
    expectNoPasswordIn(out);
    return out;
  }

  // Runs `argv` in the working directory with standard output a pipe that
  // no one reads (its read end closed before the start); returns what went
  // to standard error, the exit status (128+signal when killed) in `status`.
  std::string runWithClosedStdout(const std::vector<std::string>& argv, int& status) {
    const fs::path errFile = work_ / "stderr.txt";
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    ::close(fds[0]);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[1]);
      const int e = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (e >= 0) ::dup2(e, 2);
      if (::chdir(work_.path().c_str()) != 0) ::_exit(126);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    int st = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (::waitpid(pid, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= end) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return testing::readFile(errFile);
  }
};

TEST_F(Replenish, FillsAShortfallInWholeBatchesWithLinkedRows) {
  startSimulator();
  addCompany(kPrefix);
  addProduct("P-100", std::string("[{\"GTIN\":\"") + kGtinA + "\",\"Level\":1,\"Type\":0}]", 1);
  addStock(kGtinA, 120);  // 1000 - 120 = 880: three batches of 300

  const std::string out = runOnce(config(1000));
  EXPECT_EQ(summaryOf(out), "1 product, 1 rule, 3 batches stored (900 serial numbers), 0 failed");
  EXPECT_NE(out.find("码申请:开始处理申请;产品代码:P-100 "), std::string::npos) << out;
  EXPECT_EQ(count(out, std::string("码申请:开始写入,RESCODE:") + kGtinA + ",数量:300 "), 3u) << out;
  EXPECT_EQ(count(out, std::string("码申请:写入成功,RESCODE:") + kGtinA + ",数量:300 "), 3u) << out;
  EXPECT_EQ(out.find("[ERRO]"), std::string::npos) << out;

  std::vector<db::Record> batches =
      db_->getAll("select * from sn_record where SNFile <> N'seed' order by id").rows;
  ASSERT_EQ(batches.size(), 3u);
  std::vector<std::string> files;
  for (const db::Record& b : batches) {
    EXPECT_EQ(b["dataID"].readInt(), 0);
    EXPECT_EQ(b["plantId"].readInt(), 7);
    EXPECT_EQ(b["resCode"].readText(), kGtinA);
    EXPECT_EQ(b["typeFlag"].readInt(), 0);
    EXPECT_EQ(b["amount"].readInt(), 300);
    EXPECT_EQ(b["freeAmount"].readInt(), 300);
    const std::string file = b["SNFile"].readText();
    EXPECT_TRUE(std::regex_match(file, std::regex(R"(doc/request/\d{6}/\d{14}(-\d+)?\.xml)"))) << file;
    files.push_back(file);

    // Every row of the batch points at it, and its answer is in the archive.
    const std::string answer = testing::readFile(work_ / file);
    db::Rows codes = db_->getAll("select * from sn_code where fileID = " +
                                 std::to_string(b["id"].readInt()) + " order by id");
    ASSERT_FALSE(codes.error);
    ASSERT_EQ(codes.rows.size(), 300u);
    for (const db::Record& c : codes.rows) {
      const std::string code = c["code"].readText();
      EXPECT_EQ(c["dataID"].readInt(), 0);
      EXPECT_EQ(c["resCode"].readText(), kGtinA);
      ASSERT_GT(code.size(), 18u);
      EXPECT_EQ(c["snCode"].readText(), code.substr(18));
      EXPECT_NE(answer.find(">" + code + "<"), std::string::npos) << code;
    }
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(std::unique(files.begin(), files.end()), files.end()) << "two batches share an archive file";
  EXPECT_EQ(scalar("select count(distinct code) as n from sn_code"), 900);
}

// The batch count is the ceiling of shortfall / batch size, fixed before the
// first request of a rule.
TEST_F(Replenish, BatchCountIsTheCeilingOfTheShortfall) {
  struct Case {
    std::string gtin;
    int freeAmount;
    int level;
    size_t batches;
  } cases[] = {
      {"06901234000011", 0, 1, 4},    // 1000 / 300 = 3.33
      {"06901234000028", 400, 1, 2},  // 600 / 300 = 2
      {"06901234000035", 999, 3, 1},  // 1 / 500
  };
  startSimulator();
  addCompany(kPrefix);
  for (const Case& c : cases) {
    addProduct("P-" + c.gtin,
               "[{\"GTIN\":\"" + c.gtin + "\",\"Level\":" + std::to_string(c.level) + "}]", 1);
    if (c.freeAmount) addStock(c.gtin, c.freeAmount);
  }
  const std::string out = runOnce(config(1000));
  for (const Case& c : cases)
    EXPECT_EQ(count(out, "码申请:写入成功,RESCODE:" + c.gtin + ","), c.batches) << c.gtin;
}

TEST_F(Replenish, SsccRulesUseTheCompanyPrefixAndSeeEarlierBatchesOfTheRun) {
  startSimulator();
  addCompany(kPrefix);
  // Two products of one company: the second rule's free amount includes the
  // batch the first one stored in the same run.
  addProduct("P-1", "[{\"Level\":2,\"Type\":1}]", 1);
  addProduct("P-2", "[{\"Level\":2,\"Type\":1}]", 1);

  const std::string out = runOnce(config(40));
  EXPECT_EQ(count(out, std::string("码申请:写入成功,RESCODE:") + kPrefix + ",数量:50 "), 1u) << out;
  EXPECT_NE(out.find(std::string("GTIN/SSCC:") + kPrefix + ",可用量:50,阈值:40 "), std::string::npos)
      << out;
  db::Row b = db_->getOne("select * from sn_record");
  ASSERT_TRUE(b.row);
  EXPECT_EQ(b["typeFlag"].readInt(), 1);
  db::Row c = db_->getOne("select * from sn_code");
  ASSERT_TRUE(c.row);
  // Appended, not "1" + std::string: g++ 12 at -O3 takes that for an
  // overlapping copy (-Wrestrict, a false positive).
  EXPECT_EQ(c["snCode"].readText(), std::string("1").append(c["code"].readText().substr(10)));
}

TEST_F(Replenish, StockAtTheThresholdAsksForNothing) {
  startSimulator();
  addCompany(kPrefix);
  addProduct("P-100", std::string("[{\"GTIN\":\"") + kGtinA + "\",\"Level\":1}]", 1);
  addStock(kGtinA, 1000);

  const std::string out = runOnce(config(1000));
  EXPECT_NE(out.find(std::string("码申请:条码可用量大于阈值;GTIN/SSCC:") + kGtinA +
                     ",可用量:1000,阈值:1000 "),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("APLY_SOAP"), std::string::npos);
  EXPECT_EQ(out.find("开始请求"), std::string::npos) << out;
  EXPECT_EQ(scalar("select count(*) as n from sn_record"), 1);
}

TEST_F(Replenish, ARuleThresholdCarriesOverToLaterProductsOfTheRun) {
  startSimulator();
  addCompany(kPrefix);
  addProduct("P-A", std::string("[{\"GTIN\":\"") + kGtinA + "\",\"Level\":1,\"Threshold\":500}]", 1);
  addProduct("P-B", std::string("[{\"GTIN\":\"") + kGtinB + "\",\"Level\":1,\"Threshold\":0}]", 1);
  addStock(kGtinA, 600);
  addStock(kGtinB, 600);

  // apply.threshold is 100000; product B is compared with A's 500.
  const std::string out = runOnce(config(100000));
  EXPECT_NE(out.find(std::string("GTIN/SSCC:") + kGtinA + ",可用量:600,阈值:500 "), std::string::npos) << out;
  EXPECT_NE(out.find(std::string("GTIN/SSCC:") + kGtinB + ",可用量:600,阈值:500 "), std::string::npos) << out;
}

// Answers that carry no serial numbers end the rule's batches at once and
// store nothing; the answer stays in the archive.
TEST_F(Replenish, AFailedRequestStopsTheRuleAndStoresNothing) {
  struct Case {
    std::vector<std::string> simArgs;
    std::string logged;
    int failed;  // a 401 also says that the run asks no more
  } cases[] = {
      {{"--max-size", "100"}, "码申请:XML字符串或者文件读取失败,错误:RFID-1001;", 1},
      {{"--mode", "fault"}, "码申请:XML字符串或者文件读取失败,错误:500;Simulated fault;sn-service-sim ", 1},
      {{"--mode", "empty401"}, "码申请:XML字符串或者文件读取失败,错误:HTTP 401: the service refused the credentials", 2},
  };
  addCompany(kPrefix);
  addProduct("P-100", std::string("[{\"GTIN\":\"") + kGtinA + "\",\"Level\":1}]", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.simArgs.back());
    startSimulator(c.simArgs);
    const std::string out = runOnce(config(1000), 3);
    EXPECT_EQ(summaryOf(out), fmt::format("1 product, 1 rule, 0 batches stored (0 serial numbers), {} failed",
                                          c.failed));
    EXPECT_NE(out.find(c.logged), std::string::npos) << out;
    EXPECT_EQ(count(out, "码申请:开始请求，请求内容:"), 1u) << "the rule asked again after a failure";
    EXPECT_EQ(out.find("开始写入"), std::string::npos) << out;
    EXPECT_EQ(scalar("select count(*) as n from sn_record"), 0);
    sim_.reset();
  }
}

TEST_F(Replenish, AServiceRefusingTheCredentialsIsAnUnreadableAnswer) {
  startSimulator({"--password", "other"});
  addCompany(kPrefix);
  addProduct("P-100", std::string("[{\"GTIN\":\"") + kGtinA + "\",\"Level\":1}]", 1);
  const std::string out = runOnce(config(1000), 3);
  // Archived, but not "请求成功": the status says otherwise.
  EXPECT_NE(out.find("码申请:服务器返回HTTP状态401,写入本地文件成功,文件名:doc/request/"), std::string::npos) << out;
  EXPECT_EQ(out.find("请求成功"), std::string::npos) << out;
  EXPECT_NE(out.find("码申请:XML字符串或者文件读取失败,错误:HTTP 401: the service refused the credentials"),
            std::string::npos) << out;
  EXPECT_EQ(scalar("select count(*) as n from sn_record"), 0);
}

TEST_F(Replenish, ATooShortSerialNumberRollsTheBatchBack) {
  startSimulator({"--short-serial"});
  addCompany(kPrefix);
  addProduct("P-100", std::string("[{\"GTIN\":\"") + kGtinA + "\",\"Level\":1}]", 1);

  const std::string out = runOnce(config(1000), 3);
  EXPECT_EQ(count(out, "码申请:开始写入,RESCODE:"), 1u) << out;
  EXPECT_NE(out.find(std::string("码申请:写入失败,RESCODE:") + kGtinA + ",原因:"), std::string::npos) << out;
  EXPECT_EQ(out.find("写入成功"), std::string::npos) << out;
  EXPECT_EQ(scalar("select count(*) as n from sn_record"), 0);
  EXPECT_EQ(scalar("select count(*) as n from sn_code"), 0);
  // The answer stays archived although nothing of it was stored.
  EXPECT_FALSE(fs::is_empty(work_ / "doc" / "request"));
}

TEST_F(Replenish, ProductFailuresAreLoggedAndTheRunGoesOn) {
  startSimulator();
  addCompany(kPrefix);
  addProduct("P-BAD", "{\"GTIN\":1}", 1);
  addProduct("P-NOCO", "[]", 99);
  addProduct("P-OK", std::string("[{\"GTIN\":\"") + kGtinA + "\",\"Level\":1}]", 1);
  addProduct("P-NOLEVEL", std::string("[{\"GTIN\":\"") + kGtinB + "\",\"Level\":9}]", 1);
  addStock(kGtinA, 5000);

  // One product fails (its rules cannot be read); a missing company is a
  // warning only; a short code without a batch size fails its rule.
  const std::string out = runOnce(config(1000), 3);
  EXPECT_EQ(summaryOf(out), "4 products, 2 rules, 0 batches stored (0 serial numbers), 2 failed");
  // No batch size for level 9: the rule starts, asks for nothing and says
  // which key it misses.
  EXPECT_NE(out.find(std::string("码申请:开始处理GTIN信息;RESCODE:") + kGtinB + " "), std::string::npos) << out;
  EXPECT_NE(out.find("码申请:缺少配置项或其值不可用,不申请;配置项:apply.level.9,原因:not in the configuration"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("开始请求"), std::string::npos) << out;
  EXPECT_NE(out.find("码申请:解析产品数据失败;产品:P-BAD,原因:"), std::string::npos) << out;
  EXPECT_NE(out.find("码申请:查询产品COMPANY信息失败;公司ID:99,原因:没有查到记录 "), std::string::npos) << out;
  EXPECT_NE(out.find(std::string("GTIN/SSCC:") + kGtinA + ",可用量:5000,阈值:1000 "), std::string::npos) << out;
}

TEST_F(Replenish, NoActiveProductEndsTheRun) {
  startSimulator();
  const std::string out = runOnce(config(1000));
  EXPECT_NE(out.find("码申请:没有查询到符合申请要求的产品数据 "), std::string::npos) << out;
  EXPECT_EQ(summaryOf(out), "0 products, 0 rules, 0 batches stored (0 serial numbers), 0 failed");
}

// A run that logged an error says so in its exit status, whatever failed:
// the database login, the service, the storage.
TEST_F(Replenish, ARunThatLoggedAnErrorExitsWithThree) {
  addCompany(kPrefix);
  addProduct("P-100", std::string("[{\"GTIN\":\"") + kGtinA + "\",\"Level\":1}]", 1);
  struct Case {
    const char* name;
    bool loginRefused;
    const char* logged;
    const char* summary;
  } cases[] = {
      // No connection: the product query reports it, as it always has.
      {"database login refused", true, "码申请:获取产品信息失败;",
       "0 products, 0 rules, 0 batches stored (0 serial numbers), 1 failed"},
      {"service unreachable", false, "码申请:请求错误，错误:",
       "1 product, 1 rule, 0 batches stored (0 serial numbers), 1 failed"},
  };
  simPort_ = testing::freePort();  // nothing listens there
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = config(1000);
    if (c.loginRefused) {
      const std::string pass = "pass = \"" + database_->password() + "\"";
      text.replace(text.find(pass), pass.size(), "pass = \"not-the-password\"");
    }
    const std::string out = runOnce(text, 3);
    EXPECT_NE(out.find(c.logged), std::string::npos) << out;
    EXPECT_EQ(summaryOf(out), c.summary) << out;
  }
}

// A batch is stored only when its commit went through: a commit the server
// refuses logs the failure alone, never a success as well.
TEST_F(Replenish, ACommitTheServerRefusesLogsOnlyTheFailure) {
  useDatabase("a commit that fails needs a trigger written into the stand-in's SQLite file");
  startSimulator();
  addCompany(kPrefix);
  addProduct("P-100", std::string("[{\"GTIN\":\"") + kGtinA + "\",\"Level\":1}]", 1);
  // Every new sn_record row leaves a row behind that breaks a deferred
  // foreign key, which the stand-in's SQLite checks only at commit.
  std::string sqliteOut;
  ASSERT_EQ(testing::run({"/usr/bin/sqlite3", database_->standin().databaseFile().string(),
                          "CREATE TABLE commit_parent(id INTEGER PRIMARY KEY);"
                          "CREATE TABLE commit_child(parent INTEGER REFERENCES commit_parent(id) "
                          "DEFERRABLE INITIALLY DEFERRED);"
                          "CREATE TRIGGER sn_record_commit_fails AFTER INSERT ON sn_record "
                          "BEGIN INSERT INTO commit_child VALUES(1); END;"},
                         sqliteOut),
            0)
      << sqliteOut;

  const std::string out = runOnce(config(300), 3);
  EXPECT_EQ(count(out, "码申请:开始写入,RESCODE:"), 1u) << out;
  EXPECT_EQ(count(out, std::string("码申请:写入失败,RESCODE:") + kGtinA + ",原因:"), 1u) << out;
  EXPECT_EQ(out.find("写入成功"), std::string::npos) << out;
  EXPECT_EQ(summaryOf(out), "1 product, 1 rule, 0 batches stored (0 serial numbers), 1 failed");
  EXPECT_EQ(scalar("select count(*) as n from sn_record"), 0);
  EXPECT_EQ(scalar("select count(*) as n from sn_code"), 0);
}

// An answer that cannot be archived whole is not kept in part: the file
// system takes only the first 512 bytes of the file (a file-size limit), the
// request fails as an archive failure, and no partial file is left behind.
TEST_F(Replenish, AnAnswerThatCannotBeArchivedWholeLeavesNoPartialFile) {
  startSimulator();
  addCompany(kPrefix);
  addProduct("P-100", std::string("[{\"GTIN\":\"") + kGtinA + "\",\"Level\":1}]", 1);
  testing::writeFile(work_ / "config.toml", config(300));

  // The limit applies to the binary only; its log reaches the output file
  // through cat, which has none. SIGXFSZ ignored: the write past the limit
  // fails with EFBIG instead of ending the process.
  std::string out;
  const int shell = testing::run(
      {"/bin/sh", "-c",
       "( trap '' XFSZ; ulimit -f 1; \"$0\" --once; echo \"exit $?\" >&2 ) 2>&1 | cat",
       SNSTOCK_BIN},
      out, work_.path());
  ASSERT_EQ(shell, 0) << out;
  EXPECT_NE(out.find("exit 3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("码申请:请求成功,写入本地文件失败,错误:"), std::string::npos) << out;
  EXPECT_NE(out.find("File too large"), std::string::npos) << out;
  EXPECT_EQ(out.find("开始写入"), std::string::npos) << out;
  EXPECT_EQ(scalar("select count(*) as n from sn_record"), 0);
  // The journal's marker of that answer moves to failed/ with the reason;
  // no archive file may remain beside it.
  size_t files = 0;
  if (fs::exists(work_ / "doc"))
    for (const auto& e : fs::recursive_directory_iterator(work_ / "doc"))
      files += e.is_regular_file() && e.path().extension() == ".xml";
  EXPECT_EQ(files, 0u) << "a partial answer was left in the archive";
}

// `snstock --once | head -1`: the reader of standard output goes away, and
// the run must still go through to the end (log lines are dropped).
TEST_F(Replenish, ARunWhoseStandardOutputIsClosedStillStoresItsBatch) {
  startSimulator();
  addCompany(kPrefix);
  addProduct("P-100", std::string("[{\"GTIN\":\"") + kGtinA + "\",\"Level\":1}]", 1);
  testing::writeFile(work_ / "config.toml", config(300));

  int status = -1;
  const std::string err = runWithClosedStdout(testing::serviceCommand({"--once"}), status);
  EXPECT_EQ(status, 0) << "exit status (141: ended by SIGPIPE); stderr: " << err;
  EXPECT_EQ(summaryOf(err), "1 product, 1 rule, 1 batch stored (300 serial numbers), 0 failed");
  EXPECT_EQ(scalar("select count(*) as n from sn_record"), 1);
  EXPECT_EQ(scalar("select count(*) as n from sn_code"), 300);
}

// The real schedule: without --once the process starts a run in second 0 or
// 30 of a minute of local time. The first entry of the run is written after
// the connection and the product query, which may carry it a second or two
// past the firing second (the grid's fraction of a second is arbitrary), so
// the entry must fall within the five seconds that follow a firing second.
TEST_F(Replenish, TheScheduledProcessRunsAtSecondZeroOrThirty) {
  startSimulator();
  testing::writeFile(work_ / "config.toml", config(1000));
  Child service(testing::serviceCommand({}), work_ / "service.log", work_.path());
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:(\d\d)\.\d{3} \[INFO\] \S+:\d+: 码申请:没有查询到)");
  std::smatch m;
  std::string log;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(45);
  while (std::chrono::steady_clock::now() < end) {
    log = testing::readFile(work_ / "service.log");
    if (std::regex_search(log, m, line)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_FALSE(m.empty()) << log;
  EXPECT_LT(std::stoi(m[1]) % 30, 5) << m[0];
}

// A running service keeps what it read of its configuration until the file
// changes: the change notification drops it, and the next run takes the new
// threshold. The same stock first meets the old threshold, then falls short
// of the new one.
TEST_F(Replenish, AChangedConfigurationTakesEffectAtTheNextScheduledRun) {
  startSimulator();
  addCompany(kPrefix);
  addProduct("P-100", std::string("[{\"GTIN\":\"") + kGtinA + "\",\"Level\":1}]", 1);
  addStock(kGtinA, 1000);
  testing::writeFile(work_ / "config.toml", config(1000));
  Child service(testing::serviceCommand({}), work_ / "service.log", work_.path());

  const auto logHas = [&](const std::string& text, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (testing::readFile(work_ / "service.log").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  };
  ASSERT_TRUE(logHas(std::string("码申请:条码可用量大于阈值;GTIN/SSCC:") + kGtinA + ",可用量:1000,阈值:1000 ",
                     std::chrono::seconds(45)))
      << testing::readFile(work_ / "service.log");

  testing::writeFile(work_ / "config.toml", config(1200));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(45);
  while (scalar("select count(*) as n from sn_record") < 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(scalar("select count(*) as n from sn_record"), 2) << testing::readFile(work_ / "service.log");
  EXPECT_EQ(count(simLog(), "serials"), 1u) << simLog();
}

}  // namespace
}  // namespace snstock
