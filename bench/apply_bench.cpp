// One replenishment run over 1,000 active products whose stock is already
// above the threshold: the cost of the run's bookkeeping per product (three
// statements and three log entries), against the SQL Server stand-in through
// the real ODBC driver. Reports the time per product and the statements per
// product that reached the server.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>

#include "config/reader.h"
#include "db/database.h"
#include "lib/apply/apply.h"
#include "standin_support.h"
#include "test_support.h"

namespace {

using namespace snstock;

constexpr int kProducts = 1000;

size_t statementLines(const std::string& log) {
  size_t n = 0;
  for (size_t at = 0; (at = log.find("] ", at)) != std::string::npos; ++at) {
    if (log.compare(at + 2, 6, "batch:") == 0 || log.compare(at + 2, 4, "rpc ") == 0) ++n;
  }
  return n;
}

struct Fixture {
  testing::Standin standin{testing::StandinOptions{.init = testing::schemaFile()}};
  testing::TempDir dir;

  Fixture() {
    const std::string node = fmt::format(
        "type = \"mssql\"\nhost = \"127.0.0.1\"\nport = \"{}\"\nuser = \"{}\"\npass = \"{}\"\n"
        "name = \"{}\"\n",
        standin.port(), standin.options().user, standin.options().password,
        standin.options().database);
    testing::writeFile(dir / "config.toml",
                       "[apply]\nthreshold = 1000\n[apply.level]\n1 = 500\n"
                       "[database.default]\n" + node + "[logger]\nstdout = false\n");
    config::Options options;
    options.searchDirectories = {dir.path()};
    options.reports = false;
    config::setReaderForTesting(std::make_unique<config::Reader>(options, nullptr));

    db::Database& database = db::database();
    database.getAll("INSERT INTO basic_company(companyPrefix) VALUES(N'6901234')");
    for (int i = 0; i < kProducts; ++i) {
      const std::string gtin = fmt::format("0690123{:07}", i);
      database.getAll("INSERT INTO basic_product(productCode, packageRules, companyId, plantId, estate) "
                      "VALUES(?, ?, 1, 1, 3)",
                      {fmt::format("P-{}", i), fmt::format("[{{\"GTIN\":\"{}\",\"Level\":1}}]", gtin)});
      database.getAll("INSERT INTO sn_record(dataID, plantId, resCode, typeFlag, amount, freeAmount, SNFile) "
                      "VALUES(0, 1, ?, 0, 5000, 5000, N'')",
                      {gtin});
    }
  }
};

void BM_ApplyAboveThreshold(benchmark::State& state) {
  static Fixture fixture;
  Apply();  // warm: the pool's connection and the first statement
  size_t before = statementLines(fixture.standin.log());
  int64_t runs = 0;
  for (auto _ : state) {
    Apply();
    ++runs;
  }
  const double statements = static_cast<double>(statementLines(fixture.standin.log()) - before);
  state.SetItemsProcessed(runs * kProducts);
  state.counters["statements_per_product"] = statements / static_cast<double>(runs * kProducts);
  state.counters["us_per_product"] = benchmark::Counter(
      static_cast<double>(runs * kProducts), benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
      benchmark::Counter::kIs1000);
}
BENCHMARK(BM_ApplyAboveThreshold)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
