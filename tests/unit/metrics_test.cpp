// The metrics room on its own: how a run's figures become an outcome, the
// exposition text (label escaping, stock kept between runs), the text file
// replaced whole, the bounded listener's answers, and --check's findings.
#include <gtest/gtest.h>
#include <httplib.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <filesystem>
#include <string>

#include "config/formats.h"
#include "metrics/metrics.h"
#include "metrics/publish.h"
#include "operator/check.h"
#include "test_support.h"

namespace snstock {
namespace {

namespace fs = std::filesystem;
using metrics::RunOutcome;

// Each summary is copied from the one before it, so the cases also fix an order of precedence.
// `stopped` holds batches 2, failed 1 and the stop flag, and must still give Stopped; `failed`
// holds the 2 stored batches and must give Failed. An empty summary is NothingToDo, unless the run
// threw.
TEST(Metrics, OutcomeOfARun) {
  struct Case {
    const char* name;
    RunSummary run;
    bool threw;
    RunOutcome outcome;
  };
  RunSummary stored;
  stored.batches = 2;
  RunSummary failed = stored;
  failed.failed = 1;
  RunSummary busy;
  busy.lockBusy = true;
  RunSummary stopped = failed;
  stopped.stopped = true;
  const Case cases[] = {
      {"nothing short", RunSummary{}, false, RunOutcome::NothingToDo},
      {"batches stored", stored, false, RunOutcome::Stored},
      {"stored, then an error", failed, false, RunOutcome::Failed},
      {"set-up threw", RunSummary{}, true, RunOutcome::Failed},
      {"another instance ran", busy, false, RunOutcome::LockBusy},
      {"stopped asking", stopped, false, RunOutcome::Stopped},
  };
  for (const Case& c : cases) EXPECT_EQ(metrics::outcomeOf(c.run, c.threw), c.outcome) << c.name;
}

// The newline before the series and the space after it make the match a whole series at the start
// of a line, so a longer name does not match and the very first line is never found. The offset of
// 2 skips those two characters: for "\nx 60" found at 0, the number starts at 0 + 1 + 2 = 3. A
// missing series gives -1, so a figure that may itself be -1 cannot be checked with it.
double value(const std::string& text, const std::string& series) {
  const size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

// The figures live behind free functions and carry over from one runEnded call to the next, so the
// order of the three runs matters. The short-run count of code B shows it: 1 after the first run,
// untouched by the run that threw, 2 after the last.
TEST(Metrics, StockStaysUntilARunReadsAgainAndLabelsAreEscaped) {
  RunSummary first;
  first.stock = {{"A\"1\\x\n", 0, 900, 1000}, {"B", 1, 50, 1000}};
  metrics::runEnded(first, false, platform::clock().now(), std::chrono::milliseconds(20));
  // A run that read no stock (the database was down) leaves the figures.
  metrics::runEnded(RunSummary{}, true, platform::clock().now(), std::chrono::milliseconds(20));
  std::string text = metrics::exposition();
  // The raw literal holds the escaped form: the quote, the backslash and the line feed of the code
  // each appear as two characters, so the label stays on one line.
  EXPECT_EQ(value(text, R"(snstock_stock_free{code="A\"1\\x\n",type="0"})"), 900) << text;
  EXPECT_EQ(value(text, R"(snstock_stock_short_runs{code="B",type="1"})"), 1) << text;

  RunSummary second;
  second.stock = {{"B", 1, 60, 1000}};
  metrics::runEnded(second, false, platform::clock().now(), std::chrono::milliseconds(20));
  text = metrics::exposition();
  // Searching for the label alone, without a series name, covers every gauge that could still
  // carry the dropped code.
  EXPECT_EQ(text.find("code=\"A"), std::string::npos) << "a code no longer read is dropped\n" << text;
  EXPECT_EQ(value(text, R"(snstock_stock_free{code="B",type="1"})"), 60) << text;
  EXPECT_EQ(value(text, R"(snstock_stock_short_runs{code="B",type="1"})"), 2) << text;
  EXPECT_EQ(value(text, R"(snstock_build_info{version=")" SNSTOCK_VERSION "\"}"), 1) << text;
}

TEST(Metrics, TextfileIsReplacedWholeWithNoTemporaryLeft) {
  testing::TempDir dir;
  const std::string path = (dir / "snstock.prom").string();
  ASSERT_FALSE(metrics::writeTextfile(path, "old\n"));
  ASSERT_FALSE(metrics::writeTextfile(path, "new\n"));
  EXPECT_EQ(testing::readFile(path), "new\n");
  // A temporary left beside the target would make this count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // The parent folder does not exist and is not created for the caller; the error has to name the
  // path.
  const Error e = metrics::writeTextfile((dir / "missing" / "x.prom").string(), "x");
  EXPECT_TRUE(e);
  EXPECT_NE(e.text().find("missing"), std::string::npos) << e.text();
}

TEST(Metrics, ListenerServesGetMetricsOnly) {
  // A registry of its own keeps the expected body independent of the figures other tests leave
  // behind.
  auto registry = std::make_shared<prometheus::Registry>();
  prometheus::BuildGauge().Name("probe_value").Help("probe").Register(*registry).Add({}).Set(7);
  const int port = testing::freePort();
  metrics::publishListener("127.0.0.1:" + std::to_string(port), {registry});
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::seconds(5));
  client.set_read_timeout(std::chrono::seconds(5));

