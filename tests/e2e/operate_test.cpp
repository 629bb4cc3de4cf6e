// Operating the service safely, end to end with the built binary: --check
// validates a setup, --report previews a run, neither requests a number nor
// writes a row; both count the answers waiting in the journal; the
// foreground tools name the folders they work in; two --once on one
// database fill a shortfall once; the service announces itself on standard
// error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/value.h"
#include "db/database.h"
#include "journal/journal.h"
#include "sim_support.h"
#include "e2e_support.h"
#include "test_support.h"

namespace snstock {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::count;
using testing::TempDir;

constexpr const char* kGtinA = "06901234567892";
constexpr const char* kGtinB = "06901234567908";
constexpr const char* kPrefix = "6901234";

class Operate : public testing::EndToEndTest {
 protected:
  void SetUp() override { useDatabase("expects the database at 127.0.0.1"); }

  // The simulator over HTTPS with a certificate of the test's own CA.
  void startSimulator(const std::vector<std::string>& extra = {}) { EndToEndTest::startSimulator(extra, true); }

  using Settings = testing::ServiceConfig;
  std::string config(Settings s) const {
    s.levels = "1 = 300\n2 = 50\n";
    s.rest = "[logger]\npath = \"" + (work_ / "log").string() + "\"\n";
    return EndToEndTest::config(s);
  }

  // Runs the binary in the working directory with `args`; its output.
  std::string run(const std::vector<std::string>& args, int expectedStatus) {
    const std::string out = EndToEndTest::run(args, expectedStatus);
    expectNoPasswordIn(out);
    return out;
  }

