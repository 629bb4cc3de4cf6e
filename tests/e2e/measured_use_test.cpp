// Consumption end to end with the built binary, the stand-in and the
// simulator: a consumer lowers freeAmount of two codes at very different
// rates between runs; the metrics, --report and the CSV export follow, the
// history outlives each process, forecast mode gives each code a threshold
// of its own, and a damaged history file is set aside and reported.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "consumption/simulate.h"
#include "e2e_support.h"
#include "test_support.h"

namespace snstock {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFast = "06901234567892";
constexpr const char* kSlow = "06901234567908";

double series(const std::string& text, const std::string& name) {
  const size_t at = ("\n" + text).find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + name.size() + 1));
}

std::string labels(const char* code) { return std::string("{code=\"") + code + "\",type=\"0\"}"; }

class Consumption : public testing::EndToEndTest {
 protected:
  void SetUp() override {
    useDatabase(nullptr);
    startSimulator();
    addCompany("6901234");
    addProduct("P-FAST", testing::oneRule(kFast), 1);
    addProduct("P-SLOW", testing::oneRule(kSlow), 1);
    addStock(kFast, 100000);
    addStock(kSlow, 100000);
  }

  void configure(const std::string& mode) {
    testing::ServiceConfig c;
    c.apply = mode;
    c.rest = "[metrics]\ntextfile = \"" + prom().string() + "\"\n";
    testing::writeFile(work_ / "config.toml", config(c));
  }
  fs::path prom() const { return work_ / "snstock.prom"; }

  // What the lines use between two runs; a second apart, so that the
  // readings' times differ.
  void consume(int fast, int slow) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    exec("update sn_record set freeAmount = freeAmount - ? where resCode = ?", {fast, std::string(kFast)});
    exec("update sn_record set freeAmount = freeAmount - ? where resCode = ?", {slow, std::string(kSlow)});
  }
  fs::path historyFile() const { return work_ / "doc/request/consumption.json"; }
};

TEST_F(Consumption, FiguresFollowTwoRatesAcrossRestartsAndForecastModeSetsThresholdsPerCode) {
  configure("");
  run({"--once"}, 0);  // first readings: no figure yet
  EXPECT_TRUE(fs::exists(historyFile()));
  EXPECT_EQ(series(testing::readFile(prom()), "snstock_stock_consumed_total" + labels(kFast)), 0);

  consume(6000, 6);
  run({"--once"}, 0);  // a new process: the history came from its file
  const std::string text = testing::readFile(prom());
  EXPECT_EQ(series(text, "snstock_stock_consumed_total" + labels(kFast)), 6000) << text;
  EXPECT_EQ(series(text, "snstock_stock_consumed_total" + labels(kSlow)), 6) << text;
  const double runoutFast = series(text, "snstock_stock_runout_seconds" + labels(kFast));
  const double runoutSlow = series(text, "snstock_stock_runout_seconds" + labels(kSlow));
  EXPECT_GT(runoutFast, 0) << text;
  EXPECT_LT(runoutFast * 100, runoutSlow) << text;
  EXPECT_NE(text.find("# TYPE snstock_lead_time_seconds histogram"), std::string::npos) << text;
  EXPECT_EQ(series(text, "snstock_stock_threshold" + labels(kFast)), 1000) << "threshold mode: apply.threshold";

  const nlohmann::json report = nlohmann::json::parse(run({"--report", "--json"}, 0));
  EXPECT_EQ(report["mode"], "threshold");
  ASSERT_EQ(report["rows"].size(), 2u) << report.dump(2);
  const nlohmann::json& fast = report["rows"][0]["consumption"];
  const nlohmann::json& slow = report["rows"][1]["consumption"];
  EXPECT_TRUE(fast["measured"].get<bool>()) << report.dump(2);
  EXPECT_GT(fast["perHourLastHour"].get<double>(), 500 * slow["perHourLastHour"].get<double>()) << report.dump(2);
  EXPECT_GT(slow["perHourPeak"].get<double>(), 0) << report.dump(2);
  EXPECT_LT(fast["runoutSecondsPeak"].get<double>() * 100, slow["runoutSecondsPeak"].get<double>());
  EXPECT_TRUE(fast["forecastThreshold"].is_null()) << "less than a day of history";
  EXPECT_EQ(report["rows"][0]["threshold"], 1000);

  const std::string table = run({"--report"}, 0);
  EXPECT_NE(table.find("runs out (now, peak)"), std::string::npos) << table;

  const std::string csv = run({"--export-history"}, 0);
  EXPECT_EQ(csv.rfind("time,code,type,free,consumed,stored\n", 0), 0u) << csv;
  EXPECT_NE(csv.find(std::string(",") + kFast + ",0,94000,"), std::string::npos) << csv;

  // Forecast mode: each code its own threshold, the fast one at the ceiling.
  // Seconds of history: the cover for the service being away is left out,
  // as it would hold hours of these rates.
  configure("mode = \"forecast\"\nforecastMinMinutes = 0\nforecastMarginMinutes = 1\nforecastCeiling = 5000\n"
            "forecastOutageMinutes = 0\n");
  consume(6000, 6);
  const std::string out = run({"--once"}, 0);
  const std::string forecast = testing::readFile(prom());
  EXPECT_EQ(series(forecast, "snstock_stock_threshold" + labels(kFast)), 5000) << forecast;
  const double slowThreshold = series(forecast, "snstock_stock_threshold" + labels(kSlow));
  EXPECT_GT(slowThreshold, 0) << forecast;
  EXPECT_LT(slowThreshold, 1000) << forecast;
  const std::string used = "码申请:按消耗预测的阈值;GTIN/SSCC:";
  EXPECT_NE(out.find(used + kFast + ",阈值:5000,配置阈值:1000"), std::string::npos) << out;
  EXPECT_NE(out.find(used + kSlow + ",阈值:"), std::string::npos) << out;
  EXPECT_EQ(series(forecast, "snstock_stock_consumed_total" + labels(kFast)), 6000) << "counted by this process";
  const nlohmann::json planned = nlohmann::json::parse(run({"--report", "--json"}, 0));
  EXPECT_EQ(planned["mode"], "forecast");
  EXPECT_EQ(planned["rows"][0]["threshold"], 5000) << planned.dump(2);
  EXPECT_EQ(planned["rows"][0]["thresholdFrom"], "forecast") << planned.dump(2);
  EXPECT_EQ(planned["rows"][0]["batches"], 0) << planned.dump(2);

  // A damaged file: reported, set aside for a person, and measured afresh;
  // the run itself goes through. Every code keeps apply.threshold meanwhile.
  testing::writeFile(historyFile(), "{\"version\":1,\"codes\":[{");
  const std::string damaged = run({"--once"}, 0);
  EXPECT_NE(damaged.find("码申请:消耗记录无法使用;原因:history doc/request/consumption.json is damaged"),
            std::string::npos)
      << damaged;
  EXPECT_EQ(damaged.find("码申请:按消耗预测的阈值"), std::string::npos) << damaged;
  size_t setAside = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(work_ / "doc/request"))
    if (e.path().filename().string().starts_with("consumption.json.damaged-")) {
      ++setAside;
      EXPECT_EQ(testing::readFile(e.path()), "{\"version\":1,\"codes\":[{");
    }
  EXPECT_EQ(setAside, 1u);
  EXPECT_NE(testing::readFile(historyFile()).find(kFast), std::string::npos) << "measuring again from this run";
  EXPECT_EQ(series(testing::readFile(prom()), "snstock_stock_threshold" + labels(kFast)), 1000);
}

