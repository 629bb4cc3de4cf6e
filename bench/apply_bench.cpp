// One replenishment run over 1,000 active products whose stock is already
// above the threshold: the run's own cost per product (its statements, the
// rule decoding and three log entries), beside the bare ODBC driver sending
// the same statements. Reports the time per product of both, their ratio
// (goal: at most 1.2) and the statements per product that reached the
// server, counted by a relay the run's connection passes through once.
// Against the server SNSTOCK_TEST_SERVER names, else a SQL Server stand-in.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "bench_db.h"
#include "config/reader.h"
#include "db/database.h"
#include "metrics/metrics.h"
#include "replenish/apply.h"
#include "test_support.h"

namespace {

using snstock::bench::median;
using snstock::bench::since;

using namespace snstock;
using snstock::bench::BareOdbc;

constexpr int kProducts = 1000;

std::string gtin(int i) { return fmt::format("0690123{:07}", i); }

// The products, their company and their stock, and a configuration for the
// run pointing at the server directly or at a relay's port.
struct Fixture {
  bench::Server server;
  testing::TempDir direct, relayed;
  bench::Relay counter{server.host(), server.port(), std::chrono::microseconds(0)};

  Fixture() {
    BareOdbc db(server.connectionString());
    db.batch("INSERT INTO basic_company(companyPrefix) VALUES(N'6901234')");
    const std::string company = db::toUtf8(db.batch("SELECT MAX(id) FROM basic_company")[0][0]);
    for (int first = 0; first < kProducts; first += 100) {
      std::string products, stock;
      for (int i = first; i < first + 100; ++i) {
        products += fmt::format("{}(N'P-{}', N'[{{\"GTIN\":\"{}\",\"Level\":1}}]', {}, 1, 3)", i > first ? "," : "",
                                i, gtin(i), company);
        stock += fmt::format("{}(0, 1, N'{}', 0, 5000, 5000, N'')", i > first ? "," : "", gtin(i));
      }
      db.batch("INSERT INTO basic_product(productCode, packageRules, companyId, plantId, estate) VALUES" + products);
      db.batch("INSERT INTO sn_record(dataID, plantId, resCode, typeFlag, amount, freeAmount, SNFile) VALUES" + stock);
    }
    configure(direct, 0);
    configure(relayed, counter.port());
  }

  void configure(const testing::TempDir& dir, int port) const {
    const config::Table node = server.node(port);
    std::string keys;
    for (const auto& [key, value] : node) keys += fmt::format("{} = \"{}\"\n", key, value.asText());
    testing::writeFile(dir / "config.toml", "[apply]\nthreshold = 1000\n[apply.level]\n1 = 500\n"
                                            "[database.default]\n" + keys + "[logger]\nstdout = false\n");
  }

  // The run's configuration (and database handle) from `dir`.
  static void use(const testing::TempDir& dir) {
    db::resetForTesting();
    config::Options options;
    options.searchDirectories = {dir.path()};
    options.reports = false;
    config::setReaderForTesting(std::make_unique<config::Reader>(options, nullptr));
  }
};

// The run's statements through the bare driver, every column of every row read.
void bareRun(BareOdbc& db) {
  static std::u16string company = u"select * from basic_company where id = @p1 ";
  static std::u16string companyDecl = u"@p1 bigint";
  static std::u16string stock = u"select sum(cast(freeAmount as bigint)) AS freeAmount from sn_record where resCode = @p1";
  static std::u16string stockDecl = u"@p1 nvarchar(4000)";
  const auto products = db.batch("select * from basic_product where estate = 3");
  for (const auto& p : products) {
    // companyId is the fifth column, packageRules the fourth: {"GTIN":"…","Level":1}
    std::vector<BareOdbc::Value> id = {BareOdbc::integer(std::stoll(db::toUtf8(p[4])))};
    db.rpc(company, companyDecl, id);
    const std::string rules = db::toUtf8(p[3]);
    const size_t at = rules.find("\"GTIN\":\"") + 8;
    std::vector<BareOdbc::Value> code = {BareOdbc::text(db::toUtf16(rules.substr(at, rules.find('"', at) - at)))};
    db.rpc(stock, stockDecl, code);
  }
}

struct Figures {
  double runUs = 0, bareUs = 0, ratio = 0, statements = 0;
};
Figures gFigures;

// One round per iteration: a run and the bare statements, in alternating
// order, so that the machine's load falls on both alike.
void BM_ApplyAboveThreshold(benchmark::State& state) {
  static Fixture fixture;
  // Statements per product, counted once on the way through the relay.
  Fixture::use(fixture.relayed);
  const int64_t before = fixture.counter.requests();
  Apply();
  gFigures.statements = static_cast<double>(fixture.counter.requests() - before) / kProducts;

  Fixture::use(fixture.direct);
  Apply();  // warm: the pool's connection, the configuration's first read
  BareOdbc bare(fixture.server.connectionString());
  bareRun(bare);
  std::vector<double> runs, bares, ratios;
  for (auto _ : state) {
    double r = 0, b = 0;
    auto run = [&] {
      const auto start = std::chrono::steady_clock::now();
      Apply();
      r = since(start);
    };
    auto plain = [&] {
      const auto start = std::chrono::steady_clock::now();
      bareRun(bare);
      b = since(start);
    };
    if (runs.size() % 2) {
      run();
      plain();
    } else {
      plain();
      run();
    }
    runs.push_back(r);
    bares.push_back(b);
    ratios.push_back(r / b);
  }
  gFigures.runUs = median(runs) * 1e6 / kProducts;
  gFigures.bareUs = median(bares) * 1e6 / kProducts;
  gFigures.ratio = median(ratios);
  state.SetItemsProcessed(state.iterations() * kProducts);
  state.counters["us_per_product"] = gFigures.runUs;
  state.counters["bare_us_per_product"] = gFigures.bareUs;
  state.counters["vs_bare"] = gFigures.ratio;
  state.counters["statements_per_product"] = gFigures.statements;
}
BENCHMARK(BM_ApplyAboveThreshold)->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  metrics::attach();  // the service counts its log entries and runs
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  snstock::db::resetForTesting();  // its connections end before the server and the relay
  std::printf("run over %d products above threshold: %.1f us per product, bare driver %.1f us "
              "(median ratio %.2f, goal <= 1.2), %.3f statements per product\n",
              kProducts, gFigures.runUs, gFigures.bareUs, gFigures.ratio, gFigures.statements);
  benchmark::Shutdown();
  return 0;
}