  // A product whose stock is short, so that anything that asked for numbers
  // would show.
  void seedShortfall() {
    addCompany(kPrefix);
    addProduct("P-100", std::string("[{\"GTIN\":\"") + kGtinA + "\",\"Level\":1}]", 1);
    addStock(kGtinA, 100);
  }
  void expectNothingTouched() {
    EXPECT_EQ(count(simLog(), " serials "), 0u) << simLog();
    EXPECT_EQ(scalar("select count(*) as n from sn_record"), 1);
    EXPECT_EQ(scalar("select count(*) as n from sn_code"), 0);
    EXPECT_FALSE(fs::exists(work_ / "doc"));
    EXPECT_FALSE(fs::exists(work_ / "log"));
  }
};

TEST_F(Operate, CheckPassesAGoodSetupWithoutSideEffects) {
  startSimulator();
  seedShortfall();
  testing::writeFile(work_ / "config.toml", config({}));
  // It holds passwords: others may not read it.
  fs::permissions(work_ / "config.toml", fs::perms::others_read, fs::perm_options::remove);

  const std::string out = run({"--check"}, 0);
  // A Windows build under wine reaches FreeTDS with no way to hand it the
  // tests' CA: it trusts the stand-in's certificate, which --check warns about.
  const bool underWine = std::getenv("SNSTOCK_TEST_RUNNER") != nullptr;
  EXPECT_EQ(count("\n" + out, "\nWARN "), underWine ? 1u : 0u) << out;
  if (underWine) {
    EXPECT_NE(out.find("WARN database: trustServerCertificate = true"), std::string::npos) << out;
  }
  EXPECT_EQ(count("\n" + out, "\nFAIL "), 0u) << out;
  for (const char* topic : {"configuration: using " , "threshold: ", "endpoint: ", "database: logged in",
                            "tables: table sn_code", "rights: ", "products: 1 active", "batch sizes: Level 1 = 300",
                            "service: https://", "credentials: user svc accepted", "log: ", "archive: ",
                            "secrets: no password is readable by other users"})
    EXPECT_NE(out.find(std::string("OK   ") + topic), std::string::npos) << topic << "\n" << out;
  EXPECT_NE(out.find("verdict: OK"), std::string::npos) << out;
  // The service saw one request, which asked for no numbers.
  EXPECT_EQ(count(simLog(), "user=svc "), 1u) << simLog();
  expectNothingTouched();
}

TEST_F(Operate, CheckFailsOnEachBrokenPart) {
  struct Case {
    const char* name;
    Settings settings;
    std::string sql;   // run before the check
    bool docIsAFile;
    std::string failLine;
  } cases[] = {
      {"wrong database password", Settings::with(&Settings::dbPass, "Wrong#1"), "", false,
       "FAIL database: cannot log in (host 127.0.0.1"},
      {"missing column", {}, "ALTER TABLE sn_code DROP COLUMN snCode", false,
       "FAIL tables: table sn_code lacks the column(s) snCode"},
      {"misspelt key", Settings::with(&Settings::threshold, "threshhold = 1000"), "", false,
       "FAIL threshold: apply.threshold is not set"},
      {"401 from the service", Settings::with(&Settings::soapPass, "other-secret"), "", false,
       "FAIL credentials: the service refused user svc (HTTP 401)"},
      {"unwritable archive folder", {}, "", true, "FAIL archive: "},
  };
  seedShortfall();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(startSimulator());
    testing::writeFile(work_ / "config.toml", config(c.settings));
    if (!c.sql.empty()) exec(c.sql);
    if (c.docIsAFile) testing::writeFile(work_ / "doc", "in the way");

    const std::string out = run({"--check"}, 1);
    EXPECT_NE(out.find(c.failLine), std::string::npos) << out;
    EXPECT_NE(out.find("verdict: FAIL"), std::string::npos) << out;
    if (c.settings.threshold != Settings().threshold) {
      EXPECT_NE(out.find("WARN keys: unknown key apply.threshhold (did you mean apply.threshold?)"), std::string::npos)
          << out;
    }
    EXPECT_EQ(count(simLog(), " serials "), 0u) << simLog();
    EXPECT_EQ(scalar("select count(*) as n from sn_record"), 1);
    EXPECT_EQ(scalar("select count(*) as n from sn_code"), 0);
    EXPECT_FALSE(fs::exists(work_ / "log"));

    if (c.docIsAFile) fs::remove(work_ / "doc");
    EXPECT_FALSE(fs::exists(work_ / "doc"));
    if (!c.sql.empty()) exec("ALTER TABLE sn_code ADD snCode NVARCHAR(100) NULL");
  }
}

