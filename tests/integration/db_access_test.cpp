// The access layer against the SQL Server stand-in, through unixODBC and the
// FreeTDS driver.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include "db/database.h"
#include "test_clock.h"
#include "test_database.h"
#include "platform/clock.h"

namespace snstock::db {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using snstock::testing::KeptLog;
using snstock::testing::TestDatabase;

const char* const kSchema = R"(
CREATE TABLE basic_company (id int IDENTITY(1,1) PRIMARY KEY, companyPrefix nvarchar(50), name nvarchar(100));
CREATE TABLE sn_record (id int IDENTITY(1,1) PRIMARY KEY, dataID int, plantId int, resCode nvarchar(64),
  typeFlag int, amount int, freeAmount int, SNFile nvarchar(260));
CREATE TABLE sn_code (id int IDENTITY(1,1) PRIMARY KEY, dataID int, resCode nvarchar(64), fileID int,
  code nvarchar(200), snCode nvarchar(200));
CREATE TABLE note (id int IDENTITY(1,1) PRIMARY KEY, body nvarchar(200), created_at datetime, Update_At datetime);
CREATE TABLE wide (id int IDENTITY(1,1) PRIMARY KEY, batch int, a1 nvarchar(20), a2 nvarchar(20), a3 nvarchar(20),
  a4 nvarchar(20), a5 nvarchar(20), a6 nvarchar(20), a7 nvarchar(20), a8 nvarchar(20), a9 nvarchar(20),
  a10 nvarchar(20), a11 bigint, a12 nvarchar(20) UNIQUE, created_at datetime);
INSERT INTO basic_company (companyPrefix, name) VALUES ('0614141', N'北京公司');
INSERT INTO basic_company (companyPrefix, name) VALUES ('0012345', 'O''Brien & Co');
)";

class DatabaseAccess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TestDatabase({.initSql = kSchema, .standin = snstock::testing::accessLogin()}); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    trace_ = std::make_shared<KeptLog>();
    db_ = open(server_->section(), "default", trace_);
  }
  int32_t count(const char* table) {
    Row r = db_->getOne(std::string("select count(*) as n from ") + table);
    EXPECT_FALSE(r.error) << r.error.text();
    return r["n"].readInt();
  }

  static TestDatabase* server_;
  std::shared_ptr<KeptLog> trace_;
  std::unique_ptr<Database> db_;
};
TestDatabase* DatabaseAccess::server_ = nullptr;

TEST_F(DatabaseAccess, ReadsRowsWithParametersAndEmptyResults) {
  Rows all = db_->getAll("select * from basic_company where id = ? ", {1});
  ASSERT_FALSE(all.error) << all.error.text();
  ASSERT_EQ(all.rows.size(), 1u);
  EXPECT_EQ(all.rows[0]["companyPrefix"].readText(), "0614141");
  EXPECT_EQ(all.rows[0]["name"].readText(), "北京公司");
  EXPECT_EQ(all.rows[0]["id"].readInt(), 1);
  EXPECT_EQ(all.rows[0]["CompanyPrefix"].readText(), "") << "names keep their letter case";

  Row byText = db_->getOne("select id from basic_company where name = ?", {"O'Brien & Co"});
  ASSERT_FALSE(byText.error) << byText.error.text();
  EXPECT_EQ(byText["id"].readInt(), 2);

  Rows none = db_->getAll("select * from basic_company where id = ?", {99});
  EXPECT_FALSE(none.error);
  EXPECT_TRUE(none.rows.empty());
  Row noRow = db_->getOne("select * from basic_company where id = ?", {99});
  EXPECT_FALSE(noRow.error);
  EXPECT_FALSE(noRow.row);
  EXPECT_EQ(noRow["companyPrefix"].readText(), "");

  Row sum = db_->getOne("select sum(freeAmount) AS freeAmount from sn_record where resCode = ?",
                        {"no-such-code"});
  ASSERT_FALSE(sum.error) << sum.error.text();
  ASSERT_TRUE(sum.row);
  EXPECT_TRUE(sum["freeAmount"].isNull());
  EXPECT_EQ(sum["freeAmount"].readInt(), 0);
}