  auto got = client.Get("/metrics");
  // Without a response there is nothing to dereference, so the test must stop here rather than go
  // on to the status.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_NE(got->body.find("probe_value 7"), std::string::npos) << got->body;
  // rfind with position 0 is a starts-with test, which leaves room for parameters after the media
  // type.
  EXPECT_EQ(got->get_header_value("Content-Type").rfind("text/plain", 0), 0u);
  for (const char* other : {"/", "/metrics/x", "/other"}) {
    auto r = client.Get(other);
    ASSERT_TRUE(r) << other;
    EXPECT_EQ(r->status, 404) << other;
  }
  // The path is known and only the method is wrong, hence 405 and not the 404 of the paths above.
  auto post = client.Post("/metrics", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  // A request larger than the cap is refused, not read.
  httplib::Headers big = {{"X-Fill", std::string(16 * 1024, 'x')}};
  auto huge = client.Get("/metrics", big);
  // Closing the connection without an answer and answering with an error status both count as a
  // refusal; testing `!huge` first keeps the status from being read when there is no response.
  EXPECT_TRUE(!huge || huge->status >= 400);

  metrics::publishListener({}, {registry});  // the configuration no longer asks for it
  EXPECT_FALSE(client.Get("/metrics"));
}

// A parse error is recorded as a failure but does not end the test, because ASSERT macros cannot
// be used in a function that returns a value.
config::Value toml(const std::string& text) {
  config::Value tree;
  EXPECT_FALSE(config::parse(config::Format::toml, text, tree));
  return tree;
}

TEST(Metrics, CheckSaysWhatIsWrongWithTheTable) {
  testing::TempDir dir;
  const int busyPort = testing::freePort();
  httplib::Server holder;
  // Binding is enough to occupy the port; `holder` never serves, but must live until the loop has
  // run its "cannot listen" case.
  ASSERT_TRUE(holder.bind_to_port("127.0.0.1", busyPort));
  struct Case {
    std::string toml;
    Finding::Mark mark;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"listen = \"127.0.0.1:" + std::to_string(testing::freePort()) + "\"", Finding::Mark::Ok, "can be served"},
      {"listen = \"localhost:9464\"", Finding::Mark::Fail, "IPv4"},
      {"listen = \"127.0.0.1\"", Finding::Mark::Fail, "host:port"},
      {"listen = \"127.0.0.1:70000\"", Finding::Mark::Fail, "1 to 65535"},
      {"listen = \"127.0.0.1:" + std::to_string(busyPort) + "\"", Finding::Mark::Fail, "cannot listen"},
      {"listen = 9464", Finding::Mark::Fail, "must be text"},
      {"textfile = \"" + (dir / "snstock.prom").string() + "\"", Finding::Mark::Ok, "can be written"},
      {"textfile = \"" + (dir / "no" / "snstock.prom").string() + "\"", Finding::Mark::Fail, "not writable"},
      {"textfile = \"" + dir.path().string() + "\"", Finding::Mark::Fail, "is a folder"},
  };
  for (const Case& c : cases) {
    config::Value tree = toml("[metrics]\n" + c.toml + "\n");
    const std::vector<Finding> found = metricsFindings(tree);
    // Each case sets a single key, so exactly one finding is due; the size is asserted first
    // because found[0] is read next.
    ASSERT_EQ(found.size(), 1u) << c.toml;
    EXPECT_EQ(found[0].mark, c.mark) << c.toml << ": " << found[0].text;
    EXPECT_NE(found[0].text.find(c.says), std::string::npos) << c.toml << ": " << found[0].text;
  }
  EXPECT_TRUE(metricsFindings(toml("[apply]\nthreshold = 1\n")).empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 0) << "the probe is removed";
}

}  // namespace
}  // namespace snstock