TEST_F(Operate, ReportShowsWhatARunWouldRequestAndTheThresholdCarryOver) {
  startSimulator();
  addCompany(kPrefix);
  // P-A's first rule brings its own threshold (500), which carries over to its
  // second rule and to P-B; P-C's rule sees the batches P-B's would store.
  addProduct("P-A", std::string("[{\"GTIN\":\"") + kGtinA + "\",\"Level\":1,\"Threshold\":500},{\"Level\":2,\"Type\":1}]", 1);
  addProduct("P-B", std::string("[{\"GTIN\":\"") + kGtinB + "\",\"Level\":1}]", 1);
  addProduct("P-C", std::string("[{\"GTIN\":\"") + kGtinB + "\",\"Level\":1,\"Threshold\":800}]", 1);
  addProduct("P-BAD", "{\"GTIN\":1}", 1);
  addStock(kGtinA, 200);
  addStock(kPrefix, 500);
  testing::writeFile(work_ / "config.toml", config(Settings::with(&Settings::threshold, "threshold = 100000")));

  const nlohmann::json doc = nlohmann::json::parse(run({"--report", "--json"}, 0));
  EXPECT_EQ(doc["configuredThreshold"], 100000);
  struct Row {
    const char* product;
    int rule;
    const char* resCode;
    int free, planned, threshold;
    const char* from;
    bool carried;
    int batchSize, batches;
  } want[] = {
      {"P-A", 1, kGtinA, 200, 0, 500, "this rule", false, 300, 1},             // 300 short: one batch
      {"P-A", 2, kPrefix, 500, 0, 500, "rule 1 of P-A", true, 0, 0},           // at the threshold
      {"P-B", 1, kGtinB, 0, 0, 500, "rule 1 of P-A", true, 300, 2},            // 500 short: two batches
      {"P-C", 1, kGtinB, 0, 600, 800, "this rule", false, 300, 1},             // sees P-B's 600 first
  };
  const auto& rows = doc["rows"];
  ASSERT_EQ(rows.size(), std::size(want) + 1) << doc.dump(2);
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const Row& w = want[i];
    const auto& r = rows[i];
    EXPECT_EQ(r["productCode"], w.product);
    EXPECT_EQ(r["rule"], w.rule);
    EXPECT_EQ(r["resCode"], w.resCode);
    EXPECT_EQ(r["freeAmount"], w.free);
    EXPECT_EQ(r["plannedBefore"], w.planned);
    EXPECT_EQ(r["threshold"], w.threshold);
    EXPECT_EQ(r["thresholdFrom"], w.from);
    EXPECT_EQ(r["thresholdCarried"], w.carried);
    EXPECT_EQ(r["batchSize"], w.batchSize);
    EXPECT_EQ(r["batches"], w.batches);
  }
  EXPECT_EQ(rows[4]["productCode"], "P-BAD");
  EXPECT_NE(rows[4]["note"].get<std::string>().find("packageRules do not decode"), std::string::npos);
  EXPECT_EQ(doc["batches"], 4);
  EXPECT_EQ(doc["serialNumbers"], 1200);

  // The table says the same for people.
  const std::string table = run({"--report"}, 0);
  EXPECT_NE(table.find("carried from rule 1 of P-A"), std::string::npos) << table;
  EXPECT_NE(table.find("0 (+600 earlier)"), std::string::npos) << table;
  EXPECT_NE(table.find("a run now would request 4 batch(es), 1200 serial numbers"), std::string::npos) << table;
  // A rule that requests nothing shows no batch size.
  EXPECT_TRUE(std::regex_search(table, std::regex("\\n *P-A +2 .* 2 +- +0 .*stock at or above the threshold\\n")))
      << table;

  EXPECT_EQ(simLog().find("user="), std::string::npos) << "the report asked the service";
  EXPECT_EQ(scalar("select count(*) as n from sn_record"), 2);
  EXPECT_FALSE(fs::exists(work_ / "doc"));
}

