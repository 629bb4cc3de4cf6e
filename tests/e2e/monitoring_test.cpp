// Monitoring end to end with the built binary, the stand-in and the
// simulator: the figures of runs with known outcomes, read back from the text
// file (--once, then the scheduled service) and from GET /metrics, agree with
// the database and with --report --json, and pass promtool when it is there.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "config/value.h"
#include "db/database.h"
#include "journal/journal.h"
#include "sim_support.h"
#include "e2e_support.h"
#include "test_support.h"

namespace snstock {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr const char* kGtin = "06901234567892";

// The value of one series in exposition text; -1 when it is absent.
double series(const std::string& text, const std::string& name) {
  const size_t at = ("\n" + text).find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + name.size() + 1));
}

const std::string kFree = std::string("snstock_stock_free{code=\"") + kGtin + "\",type=\"0\"}";
const std::string kThreshold = std::string("snstock_stock_threshold{code=\"") + kGtin + "\",type=\"0\"}";

class Monitoring : public testing::EndToEndTest {
 protected:
  void SetUp() override {
    useDatabase("stops the database while the service runs");
    startSimulator();
    addCompany("6901234");
    addProduct("P-1", testing::oneRule(kGtin), 1);
    addStock(kGtin, 100);
  }

  int64_t freeInDatabase() {
    return scalar("select sum(freeAmount) as n from sn_record where resCode = ?", {std::string(kGtin)});
  }

  std::string config(const std::string& metrics) const {
    return EndToEndTest::config(
        {.database = "loginTimeout = 3\nqueryTimeout = 5\n", .rest = "[metrics]\n" + metrics});
  }

  // promtool's verdict on exposition text; skipped where promtool is missing.
  void expectPromtoolPasses(const fs::path& file) {
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) return;
    std::string out;
    EXPECT_EQ(testing::run({"/bin/sh", "-c", "promtool check metrics < '" + file.string() + "'"}, out), 0) << out;
  }

  // Waits for the text file to hold `what`; its text.
  std::string waitForTextfile(const fs::path& file, const std::string& what) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(75);
    while (std::chrono::steady_clock::now() < until) {
      if (fs::exists(file)) {
        const std::string text = testing::readFile(file);
        if (text.find(what) != std::string::npos) return text;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ADD_FAILURE() << "no text file with " << what;
    return fs::exists(file) ? testing::readFile(file) : std::string();
  }

};

TEST_F(Monitoring, OnceWritesTheTextfileAndReportAgrees) {
  const fs::path prom = work_ / "prom" / "snstock.prom";
  fs::create_directories(prom.parent_path());
  testing::writeFile(work_ / "config.toml", config("textfile = \"" + prom.string() + "\"\n"));

  run({"--once"}, 0);
  const std::string text = testing::readFile(prom);
  EXPECT_EQ(series(text, kFree), static_cast<double>(freeInDatabase())) << text;
  EXPECT_EQ(freeInDatabase(), 1000);
  EXPECT_EQ(series(text, kThreshold), 1000) << text;
  EXPECT_EQ(series(text, "snstock_runs_total{outcome=\"stored\"}"), 1) << text;
  EXPECT_EQ(series(text, "snstock_requests_total{outcome=\"answered\"}"), 3) << text;
  EXPECT_EQ(series(text, "snstock_batches_stored_total"), 3) << text;
  EXPECT_EQ(series(text, "snstock_serial_numbers_stored_total"), 900) << text;
  EXPECT_EQ(series(text, "snstock_log_entries_total{key=\"APLY_INSERT_SUCCESS\",level=\"notice\"}"), 3) << text;
  EXPECT_GT(series(text, "snstock_run_last_success_timestamp_seconds"), 1.6e9) << text;
  EXPECT_EQ(series(text, "snstock_journal_pending"), 0) << text;
  expectPromtoolPasses(prom);
  // No temporary is left beside it for a collector to find.
  EXPECT_EQ(std::distance(fs::directory_iterator(prom.parent_path()), fs::directory_iterator()), 1);

  // The same state, as --report --json gives it.
  const nlohmann::json report = nlohmann::json::parse(run({"--report", "--json"}, 0));
  ASSERT_EQ(report["rows"].size(), 1u) << report.dump();
  EXPECT_EQ(report["rows"][0]["freeAmount"].get<double>(), series(text, kFree));
  EXPECT_EQ(report["rows"][0]["threshold"].get<double>(), series(text, kThreshold));
  EXPECT_EQ(report["journal"]["pending"]["answers"].get<double>(), series(text, "snstock_journal_pending"));
  EXPECT_EQ(report["journal"]["failed"]["answers"].get<double>(), series(text, "snstock_journal_failed"));
}

TEST_F(Monitoring, ServiceServesTheFiguresOfEachRun) {
  const int port = testing::freePort();
  const fs::path prom = work_ / "snstock.prom";
  testing::writeFile(work_ / "config.toml", config("textfile = \"" + prom.string() + "\"\nlisten = \"127.0.0.1:" +
                                                   std::to_string(port) + "\"\n"));
  testing::Child service(testing::serviceCommand({}), work_ / "service.out", work_.path());
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::seconds(5));
  client.set_read_timeout(std::chrono::seconds(5));

  // First run: a top-up.
  waitForTextfile(prom, "snstock_runs_total{outcome=\"stored\"} 1");
  auto got = client.Get("/metrics");
  ASSERT_TRUE(got) << testing::readFile(work_ / "service.out");
  ASSERT_EQ(got->status, 200);
  EXPECT_EQ(series(got->body, kFree), static_cast<double>(freeInDatabase())) << got->body;
  const double success = series(got->body, "snstock_run_last_success_timestamp_seconds");
  EXPECT_GT(success, 1.6e9);
  auto other = client.Get("/");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);

  // Second run: the database is down, with an answer waiting in pending/.
  database_->standin().stop();
  const journal::Journal journal((work_ / "doc" / "request").string());
  fs::create_directories(journal.pendingDir());
  journal::Batch batch{"doc/request/202601/waiting.xml", kGtin, 0, 300, 7, "P-1"};
  testing::writeFile(journal.pendingDir() / "waiting.xml.json", journal::encode(batch, 1));
  const std::string text = waitForTextfile(prom, "snstock_runs_total{outcome=\"failed\"} 1");
  got = client.Get("/metrics");
  ASSERT_TRUE(got);
  for (const std::string& body : {text, got->body}) {
    EXPECT_EQ(series(body, "snstock_run_last_success_timestamp_seconds"), success) << body;
    EXPECT_EQ(series(body, "snstock_journal_pending"), 1) << body;
    EXPECT_GT(series(body, "snstock_journal_pending_oldest_age_seconds"), 1e9) << body;  // journaled at 1970
    EXPECT_EQ(series(body, kFree), 1000) << "the last figures stand\n" << body;
  }
  expectPromtoolPasses(prom);
}

}  // namespace
}  // namespace snstock
