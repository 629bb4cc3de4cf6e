// What the metrics cost a run: the same run over 1,000 active products (each
// its own code, so 1,000 stock series to publish) with no `metrics` table,
// and with both a text file and the listener. Runs alternate, so the
// machine's load falls on both alike; reports the median ratio of on to off
// (goal: at most 1.02). Against the server SNSTOCK_TEST_SERVER names, else a
// SQL Server stand-in.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_db.h"
#include "bench_timing.h"
#include "config/reader.h"
#include "db/database.h"
#include "lib/apply/apply.h"
#include "metrics/metrics.h"
#include "metrics/publish.h"
#include "test_support.h"

namespace {

using namespace snstock;
using snstock::bench::median;
using snstock::bench::since;

constexpr int kProducts = 1000;

struct Fixture {
  bench::Server server;
  testing::TempDir off, on;

  Fixture() {
    bench::BareOdbc db(server.connectionString());
    db.batch("INSERT INTO basic_company(companyPrefix) VALUES(N'6901234')");
    const std::string company = db::toUtf8(db.batch("SELECT MAX(id) FROM basic_company")[0][0]);
    for (int first = 0; first < kProducts; first += 100) {
      std::string products, stock;
      for (int i = first; i < first + 100; ++i) {
        const std::string code = fmt::format("0690123{:07}", i);
        products += fmt::format("{}(N'P-{}', N'[{{\"GTIN\":\"{}\",\"Level\":1}}]', {}, 1, 3)", i > first ? "," : "",
                                i, code, company);
        stock += fmt::format("{}(0, 1, N'{}', 0, 5000, 5000, N'')", i > first ? "," : "", code);
      }
      db.batch("INSERT INTO basic_product(productCode, packageRules, companyId, plantId, estate) VALUES" + products);
      db.batch("INSERT INTO sn_record(dataID, plantId, resCode, typeFlag, amount, freeAmount, SNFile) VALUES" + stock);
    }
    std::string keys;
    for (const auto& [key, value] : server.node(0)) keys += fmt::format("{} = \"{}\"\n", key, value.asText());
    const std::string base = "[apply]\nthreshold = 1000\n[apply.level]\n1 = 500\n[database.default]\n" + keys +
                             "[logger]\nstdout = false\n";
    testing::writeFile(off / "config.toml", base);
    testing::writeFile(on / "config.toml", base + fmt::format("[metrics]\ntextfile = \"{}\"\nlisten = \"127.0.0.1:{}\"\n",
                                                              (on / "snstock.prom").string(), testing::freePort()));
  }

  static void use(const testing::TempDir& dir) {
    config::Options options;
    options.searchDirectories = {dir.path()};
    options.reports = false;
    config::setReaderForTesting(std::make_unique<config::Reader>(options, nullptr));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double gRatio = 0, gOffMs = 0, gOnMs = 0;

void BM_RunWithAndWithoutMetrics(benchmark::State& state) {
  Fixture& f = fixture();
  metrics::serveListener(true);
  // A run after the switch, untimed: the first run under a changed
  // configuration starts or stops the listener, which a service does once.
  auto timed = [](const testing::TempDir& dir) {
    Fixture::use(dir);
    Apply();
    const auto start = std::chrono::steady_clock::now();
    Apply();
    return since(start);
  };
  timed(f.off);  // warm: the pool's connection, the families' first series
  timed(f.on);
  std::vector<double> offs, ons, ratios;
  for (auto _ : state) {
    const bool onFirst = ratios.size() % 2;
    const double a = timed(onFirst ? f.on : f.off);
    const double b = timed(onFirst ? f.off : f.on);
    const double off = onFirst ? b : a, on = onFirst ? a : b;
    offs.push_back(off);
    ons.push_back(on);
    ratios.push_back(on / off);
  }
  gOffMs = median(offs) * 1e3;
  gOnMs = median(ons) * 1e3;
  gRatio = median(ratios);
  state.counters["off_ms"] = gOffMs;
  state.counters["on_ms"] = gOnMs;
  state.counters["on_vs_off"] = gRatio;
}
BENCHMARK(BM_RunWithAndWithoutMetrics)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the end of a run adds with a text file: the text of the 1,000 codes'
// figures, and the file replaced.
void BM_Exposition(benchmark::State& state) {
  static const bool ran = (Fixture::use(fixture().on), Apply(), true);
  benchmark::DoNotOptimize(ran);
  for (auto _ : state) benchmark::DoNotOptimize(metrics::exposition());
}
BENCHMARK(BM_Exposition)->Unit(benchmark::kMicrosecond);

void BM_WriteTextfile(benchmark::State& state) {
  testing::TempDir dir;
  const std::string text = metrics::exposition();
  for (auto _ : state) benchmark::DoNotOptimize(metrics::writeTextfile((dir / "snstock.prom").string(), text));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_WriteTextfile)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  snstock::db::resetForTesting();
  std::printf("run over %d products: %.1f ms without metrics, %.1f ms with text file and listener "
              "(median ratio %.3f, goal <= 1.02)\n",
              kProducts, gOffMs, gOnMs, gRatio);
  benchmark::Shutdown();
  return 0;
}