// One answer of 500 numbers waits in pending/ for a code short by 500: the
// next run stores it before it reads the stock and requests nothing, and
// --report says so beforehand; --check warns about it and about a failed
// answer, without failing the setup. Neither touches the journal.
TEST_F(Operate, AnswersWaitingInTheJournalAreCountedBeforeARun) {
  startSimulator();
  addCompany(kPrefix);
  addProduct("P-100", std::string("[{\"GTIN\":\"") + kGtinA + "\",\"Level\":1}]", 1);
  addStock(kGtinA, 500);
  testing::writeFile(work_ / "config.toml", config({}));
  std::string answer;
  for (int i = 0; i < 500; ++i)
    answer += "<SerialNo>01" + std::string(kGtinA) + "21" + std::to_string(700000 + i) + "</SerialNo>";
  testing::writeFile(work_ / "doc/request/202401/20240101000001.xml",
                     "<?xml version=\"1.0\"?><S:Envelope xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                     "<S:Body><ns2:serialNumbersResponse xmlns:ns2=\"urn:tracelink:soap\"><SNResponse>"
                     "<RandomizedNumberList>" + answer + "</RandomizedNumberList></SNResponse>"
                     "</ns2:serialNumbersResponse></S:Body></S:Envelope>");
  const journal::Journal journal(work_ / "doc/request");
  Error error;
  journal.add(journal::Batch{.archivePath = "doc/request/202401/20240101000001.xml", .resCode = kGtinA,
                             .type = 0, .batchSize = 300, .plantId = 7, .productCode = "P-100"},
              error);
  ASSERT_FALSE(error) << error.text();
  testing::writeFile(journal.failedDir() / "20231231000001.json", "{\"reason\": \"HTTP 401\"}");
  const fs::path pending = work_ / "doc/request/pending", failed = work_ / "doc/request/failed";

  const nlohmann::json doc = nlohmann::json::parse(run({"--report", "--json"}, 0));
  ASSERT_EQ(doc["rows"].size(), 1u) << doc.dump(2);
  const auto& row = doc["rows"][0];
  EXPECT_EQ(row["freeAmount"], 500);
  EXPECT_EQ(row["pendingSerialNumbers"], 500);
  EXPECT_EQ(row["pendingAnswers"], 1);
  EXPECT_EQ(row["batches"], 0);
  EXPECT_NE(row["note"].get<std::string>().find("once the 1 pending answer(s) are stored"), std::string::npos) << row;
  EXPECT_EQ(doc["batches"], 0);
  const auto& j = doc["journal"];
  EXPECT_EQ(j["archiveFolder"], (work_ / "doc/request").string());
  EXPECT_EQ(j["pendingFolder"], pending.string());
  EXPECT_EQ(j["failedFolder"], failed.string());
  EXPECT_EQ(j["pending"]["answers"], 1);
  EXPECT_EQ(j["pending"]["serialNumbers"], 500);
  EXPECT_EQ(j["failed"]["answers"], 1);

  const std::string table = run({"--report"}, 0);
  EXPECT_EQ(table.rfind("archive " + (work_ / "doc/request").string() + "; journal " + pending.string() + ", " +
                            failed.string() + "\n", 0), 0u) << table;
  EXPECT_NE(table.find("500 (+500 pending)"), std::string::npos) << table;
  EXPECT_NE(table.find("a run now would request 0 batch(es), 0 serial numbers"), std::string::npos) << table;
  EXPECT_NE(table.find("journal: 1 answer(s) pending with 500 serial numbers"), std::string::npos) << table;
  EXPECT_NE(table.find("1 failed answer(s) need a person"), std::string::npos) << table;

  const std::string check = run({"--check"}, 0);
  EXPECT_NE(check.find("WARN journal: 1 answer(s) received but not stored in " + pending.string() + " (oldest "),
            std::string::npos) << check;
  EXPECT_NE(check.find("WARN journal: 1 answer(s) that can never be stored as they are in " + failed.string()),
            std::string::npos) << check;
  EXPECT_NE(check.find("verdict: OK"), std::string::npos) << check;
  EXPECT_EQ(count(simLog(), " serials "), 0u) << simLog();
  EXPECT_TRUE(fs::exists(pending / "20240101000001.json"));
  EXPECT_EQ(scalar("select count(*) as n from sn_record"), 1);

  // The run does as the report said: it stores the waiting answer and asks
  // for nothing.
  const std::string once = run({"--once"}, 0);
  EXPECT_EQ(once.rfind("snstock: archive " + (work_ / "doc/request").string() + "; journal ", 0), 0u) << once;
  EXPECT_EQ(count(simLog(), " serials "), 0u) << simLog();
  EXPECT_EQ(scalar("select sum(freeAmount) as n from sn_record"), 1000);
}

