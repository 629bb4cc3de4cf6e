// Storing a batch of 10,000 serial numbers against the SQL Server stand-in,
// beside the same 10,000 parameterised inserts sent through the bare ODBC
// driver, so the access layer's own cost shows as a ratio.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <memory>

#include "config/value.h"
#include "db/database.h"
#include "db/pipeline.h"
#include "db/settings.h"
#include "lib/apply/store_batch.h"
#include "log/logger.h"
#include "standin_support.h"

namespace {

using namespace snstock;

constexpr int kSerials = 10000;
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-Pw1";

class Quiet final : public log::Logger {
 public:
  void write(log::Level, std::string_view, const std::source_location*, int) override {}
  bool enabled(log::Level) const override { return false; }
};

struct Server {
  testing::Standin standin{testing::StandinOptions{
      .init = testing::schemaFile(), .user = kUser, .password = kPassword, .log = false}};
  config::Value section() const {
    return config::Table{{"type", "mssql"}, {"host", "127.0.0.1"}, {"port", standin.port()},
                         {"user", kUser},   {"pass", kPassword},   {"name", "stock"}};
  }
};

Server& server() {
  static Server s;
  return s;
}

std::vector<std::string> serials() {
  std::vector<std::string> out;
  for (int i = 0; i < kSerials; ++i) out.push_back(fmt::format("010614141123456721{:06}", i));
  return out;
}

double gBareSeconds = 0;  // mean per batch, from the bare driver's run

bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// The same inserts with nothing but the driver: one connection, one
// statement handle, the parameters rebound per row, one transaction.
void BM_BareOdbcInserts(benchmark::State& state) {
  std::string connStr =
      db::connectionString(db::parseGroups(server().section()).at("default").front()).text;
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  std::u16string cs = db::toUtf16(connStr);
  if (!ok(SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(cs.data()),
                            static_cast<SQLSMALLINT>(cs.size()), nullptr, 0, nullptr,
                            SQL_DRIVER_NOPROMPT))) {
    state.SkipWithError("cannot connect");
    return;
  }
  SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
  SQLHSTMT st = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
  std::u16string text = db::toUtf16(
      "INSERT INTO sn_code(dataid,rescode,fileid,code,sncode) VALUES(@p1,@p2,@p3,@p4,@p5) ");
  std::u16string decl =
      db::toUtf16("@p1 bigint, @p2 nvarchar(4000), @p3 bigint, @p4 nvarchar(4000), @p5 nvarchar(4000)");
  std::u16string call = db::toUtf16("{call sp_executesql(?, ?, ?, ?, ?, ?, ?)}");
  const auto codes = serials();
  std::vector<std::u16string> wide, shortWide;
  for (const auto& c : codes) {
    wide.push_back(db::toUtf16(c));
    shortWide.push_back(db::toUtf16(c.substr(18)));
  }
  std::u16string resCode = u"06141411234567";
  int64_t dataID = 0, fileID = 1;
  SQLLEN lens[7] = {};
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSerials; ++i) {
      auto bindW = [&](SQLUSMALLINT n, std::u16string& s) {
        lens[n - 1] = static_cast<SQLLEN>(s.size() * 2);
        SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, s.size(), 0, s.data(),
                         lens[n - 1], &lens[n - 1]);
      };
      bindW(1, text);
      bindW(2, decl);
      SQLBindParameter(st, 3, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &dataID, 0,
                       &lens[2]);
      bindW(4, resCode);
      SQLBindParameter(st, 5, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &fileID, 0,
                       &lens[4]);
      bindW(6, wide[static_cast<size_t>(i)]);
      bindW(7, shortWide[static_cast<size_t>(i)]);
      if (!ok(SQLExecDirectW(st, reinterpret_cast<SQLWCHAR*>(call.data()),
                             static_cast<SQLINTEGER>(call.size())))) {
        state.SkipWithError("insert failed");
        break;
      }
      while (SQLMoreResults(st) != SQL_NO_DATA) {
      }
      SQLFreeStmt(st, SQL_CLOSE);
    }
    SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (state.iterations() > 0) gBareSeconds = total / static_cast<double>(state.iterations());
  state.counters["codes_per_s"] =
      benchmark::Counter(static_cast<double>(kSerials) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
}

void BM_StoreBatch(benchmark::State& state) {
  log::setDefaultLoggerForTesting(std::make_shared<Quiet>());
  auto db = db::open(server().section(), "default", std::make_shared<Quiet>());
  const auto codes = serials();
  Rescode rule;
  rule.Type = 0;
  db::Record product;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Error e = db->transaction([&](db::Tx& tx) {
      return storeBatch(tx, product, "06141411234567", rule, codes, "doc/request/bench.xml",
                        kSerials);
    });
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (e) {
      state.SkipWithError(e.text().c_str());
      break;
    }
  }
  state.counters["codes_per_s"] =
      benchmark::Counter(static_cast<double>(kSerials) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  if (gBareSeconds > 0 && state.iterations() > 0)
    state.counters["ratio_to_bare_odbc"] =
        seconds / static_cast<double>(state.iterations()) / gBareSeconds;
  log::setDefaultLoggerForTesting(nullptr);
}

BENCHMARK(BM_BareOdbcInserts)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreBatch)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