// Each value converted by the type the server reports for its column.
TEST_F(DatabaseAccess, ValuesFollowTheColumnTypes) {
  Row r = db_->getOne(
      "select cast(12.9 as decimal(5,1)) as d, cast(7 as bigint) as big, cast(1 as bit) as b, "
      "cast('2021-08-03' as date) as day, cast('2021-08-03 09:05:07' as datetime) as ts, "
      "cast(NULL as int) as nothing, N'序列号' as t");
  ASSERT_FALSE(r.error) << r.error.text();
  using S = ColumnValue::Storage;
  EXPECT_EQ(r["d"].storage(), S(12.9));
  EXPECT_EQ(r["d"].readInt(), 12);
  EXPECT_EQ(r["big"].storage(), S(int64_t{7}));
  EXPECT_EQ(r["b"].readInt(), 1);
  EXPECT_EQ(r["day"].readText(), "2021-08-03");
  EXPECT_EQ(r["ts"].readText(), "2021-08-03 09:05:07");
  EXPECT_TRUE(r["nothing"].isNull());
  EXPECT_TRUE(r.row->has("nothing"));
  EXPECT_EQ(r["t"].readText(), "序列号");
}

TEST_F(DatabaseAccess, ARefusedStatementCarriesItsValues) {
  Row r = db_->getOne("select * from no_such_table where id = ? and k = ?", {7, "it's"});
  ASSERT_TRUE(r.error);
  EXPECT_THAT(r.error.text(),
              ::testing::EndsWith(", select * from no_such_table where id = 7 and k = 'it\\'s'\n"));
  EXPECT_THAT(r.error.text(), HasSubstr("no_such_table"));
  auto entries = trace_->entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().level, log::Level::Error);
  EXPECT_THAT(entries.back().message, HasSubstr("\nError: "));
}

TEST_F(DatabaseAccess, ATransactionIsStoredWholeOrNotAtAll) {
  const int32_t before = count("sn_record");
  auto twoInserts = [](Tx& tx) {
    for (int i = 0; i < 2; ++i) {
      auto [n, err] = tx.insert("sn_record", {{"resCode", "G1"}, {"amount", 5}, {"freeAmount", 5}});
      if (err) return err;
    }
    return Error();
  };

  Error failed = db_->transaction([&](Tx& tx) {
    if (Error e = twoInserts(tx)) return e;
    return Error::of("the body gives up");
  });
  EXPECT_EQ(failed, Error::of("the body gives up"));
  EXPECT_EQ(count("sn_record"), before);

  Error thrown = db_->transaction([&](Tx& tx) -> Error {
    if (Error e = twoInserts(tx)) return e;
    throw std::runtime_error("half-way failure");
  });
  EXPECT_EQ(thrown, Error::of("half-way failure"));
  EXPECT_EQ(count("sn_record"), before);

  EXPECT_FALSE(db_->transaction(twoInserts));
  EXPECT_EQ(count("sn_record"), before + 2);
}

// A committed batch in the trace: BEGIN, the statements, the catalogue
// lookup before the first insert into a table only, COMMIT, one id.
TEST_F(DatabaseAccess, TraceOfACommittedBatch) {
  auto body = [](Tx& tx) {
    Row r = tx.getOne("select sum(amount)/50000 as dataID from sn_record");
    if (r.error) return r.error;
    for (const char* code : {"A1", "序列"}) {
      auto [n, err] = tx.insert("sn_code", {{"dataID", 0}, {"resCode", "G"}, {"fileID", 3},
                                            {"code", code}, {"snCode", "x"}});
      if (err) return err;
    }
    return Error();
  };
  const std::regex line(R"(^\[(  \d| \d\d|\d{3,}) ms\] \[default\] \[(\d+)\] (.*)$)");
  for (int round = 0; round < 2; ++round) {
    trace_->clear();
    ASSERT_FALSE(db_->transaction(body));
    std::vector<std::string> statements;
    std::string id;
    for (const auto& e : trace_->entries()) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(e.message, m, line)) << e.message;
      EXPECT_EQ(e.level, log::Level::Debug) << e.message;
      if (id.empty()) id = m[2];
      EXPECT_EQ(m[2], id) << "one transaction id throughout";
      statements.push_back(m[3]);
    }
    ASSERT_GE(statements.size(), 5u);
    EXPECT_EQ(statements.front(), "BEGIN");
    EXPECT_EQ(statements[1], "select sum(amount)/50000 as dataID from sn_record");
    EXPECT_EQ(statements.back(), "COMMIT");
    size_t inserts = 0, lookups = 0;
    for (const auto& s : statements) {
      if (s.rfind("INSERT INTO sn_code(", 0) == 0) {
        ++inserts;
        EXPECT_THAT(s, ::testing::EndsWith(") "));
        EXPECT_THAT(s, HasSubstr("resCode"));
        EXPECT_THAT(s, Not(HasSubstr("?")));
      }
      if (s.find("INFORMATION_SCHEMA") != std::string::npos) ++lookups;
    }
    EXPECT_EQ(inserts, 2u);
    EXPECT_EQ(lookups, round == 0 ? 1u : 0u) << "round " << round;
    if (round == 0) {
      EXPECT_THAT(statements[2], HasSubstr("INFORMATION_SCHEMA"));
    }
  }
  Rows stored = db_->getAll("select code, snCode, resCode from sn_code where code = ?", {"序列"});
  ASSERT_FALSE(stored.error) << stored.error.text();
  ASSERT_EQ(stored.rows.size(), 2u);
  EXPECT_EQ(stored.rows[0]["snCode"].readText(), "x");
}