// Started in a folder where the service never ran, --recover does nothing
// and says it is probably the wrong folder, rather than "0 left pending".
// --check names a configuration folder that does not exist.
TEST_F(Operate, TheToolsSayWhereTheyLook) {
  testing::writeFile(work_ / "config.toml", config({}));
  const std::string pending = (work_ / "doc/request/pending").string();
  const std::string recover = run({"--recover"}, 1);
  EXPECT_EQ(recover, "snstock: archive " + (work_ / "doc/request").string() + "; journal " + pending + ", " +
                         (work_ / "doc/request/failed").string() + "\nsnstock: recovery: no journal here: neither " +
                         pending + " nor " + (work_ / "doc/request/failed").string() +
                         " exists, so no answer was ever received in this working directory; nothing was done. "
                         "Run --recover in the service's working directory (/var/lib/snstock for the package)\n");

  const std::string check = run({"--check", "--config-dir", (work_ / "etc").string()}, 1);
  EXPECT_NE(check.find("FAIL configuration: \"config.toml\" not found; searched: nothing: the configuration folder " +
                       (work_ / "etc").string() + " (--config-dir or SNSTOCK_CONFIG_DIR) does not exist"),
            std::string::npos) << check;
  EXPECT_NE(check.find("OK   journal: none yet (" + pending), std::string::npos) << check;
  EXPECT_FALSE(fs::exists(work_ / "doc"));
}

TEST_F(Operate, TwoRunsOnOneDatabaseFillTheShortfallOnce) {
  startSimulator();
  seedShortfall();  // 1000 - 100 = 900: three batches of 300
  // Pauses longer than the lock wait keep the first run going while the
  // second asks.
  Settings slow;
  slow.pause = "pauseSeconds = 3";
  testing::writeFile(work_ / "config.toml", config(slow));
  std::string outA, outB;
  int statusA = -1, statusB = -1;
  std::thread a([&] { statusA = testing::run(testing::serviceCommand({"--once"}), outA, work_.path(), std::chrono::seconds(120)); });
  std::thread b([&] { statusB = testing::run(testing::serviceCommand({"--once"}), outB, work_.path(), std::chrono::seconds(120)); });
  a.join();
  b.join();
  // The one that stood back says so, and that nothing was done (exit 4).
  EXPECT_EQ(std::min(statusA, statusB), 0) << outA << outB;
  EXPECT_EQ(std::max(statusA, statusB), 4) << outA << outB;
  const std::string& stoodBack = statusA == 4 ? outA : outB;
  EXPECT_NE(stoodBack.find("snstock: run stood back: another instance holds the run lock for this database, so "
                           "nothing was done: 0 products, 0 rules, 0 batches stored (0 serial numbers), 0 failed\n"),
            std::string::npos)
      << stoodBack;

  const std::string both = outA + outB;
  EXPECT_EQ(count(both, "码申请:另一个实例正在为此数据库申请条码,本次不申请;锁:snstock.replenish"), 1u) << both;
  EXPECT_EQ(count(both, "码申请:写入成功,RESCODE:"), 3u) << both;
  EXPECT_EQ(count(simLog(), " serials 300"), 3u) << simLog();
  EXPECT_EQ(scalar("select sum(freeAmount) as n from sn_record"), 1000);

  // With the first run over, the next one finds the stock full.
  const std::string again = run({"--once"}, 0);
  EXPECT_EQ(again.find("另一个实例"), std::string::npos) << again;
  EXPECT_NE(again.find(std::string("GTIN/SSCC:") + kGtinA + ",可用量:1000,阈值:1000 "), std::string::npos) << again;
}

TEST_F(Operate, TheServiceAnnouncesItselfOnStandardError) {
  startSimulator();
  testing::writeFile(work_ / "config.toml", config({}));
  std::string err;
  // Standard output dropped: the line is on standard error.
  Child service({"/bin/sh", "-c", std::string("exec \"$0\" 2>\"$1\" >/dev/null"), SNSTOCK_BIN,
                 (work_ / "stderr.txt").string()},
                {}, work_.path());
  for (int i = 0; i < 100 && err.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    err = fs::exists(work_ / "stderr.txt") ? testing::readFile(work_ / "stderr.txt") : "";
  }
  EXPECT_NE(err.find("snstock " SNSTOCK_VERSION " started; configuration " + (work_ / "config.toml").string() +
                     "; first run at "),
            std::string::npos)
      << err;
  EXPECT_EQ(count(err, "\n"), 1u) << err;
}

}  // namespace
}  // namespace snstock
