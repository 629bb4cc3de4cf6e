// What the metrics cost a run: the same run over 1,000 active products (each
// its own code, so 1,000 stock series to publish) with no `metrics` table,
// and with both a text file and the listener. Runs alternate, so the
// machine's load falls on both alike; reports the median ratio of on to off
// over 61 pairs (goal: at most 1.02), and what the text and the file cost
// alone. Against the server SNSTOCK_TEST_SERVER names, else a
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
#include "replenish/apply.h"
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

double gRatio = 0, gOffMs = 0, gOnMs = 0, gCpuRatio = 0;

// Pairs of runs, on and off in turn (which goes first alternates), each
// pair's ratio taken at once, so a burst of load elsewhere on the machine
// falls on both sides of a pair; the median of many pairs discards the pairs
// a burst split. The run thread's CPU time is compared too: it leaves out
// waiting for the database, and so shows what the figures add to the work.
void BM_RunWithAndWithoutMetrics(benchmark::State& state) {
  Fixture& f = fixture();
  metrics::serveListener(true);
  struct Cost {
    double wall, cpu;
  };
  // A run after the switch, untimed: the first run under a changed
  // configuration starts or stops the listener, which a service does once.
  auto timed = [](const testing::TempDir& dir) {
    Fixture::use(dir);
    Apply();
    const double cpu = bench::threadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    Apply();
    return Cost{since(start), bench::threadCpuSeconds() - cpu};
  };
  timed(f.off);  // warm: the pool's connection, the families' first series
  timed(f.on);
  std::vector<double> offs, ons, ratios, cpuRatios;
  for (auto _ : state) {
    const bool onFirst = ratios.size() % 2;
    const Cost a = timed(onFirst ? f.on : f.off);
    const Cost b = timed(onFirst ? f.off : f.on);
    const Cost off = onFirst ? b : a, on = onFirst ? a : b;
    offs.push_back(off.wall);
    ons.push_back(on.wall);
    ratios.push_back(on.wall / off.wall);
    cpuRatios.push_back(on.cpu / off.cpu);
  }
  gOffMs = median(offs) * 1e3;
  gOnMs = median(ons) * 1e3;
  gRatio = median(ratios);
  gCpuRatio = median(cpuRatios);
  state.counters["off_ms"] = gOffMs;
  state.counters["on_ms"] = gOnMs;
  state.counters["on_vs_off"] = gRatio;
  state.counters["cpu_on_vs_off"] = gCpuRatio;
}
BENCHMARK(BM_RunWithAndWithoutMetrics)->Iterations(61)->Unit(benchmark::kMillisecond)->UseRealTime();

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
  metrics::attach();  // the service counts its log entries and runs
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  snstock::db::resetForTesting();
  std::printf("run over %d products: %.1f ms without metrics, %.1f ms with text file and listener "
              "(median ratio %.3f, goal <= 1.02; run thread's CPU time %.3f)\n",
              kProducts, gOffMs, gOnMs, gRatio, gCpuRatio);
  benchmark::Shutdown();
  return 0;
}