// A generated trace replayed by the binary: both policies' figures, from the
// configuration's threshold and batch size, with no run against the database.
TEST_F(Consumption, SimulateReplaysATraceAgainstBothPolicies) {
  configure("");
  const consumption::Generated g = consumption::generateTrace(2, 1, 1);
  testing::writeFile(work_ / "trace.csv", consumption::writeTrace(g.trace));
  const std::string out = run({"--simulate", (work_ / "trace.csv").string()}, 0);
  EXPECT_NE(out.find("2 code(s), 2016 step(s) of 300 s"), std::string::npos) << out;
  EXPECT_NE(out.find("batches of 300"), std::string::npos) << out;
  for (const char* policy : {"\nthreshold 1000: stock-out minutes ", "\nforecast: stock-out minutes "})
    EXPECT_NE(out.find(policy), std::string::npos) << out;
  EXPECT_NE(out.find("numbers held by codes idle for 30 days 0\n"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(historyFile())) << "a replay touches no history";

  testing::writeFile(work_ / "bad.csv", "time,code\nnot a trace\n");
  std::string bad;
  EXPECT_EQ(EndToEndTest::run({"--simulate", (work_ / "bad.csv").string()}, bad), 1);
  EXPECT_NE(bad.find("line 2: not time,code,type,free,consumed,stored"), std::string::npos) << bad;
}

// --check knows the keys of forecast mode: a misspelt one is named with the
// key it was likely meant to be, and a mode the service does not have fails.
TEST_F(Consumption, CheckKnowsTheForecastKeys) {
  configure("mode = \"forecast\"\nforecastMarginMinutes = 45\nforecastFlor = 10\nforecastOutageMinutes = 180\n");
  std::string out = run({"--check"}, 0);
  EXPECT_NE(out.find("OK   mode: apply.mode = forecast: thresholds from each code's consumption, within 1..300000, "
                     "45 minutes of margin, after 1440 minutes of history; 180 minutes without the service bridged"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("unknown key apply.forecastFlor (did you mean apply.forecastFloor?)"), std::string::npos) << out;
  EXPECT_EQ(out.find("apply.forecastMarginMinutes"), std::string::npos) << out;
  EXPECT_EQ(out.find("apply.forecastOutageMinutes"), std::string::npos) << out;

  configure("mode = \"forcast\"\n");
  out = run({"--check"}, 1);
  EXPECT_NE(out.find("FAIL mode: apply.mode is \"forcast\": only \"threshold\" or \"forecast\""), std::string::npos)
      << out;
}

}  // namespace
}  // namespace snstock
