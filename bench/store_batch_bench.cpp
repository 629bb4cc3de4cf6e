// Storing one batch of 10,000 serial numbers: storeBatch beside the bare
// ODBC driver sending the same statements, once as the multi-row inserts the
// service sends and once as one insert per number. Each runs directly and
// through a relay that adds 1 ms to every round trip, where the per-number
// path shows what a network costs. Against the server SNSTOCK_TEST_SERVER
// names, else a SQL Server stand-in.
//
// Ratios (from one run, side by side): storeBatch / bare multi-row (goal:
// at most 1.1) and bare per-row / storeBatch (goal: at least 10).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>

#include "bench_timing.h"
#include "bench_db.h"
#include "db/database.h"
#include "replenish/store_batch.h"
#include "log/logger.h"

namespace {

using snstock::bench::median;
using snstock::bench::since;

using namespace snstock;
using snstock::bench::BareOdbc;

constexpr int kSerials = 10000;
constexpr size_t kRowsPerStatement = db::kRowsPerStatement;  // as the service sends them
constexpr const char* kResCode = "06141411234567";

class Quiet final : public log::Logger {
 public:
  void write(log::Level, std::string_view, const std::source_location*, int) override {}
  bool enabled(log::Level) const override { return false; }
};

bench::Server& server() {
  static bench::Server s;
  return s;
}

// sn_code.code is unique: every batch brings numbers of its own.
int gBatch = 0;
std::vector<std::string> nextSerials() {
  ++gBatch;
  std::vector<std::string> out;
  out.reserve(kSerials);
  for (int i = 0; i < kSerials; ++i) out.push_back(fmt::format("010614141123456721{:04}{:06}", gBatch, i));
  return out;
}

// Where to connect for a latency: the server itself, or a delaying relay.
struct Route {
  std::unique_ptr<bench::Relay> relay;
  int port = 0;  // 0: the server's own
  explicit Route(int64_t latencyUs) {
    if (latencyUs == 0) return;
    relay = std::make_unique<bench::Relay>(server().host(), server().port(),
                                           std::chrono::microseconds(latencyUs / 2));
    port = relay->port();
  }
};

// The statements storeBatch sends before the numbers, through the bare driver.
int64_t bareRecord(BareOdbc& db) {
  db.batch("select sum(cast(amount as bigint))/50000 as dataID from sn_record");
  static std::u16string text = db::toUtf16(
      "INSERT INTO sn_record(dataID,plantId,resCode,typeFlag,amount,freeAmount,SNFile) "
      "VALUES(@p1,@p2,@p3,@p4,@p5,@p6,@p7);SELECT insertID =  SCOPE_IDENTITY()");
  static std::u16string decl = db::toUtf16(
      "@p1 bigint, @p2 bigint, @p3 nvarchar(4000), @p4 bigint, @p5 bigint, @p6 bigint, @p7 nvarchar(4000)");
  std::vector<BareOdbc::Value> v = {BareOdbc::integer(0),        BareOdbc::integer(0),
                                    BareOdbc::text(db::toUtf16(kResCode)), BareOdbc::integer(0),
                                    BareOdbc::integer(kSerials), BareOdbc::integer(kSerials),
                                    BareOdbc::text(u"doc/request/bench.xml")};
  auto rows = db.rpc(text, decl, v);
  return rows.empty() ? 0 : std::stoll(db::toUtf8(rows[0][0]));
}

// The service's old way: one insert per number.
double barePerRow(BareOdbc& db, const std::vector<std::string>& codes) {
  static std::u16string text =
      db::toUtf16("INSERT INTO sn_code(dataID,resCode,fileID,code,snCode) VALUES(@p1,@p2,@p3,@p4,@p5) ");
  static std::u16string decl =
      db::toUtf16("@p1 bigint, @p2 nvarchar(4000), @p3 bigint, @p4 nvarchar(4000), @p5 nvarchar(4000)");
  const auto start = std::chrono::steady_clock::now();
  db.begin();
  const int64_t fileID = bareRecord(db);
  for (const auto& code : codes) {
    std::vector<BareOdbc::Value> v = {BareOdbc::integer(0), BareOdbc::text(db::toUtf16(kResCode)),
                                      BareOdbc::integer(fileID), BareOdbc::text(db::toUtf16(code)),
                                      BareOdbc::text(db::toUtf16(code.substr(18)))};
    db.rpc(text, decl, v);
  }
  db.commit();
  return since(start);
}

// The statements the service sends now, written by hand.
double bareMultiRow(BareOdbc& db, const std::vector<std::string>& codes) {
  const auto start = std::chrono::steady_clock::now();
  db.begin();
  const int64_t fileID = bareRecord(db);
  for (size_t first = 0; first < codes.size(); first += kRowsPerStatement) {
    const size_t count = std::min(kRowsPerStatement, codes.size() - first);
    std::string text =
        "INSERT INTO sn_code(dataID,resCode,fileID,code,snCode) SELECT @p1,@p2,@p3,v.c1,v.c2 FROM (VALUES ";
    std::string decl = "@p1 bigint, @p2 nvarchar(4000), @p3 bigint";
    std::vector<BareOdbc::Value> v = {BareOdbc::integer(0), BareOdbc::text(db::toUtf16(kResCode)),
                                      BareOdbc::integer(fileID)};
    for (size_t r = 0; r < count; ++r) {
      const size_t p = 4 + 2 * r;
      text += fmt::format("{}({},@p{},@p{})", r ? "," : "", r + 1, p, p + 1);
      decl += fmt::format(", @p{} nvarchar(4000), @p{} nvarchar(4000)", p, p + 1);
      v.push_back(BareOdbc::text(db::toUtf16(codes[first + r])));
      v.push_back(BareOdbc::text(db::toUtf16(codes[first + r].substr(18))));
    }
    text += ") v(n,c1,c2) ORDER BY v.n";
    std::u16string wideText = db::toUtf16(text), wideDecl = db::toUtf16(decl);
    db.rpc(wideText, wideDecl, v);
  }
  db.commit();
  return since(start);
}

struct Figures {
  double store = 0, multi = 0, perRow = 0, ratio = 0;
};
std::map<int64_t, Figures> gFigures;  // by round-trip latency (µs)

// One round per iteration: the bare multi-row statements and storeBatch, each
// with a batch of its own, in alternating order, so that the load of the
// machine falls on both alike; the per-row path once, at the end (it takes
// long). Reported: the median of each path and of the per-round ratio.
void BM_StoreBatch(benchmark::State& state) {
  const int64_t latency = state.range(0);
  Route route(latency);
  BareOdbc bare(server().connectionString(route.port));
  log::setDefaultLoggerForTesting(std::make_shared<Quiet>());
  auto db = db::open(config::Value(server().node(route.port)), "default", std::make_shared<Quiet>());
  Rescode rule;
  rule.Type = 0;
  db::Record product;
  auto store = [&](const std::vector<std::string>& codes) {
    const auto start = std::chrono::steady_clock::now();
    Error e = db->transaction([&](db::Tx& tx) {
      return storeBatch(tx, product, kResCode, rule, codes, "doc/request/bench.xml",
                        static_cast<int32_t>(codes.size()));
    });
    if (e) throw std::runtime_error(e.text().substr(0, 300));
    return since(start);
  };
  // The process's first insert looks the columns up once; not a batch's cost.
  store({fmt::format("warm-up-{:06}-000000", latency)});
  std::vector<double> stores, multis, ratios;
  double perRow = 0;
  try {
    for (auto _ : state) {
      const auto a = nextSerials(), b = nextSerials();
      double s = 0, m = 0;
      if (stores.size() % 2) {
        s = store(a);
        m = bareMultiRow(bare, b);
      } else {
        m = bareMultiRow(bare, b);
        s = store(a);
      }
      stores.push_back(s);
      multis.push_back(m);
      ratios.push_back(s / m);
    }
    perRow = barePerRow(bare, nextSerials());
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  Figures& f = gFigures[latency];
  f = {median(stores), median(multis), perRow, median(ratios)};
  state.counters["store_ms"] = f.store * 1e3;
  state.counters["bare_multirow_ms"] = f.multi * 1e3;
  state.counters["bare_per_row_ms"] = f.perRow * 1e3;
  state.counters["vs_bare_multirow"] = f.ratio;
  if (f.store > 0) state.counters["bare_per_row_vs_this"] = f.perRow / f.store;
  log::setDefaultLoggerForTesting(nullptr);
}

// Round-trip latency in µs: none, then 1 ms.
BENCHMARK(BM_StoreBatch)->Arg(0)->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreBatch)->Arg(1000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("storeBatch of %d serial numbers against the %s\n", kSerials, server().name().c_str());
  benchmark::RunSpecifiedBenchmarks();
  for (const auto& [latency, f] : gFigures) {
    if (f.store <= 0) continue;
    std::printf("round trip +%lld us: storeBatch %.3f s, bare multi-row %.3f s (median ratio %.2f, goal <= 1.1), "
                "bare per-row %.3f s (%.1fx storeBatch's time, goal >= 10)\n",
                static_cast<long long>(latency), f.store, f.multi, f.ratio, f.perRow, f.perRow / f.store);
  }
  benchmark::Shutdown();
  return 0;
}