TEST_F(DatabaseAccess, InsertSetsTimeColumnsAndDropsUnknownKeys) {
  int64_t changed = 0;
  Error e = db_->transaction([&](Tx& tx) {
    auto [n, err] = tx.insert("note", {{"BODY", "hello"}, {"no_such_column", 1}, {"created_at", "x"}});
    changed = n;
    return err;
  });
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(changed, 1);
  Row r = db_->getOne("select body, created_at, Update_At from note where body = ?", {"hello"});
  ASSERT_FALSE(r.error) << r.error.text();
  EXPECT_THAT(r["created_at"].readText(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  EXPECT_EQ(r["created_at"].readText(), r["Update_At"].readText());

  // A table the catalogue does not know has no columns: the server refuses
  // the empty insert.
  Error missing = db_->transaction(
      [](Tx& tx) { return tx.insert("no_such_table", {{"code", "x"}}).second; });
  ASSERT_TRUE(missing);
  EXPECT_THAT(missing.text(), ::testing::EndsWith(", INSERT INTO no_such_table() VALUES() \n"));
}

// The insert's columns come from the login's own schema, whether the
// catalogue compares names with or without regard to case, spelt as the
// catalogue spells them; a table the catalogue does not know (yet) is looked
// up again by the next insert.
TEST(DatabaseColumnLookup, KeepsToItsOwnSchemaOnAnyCollation) {
  const std::string init = R"(
CREATE TABLE Sn_Code (id int IDENTITY(1,1) PRIMARY KEY, DataID int, resCode nvarchar(64), FileId int,
  CODE nvarchar(200), snCode nvarchar(200));
GO
CREATE SCHEMA archive;
GO
CREATE TABLE archive.sn_code (dataID int, resCode nvarchar(64), fileID int, code nvarchar(200),
  snCode nvarchar(200), created_at datetime);
)";
  for (bool caseSensitive : {false, true}) {
    SCOPED_TRACE(caseSensitive ? "case-sensitive catalogue" : "case-insensitive catalogue");
    snstock::testing::Standin server(
        {.user = snstock::testing::kAccessUser,
         .password = snstock::testing::kAccessPassword,
         .database = "stock",
         .extraArgs = caseSensitive ? std::vector<std::string>{"--case-sensitive-catalog"}
                                    : std::vector<std::string>{},
         .initSql = init});
    auto trace = std::make_shared<KeptLog>();
    auto db = open(snstock::testing::databaseSection(server.port()), "default", trace);
    auto insert = [&](const char* table, const ColumnMap& values) {
      return db->transaction([&](Tx& tx) { return tx.insert(table, values).second; });
    };

    Error e = insert("sn_code", {{"dataID", 1}, {"resCode", "G"}, {"fileID", 7}, {"code", "A-1"}, {"snCode", "x"}});
    ASSERT_FALSE(e) << e.text();
    std::vector<std::string> inserts;
    for (const auto& entry : trace->entries())
      if (size_t at = entry.message.find("INSERT INTO"); at != std::string::npos)
        inserts.push_back(entry.message.substr(at));
    EXPECT_THAT(inserts, ::testing::ElementsAre(
                             "INSERT INTO Sn_Code(DataID,resCode,FileId,CODE,snCode) VALUES(1,'G',7,'A-1','x') "));
    Row stored = db->getOne("select DataID, FileId, CODE from Sn_Code");
    EXPECT_EQ(stored["CODE"].readText(), "A-1") << stored.error.text();
    EXPECT_EQ(stored["FileId"].readInt(), 7);
    EXPECT_EQ(db->getOne("select count(*) as n from archive.sn_code")["n"].readInt(), 0);

    EXPECT_TRUE(insert("late", {{"body", "too early"}}));
    ASSERT_FALSE(db->getOne("CREATE TABLE late (id int IDENTITY(1,1) PRIMARY KEY, Body nvarchar(20))").error);
    e = insert("late", {{"body", "in time"}});
    EXPECT_FALSE(e) << e.text();
    EXPECT_EQ(db->getOne("select Body from late")["Body"].readText(), "in time");
  }
}

// Many rows go in as few statements as a request takes: the shared value
// once per statement, each request within 2,100 parameters (here twelve per
// row, so fewer rows than the usual statement holds), every row stored in
// the order given, time columns set as insert() sets them.
TEST_F(DatabaseAccess, InsertRowsSendsFewStatementsWithinTheRequestLimits) {
  db::RowSet set;
  for (int c = 1; c <= 12; ++c) set.columns.push_back(fmt::format("A{}", c));  // matched loosely
  const size_t rows = 2345;
  for (size_t r = 0; r < rows; ++r) {
    Params row;
    for (int c = 1; c <= 10; ++c) row.push_back(fmt::format("{}-{}", r, c));
    row.push_back(static_cast<int64_t>(r));
    row.push_back(fmt::format("key-{}", r));
    set.rows.push_back(std::move(row));
  }
  int64_t changed = 0;
  Error e = db_->transaction([&](Tx& tx) {
    auto [n, err] = tx.insertRows("wide", {{"batch", 7}}, set);
    changed = n;
    return err;
  });
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(changed, static_cast<int64_t>(rows));

  const size_t perStatement = (2100 - 2 - 1) / 12;  // the request's parameters: statement, declaration, batch
  size_t statements = 0;
  for (const auto& entry : trace_->entries()) {
    const size_t at = entry.message.find("INSERT INTO wide(");
    if (at == std::string::npos) continue;
    ++statements;
    EXPECT_THAT(entry.message.substr(at),
                ::testing::StartsWith("INSERT INTO wide(batch,a1,a2,a3,a4,a5,a6,a7,a8,a9,a10,a11,a12,created_at) "
                                      "SELECT 7,v.c1,"));
    EXPECT_LT(entry.message.size(), 1500u) << "a long statement is shortened in the trace";
  }
  EXPECT_EQ(statements, (rows + perStatement - 1) / perStatement);

  Rows stored = db_->getAll("select * from wide where batch = 7 order by id");
  ASSERT_FALSE(stored.error) << stored.error.text();
  ASSERT_EQ(stored.rows.size(), rows);
  for (size_t r = 0; r < rows; r += 97) {
    EXPECT_EQ(stored.rows[r]["a1"].readText(), fmt::format("{}-1", r));
    EXPECT_EQ(stored.rows[r]["a11"].readInt(), static_cast<int32_t>(r));
    EXPECT_EQ(stored.rows[r]["a12"].readText(), fmt::format("key-{}", r));
    EXPECT_FALSE(stored.rows[r]["created_at"].isNull());
  }
  Error none = db_->transaction([](Tx& tx) { return tx.insertRows("wide", {{"batch", 8}}, {{"a1"}, {}}).second; });
  EXPECT_FALSE(none) << none.text();
}

// A statement of many rows that the server refuses: the error names it,
// shortened to its first rows and saying how many it held; nothing of the
// transaction stays.
TEST_F(DatabaseAccess, AFailedStatementOfManyRowsIsNamedShortly) {
  db::RowSet set{{"a1", "a12"}, {}};
  for (int r = 0; r < 450; ++r) set.rows.push_back({fmt::format("r{}", r), fmt::format("twice-{}", r == 321 ? 5 : r)});
  trace_->clear();
  Error e = db_->transaction([&](Tx& tx) { return tx.insertRows("wide", {{"batch", 9}}, set).second; });
  ASSERT_TRUE(e);
  const std::string& text = e.text();
  // SQL Server (and the stand-in) quote the duplicate value; Babelfish's
  // text is PostgreSQL's and names only the index.
  if (server_->isStandin()) {
    EXPECT_THAT(text, HasSubstr("twice-5"));
  }
  EXPECT_THAT(text, HasSubstr(", INSERT INTO wide(batch,a1,a12,created_at) SELECT 9,v.c1,v.c2,'"));
  EXPECT_THAT(text, HasSubstr("(1,'r200','twice-200'),(2,'r201','twice-201'),(3,'r202','twice-202'),… 197 more rows)"));
  EXPECT_THAT(text, ::testing::EndsWith(" [200 rows]\n"));
  EXPECT_LT(text.size(), 1000u);
  bool traced = false;
  for (const auto& entry : trace_->entries())
    if (entry.level == log::Level::Error && entry.message.find("[200 rows]") != std::string::npos) traced = true;
  EXPECT_TRUE(traced);
  EXPECT_EQ(db_->getOne("select count(*) as n from wide where batch = 9")["n"].readInt(), 0);
}

TEST_F(DatabaseAccess, WrongPasswordIsTheStatementsErrorWithoutThePassword) {
  const std::string wrong = "Wr0ng-Secret";
  auto trace = std::make_shared<KeptLog>();
  auto db = open(server_->section(true, wrong), "default", trace);
  Row r = db->getOne("select * from basic_company where id = ?", {1});
  ASSERT_TRUE(r.error);
  EXPECT_THAT(r.error.text(), ::testing::EndsWith(", select * from basic_company where id = 1\n"));
  Error t = db->transaction([](Tx&) { return Error(); });
  EXPECT_TRUE(t);
  for (const auto& text : {r.error.text(), t.text()}) {
    EXPECT_THAT(text, Not(HasSubstr(wrong)));
    EXPECT_THAT(text, Not(HasSubstr(server_->password())));
  }
  for (const auto& e : trace->entries()) EXPECT_THAT(e.message, Not(HasSubstr(wrong)));
}

// A link with its type in front and SQL Server's own server form reaches the
// server through the driver; a refused login repeats no part of the link.
TEST_F(DatabaseAccess, ALinkWithItsTypeInFrontConnects) {
  const TestDatabase& at = *server_;
  const std::string server = "server=tcp:" + at.host() + "," + std::to_string(at.port());
  std::string pwd;  // in braces, a '}' doubles
  for (char ch : at.password()) pwd += ch == '}' ? std::string("}}") : std::string(1, ch);
  // The TLS keys count beside a link that says nothing of its own.
  auto withTls = [&](config::Table t) {
    for (const auto& [key, value] : snstock::testing::databaseTlsKeys(!at.isStandin())) t[key] = value;
    return t;
  };
  auto db = open(withTls({{"link", "mssql:" + server + ";uid=" + at.user() + ";pwd={" + pwd +
                                       "};database=" + at.database()}}),
                 "default", std::make_shared<KeptLog>());
  Row r = db->getOne("select 3 as x");
  ASSERT_FALSE(r.error) << r.error.text();
  EXPECT_EQ(r["x"].readInt(), 3);

  auto refused = open(withTls({{"link", "mssql:" + server + ";uid=" + at.user() + ";pwd=hunter:2"}}),
                      "default", std::make_shared<KeptLog>());
  Row no = refused->getOne("select 3 as x");
  ASSERT_TRUE(no.error);
  EXPECT_THAT(no.error.text(), Not(HasSubstr("hunter")));
}

TEST_F(DatabaseAccess, AnUnreachableServerFailsEachStatement) {
  config::Value section = server_->section();
  section.table()["host"] = "127.0.0.1";
  section.table()["port"] = snstock::testing::freePort();
  auto db = open(section, "default", std::make_shared<KeptLog>());
  for (int i = 0; i < 2; ++i) {
    Row r = db->getOne("select 1 as x");
    ASSERT_TRUE(r.error);
    EXPECT_THAT(r.error.text(), ::testing::EndsWith(", select 1 as x\n"));
  }
}

// A driver the driver manager does not know refuses the connection string
// itself: its text alone, without the statement.
TEST_F(DatabaseAccess, ARefusedConnectionStringIsTheClientsTextAlone) {
  config::Value section = server_->section();
  section.table()["driver"] = "No Such Driver";
  auto db = open(section, "default", std::make_shared<KeptLog>());
  Row r = db->getOne("select 1 as x");
  ASSERT_TRUE(r.error);
  EXPECT_THAT(r.error.text(), Not(HasSubstr("select 1")));
  EXPECT_THAT(r.error.text(), Not(HasSubstr(server_->password())));
}

// With every connection in use a statement waits, but only as long as its
// time limit; the connection comes back when the transaction ends.
TEST_F(DatabaseAccess, AnExhaustedPoolWaitsWithABound) {
  config::Value section = server_->section();
  section.table()["maxOpen"] = 1;
  section.table()["queryTimeout"] = "1s";
  auto db = open(section, "default", std::make_shared<KeptLog>());
  Error e = db->transaction([&](Tx&) { return db->getOne("select 1 as x").error; });
  ASSERT_TRUE(e);
  EXPECT_THAT(e.text(), HasSubstr("no database connection free"));
  EXPECT_THAT(e.text(), ::testing::EndsWith(", select 1 as x\n"));
  Row after = db->getOne("select 1 as x");
  EXPECT_FALSE(after.error) << after.error.text();
}

// Pooled connections are reused until maxLifeTime has passed, then replaced.
// The logins are counted in the stand-in's own log.
TEST_F(DatabaseAccess, PooledConnectionsLiveForMaxLifeTime) {
  TestDatabase server(
      {.initSql = kSchema, .standinOnly = "counts the logins in its own log", .standin = snstock::testing::accessLogin()});
  auto clock = std::make_shared<snstock::testing::TestClock>(std::chrono::system_clock::now());
  platform::setClockForTesting(clock);
  config::Value section = server.section();
  section.table()["maxLifeTime"] = 60;  // a bare number counts seconds
  auto db = open(section, "default", std::make_shared<KeptLog>());
  auto logins = [&] {
    std::string log = server.standin().log();
    size_t n = 0;
    for (size_t at = log.find("] login:"); at != std::string::npos; at = log.find("] login:", at + 1))
      ++n;
    return n;
  };
  const size_t before = logins();
  ASSERT_FALSE(db->getOne("select 1 as x").error);
  clock->advance(std::chrono::seconds(59));
  ASSERT_FALSE(db->getOne("select 1 as x").error);
  EXPECT_EQ(logins(), before + 1);
  clock->advance(std::chrono::seconds(2));
  ASSERT_FALSE(db->getOne("select 1 as x").error);
  EXPECT_EQ(logins(), before + 2);
  platform::setClockForTesting(nullptr);
}

// Stops the server process and waits until it has stopped: a signal is
// delivered in its own time, and a request must not slip through before.
bool stall(pid_t pid) {
  if (kill(pid, SIGSTOP) != 0) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    std::string stat = snstock::testing::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// How many client sessions the stand-in's log shows ended.
size_t sessionsEnded(const std::string& log) {
  size_t n = 0;
  for (const char* end : {"] disconnected", "] connection closed"})
    for (size_t at = log.find(end); at != std::string::npos; at = log.find(end, at + 1)) ++n;
  return n;
}

// The stand-in's log once `ready` holds for it, or what it holds after 10 s.
template <class Ready>
std::string logOnce(const snstock::testing::Standin& server, Ready ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string log = server.log();
  while (!ready(log) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = server.log();
  }
  return log;
}

// A server that stops answering: the statement time limit ends the wait and
// becomes the statement's error, the next statement connects afresh. Inside a
// transaction no rollback goes out on the timed-out link: the connection is
// dropped and the server rolls back as the session ends.
// Only the stand-in can be stalled on purpose.
TEST(DatabaseTimeLimits, AStalledServerCannotHangAStatement) {
  snstock::testing::Standin server(snstock::testing::accessLogin(kSchema));
  ASSERT_TRUE(server.running()) << server.log();
  config::Value section = snstock::testing::databaseSection(server.port());
  section.table()["queryTimeout"] = "2s";
  section.table()["loginTimeout"] = "2s";
  section.table()["maxOpen"] = 1;  // one connection: the stalled one must go
  auto db = open(section, "default", std::make_shared<KeptLog>());
  ASSERT_FALSE(db->getOne("select 1 as x").error);

  ASSERT_TRUE(stall(server.pid()));
  Row stalled = db->getOne("select * from basic_company where id = ?", {1});
  ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
  ASSERT_TRUE(stalled.error);
  EXPECT_THAT(stalled.error.text(), ::testing::EndsWith(", select * from basic_company where id = 1\n"));

  Error tx = db->transaction([&](Tx& t) {
    if (Error e = t.getOne("INSERT INTO sn_record(resCode, amount, freeAmount) VALUES(?, 1, 1)",
                           {"stalled-in-body"})
                      .error)
      return e;
    if (!stall(server.pid())) return Error::of("the server could not be stopped");
    return t.getOne("select 1 as x").error;
  });
  ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
  EXPECT_TRUE(tx);
  EXPECT_THAT(tx.text(), ::testing::EndsWith(", select 1 as x\n"));

  Row after = db->getOne("select 2 as x");
  ASSERT_FALSE(after.error) << after.error.text();
  EXPECT_EQ(after["x"].readInt(), 2);
  Row kept = db->getOne("select count(*) as n from sn_record where resCode = ?", {"stalled-in-body"});
  EXPECT_EQ(kept["n"].readInt(), 0) << kept.error.text();
  std::string log = logOnce(server, [](const std::string& l) {
    return sessionsEnded(l) >= 2 && l.find("rolling back the transaction left open") != std::string::npos;
  });
  EXPECT_THAT(log, HasSubstr("rolling back the transaction left open"));
  EXPECT_THAT(log, Not(HasSubstr("tm: rollback")));
  EXPECT_THAT(log, Not(HasSubstr("ROLLBACK")));
}

// A server that stalls when the commit is due: the commit is bounded by the
// same time limit, its error names it, and the connection is not used again.
TEST(DatabaseTimeLimits, AServerStalledAtCommitCannotHangTheTransaction) {
  snstock::testing::Standin server(snstock::testing::accessLogin(kSchema));
  ASSERT_TRUE(server.running()) << server.log();
  config::Value section = snstock::testing::databaseSection(server.port());
  section.table()["queryTimeout"] = "2s";
  section.table()["loginTimeout"] = "2s";
  section.table()["maxOpen"] = 1;
  auto trace = std::make_shared<KeptLog>();
  auto db = open(section, "default", trace);
  ASSERT_FALSE(db->getOne("select 1 as x").error);

  const auto start = std::chrono::steady_clock::now();
  auto done = std::async(std::launch::async, [&] {
    return db->transaction([&](Tx& t) {
      if (Error e = t.getOne("INSERT INTO sn_record(resCode, amount, freeAmount) VALUES(?, 1, 1)",
                             {"stalled-at-commit"})
                        .error)
        return e;
      // The server hangs before it sees the commit.
      if (!stall(server.pid())) return Error::of("the server could not be stopped");
      return Error();
    });
  });
  const bool ended = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(kill(server.pid(), SIGCONT), 0);  // lets a hung commit end, so the test can
  Error e = done.get();
  ASSERT_TRUE(ended) << "the commit waited without a bound";
  EXPECT_LT(waited, std::chrono::seconds(10));
  ASSERT_TRUE(e);
  EXPECT_THAT(e.text(), HasSubstr("COMMIT"));
  EXPECT_EQ(trace->entries().back().level, log::Level::Error);
  EXPECT_THAT(trace->entries().back().message, HasSubstr("COMMIT"));

  Row after = db->getOne("select 2 as x");
  ASSERT_FALSE(after.error) << after.error.text();
  EXPECT_EQ(after["x"].readInt(), 2);
  EXPECT_THAT(logOnce(server, [](const std::string& l) { return sessionsEnded(l) >= 1; }),
              Not(HasSubstr("ROLLBACK")));
}

}  // namespace
}  // namespace snstock::db
