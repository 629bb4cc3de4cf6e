// storeBatch against the SQL Server stand-in: one sn_record row and one
// sn_code row per serial number, committed together or not at all.
#include "replenish/store_batch.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_database.h"
#include "replenish/plan.h"
#include "log/logger.h"

namespace snstock {
namespace {

using snstock::testing::KeptLog;
using snstock::testing::TestDatabase;
using ::testing::HasSubstr;

// Only plantId is set. Storage takes an int64_t, so the 32-bit id is widened first; the braces
// would reject a conversion that loses digits.
db::Record product(int32_t plantId) {
  db::Record r;
  r.set("plantId", db::ColumnValue(db::ColumnValue::Storage(int64_t{plantId})));
  return r;
}

// The GTIN stays fixed while the tests vary the resCode passed beside it. Type selects how snCode
// is cut: 0 keeps what follows the first 18 characters, 1 puts "1" before what follows the first
// 10, and 2 leaves it empty.
Rescode rule(int32_t type) {
  Rescode r;
  r.GTIN = "06141411234567";
  r.Type = type;
  return r;
}

// One database serves the whole suite, and rows stay in it from test to test. Tests therefore
// compare counts taken before and after, or look at the newest record, and a serial number meant
// to be stored must not have been stored by an earlier test.
class StoreBatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TestDatabase({.init = snstock::testing::schemaFile(), .standin = snstock::testing::accessLogin()}); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Two separate logs: the one given to db::open is not kept, so messages_ holds only what goes to
  // the default logger.
  void SetUp() override {
    db_ = db::open(server_->section(false), "default", std::make_shared<KeptLog>());
    messages_ = std::make_shared<KeptLog>();
    log::setDefaultLoggerForTesting(messages_);
  }
  // The default logger outlives the fixture, so this test's log is taken out again.
  void TearDown() override { log::setDefaultLoggerForTesting(nullptr); }

  // Runs storeBatch in a transaction of its own; an error returned from the callback is what the
  // tests expect to undo the batch. A batchSize of 0 stands for the number of serials, so a test
  // that wants the two to differ must pass it.
  Error store(std::string_view resCode, int32_t type, const std::vector<std::string>& serials,
              int32_t batchSize = 0, int32_t plantId = 3) {
    return db_->transaction([&](db::Tx& tx) {
      return storeBatch(tx, product(plantId), resCode, rule(type), serials, "doc/request/x.xml",
                        batchSize ? batchSize : static_cast<int32_t>(serials.size()));
    });
  }
  // The highest id is the newest committed row. A failed query is reported with EXPECT, since
  // ASSERT cannot be used in a function that returns a value, and the caller then gets an empty
  // record.
  db::Record lastRecord() {
    db::Row r = db_->getOne("select top 1 * from sn_record order by id desc");
    EXPECT_FALSE(r.error) << r.error.text();
    return r.row.value_or(db::Record());
  }
  // Ordering by id lets callers find a number by its position in the batch.
  db::Rows codes(int32_t fileID) {
    db::Rows r = db_->getAll("select * from sn_code where fileID = ? order by id", {fileID});
    EXPECT_FALSE(r.error) << r.error.text();
    return r;
  }
  // A table name cannot be bound as a parameter, so it is joined into the text; callers pass
  // literals.
  int32_t count(const char* table) {
    return db_->getOne(std::string("select count(*) as n from ") + table)["n"].readInt();
  }

  static TestDatabase* server_;
  std::unique_ptr<db::Database> db_;
  std::shared_ptr<KeptLog> messages_;
};
TestDatabase* StoreBatch::server_ = nullptr;

// Runs first: the table is still empty.
TEST_F(StoreBatch, BlockNumberCountsEveryFiftyThousandRecorded) {
  // GoogleTest runs a suite's tests in the order they are defined unless told to shuffle. The
  // expected block numbers count from zero, so the test stops here if rows exist already.
  ASSERT_EQ(count("sn_record"), 0);
  struct Case {
    int32_t recordedTotal;
    // The whole part of recordedTotal / 50000, taken before the batch itself is added: 49999 gives
    // 0, 50000 gives 1, and 120000 gives 2.
    int32_t dataID;
  } cases[] = {{0, 0}, {49999, 0}, {50000, 1}, {120000, 2}};
  // Follows the sum of amount in sn_record, including the one number each case stores.
  int32_t total = 0;
  int32_t serial = 0;
  for (const auto& c : cases) {
    // One filler row closes the gap without storing thousands of numbers. After the first case the
    // total is 1, so 49998 is added to reach 49999; storing that case's number makes 50000, so the
    // third case needs no filler; the fourth adds 69999 to 50001.
    if (c.recordedTotal > total) {
      Error e = db_->transaction([&](db::Tx& tx) {
        return tx.getOne("INSERT INTO sn_record(resCode,amount,freeAmount) VALUES(?,?,?)",
                         {"other", c.recordedTotal - total, 0})
            .error;
      });
      ASSERT_FALSE(e) << e.text();
      total = c.recordedTotal;
    }
    Error e = store("0614141", 1, {fmt::format("00061414100000{:03}", ++serial)});
    ASSERT_FALSE(e) << e.text();
    total += 1;
    db::Record rec = lastRecord();
    EXPECT_EQ(rec["dataID"].readInt(), c.dataID) << c.recordedTotal;
    db::Rows rows = codes(rec["id"].readInt());
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(rows.rows[0]["dataID"].readInt(), c.dataID);
  }
}

TEST_F(StoreBatch, RecordsWhatWasReceived) {
  std::vector<std::string> serials;
  // The fixed part is 18 characters long, exactly what Type 0 cuts off, so the six digits become
  // the snCode.
  for (int i = 0; i < 950; ++i) serials.push_back(fmt::format("010614141123456721{:06}", i));
  // The batch size asked for is 1000 but 950 numbers arrive, so the amounts checked below can only
  // come from the numbers received. Plant 12 differs from the helper's default of 3.
  Error e = store("06141411234567", 0, serials, 1000, 12);
  ASSERT_FALSE(e) << e.text();
  db::Record rec = lastRecord();
  EXPECT_EQ(rec["amount"].readInt(), 950);
  EXPECT_EQ(rec["freeAmount"].readInt(), 950);
  EXPECT_EQ(rec["plantId"].readInt(), 12);
  EXPECT_EQ(rec["typeFlag"].readInt(), 0);
  EXPECT_EQ(rec["resCode"].readText(), "06141411234567");
  EXPECT_EQ(rec["SNFile"].readText(), "doc/request/x.xml");
  db::Rows rows = codes(rec["id"].readInt());
  ASSERT_EQ(rows.rows.size(), 950u);
  EXPECT_EQ(rows.rows[949]["code"].readText(), "010614141123456721000949");
  EXPECT_EQ(rows.rows[949]["snCode"].readText(), "000949");
  EXPECT_EQ(rows.rows[949]["resCode"].readText(), "06141411234567");
  EXPECT_EQ(rows.rows[949]["dataID"].readInt(), rec["dataID"].readInt());
  // The success line is the run's, once the commit has returned.
  EXPECT_TRUE(messages_->entries().empty());
}

TEST_F(StoreBatch, AnEmptyBatchRecordsItsRowAlone) {
  // The size is given as 500 because the default would be 0 here, and an amount of 0 would then
  // not show which of the two was recorded.
  ASSERT_FALSE(store("0614141", 1, {}, 500));
  db::Record rec = lastRecord();
  EXPECT_EQ(rec["amount"].readInt(), 0);
  EXPECT_EQ(rec["freeAmount"].readInt(), 0);
  EXPECT_TRUE(codes(rec["id"].readInt()).rows.empty());
  EXPECT_TRUE(messages_->entries().empty());
}

TEST_F(StoreBatch, ShortSerialNumbersCountCharactersNotBytes) {
  // The Chinese cases tell characters from bytes: each character takes three bytes in UTF-8, so
  // cutting 18 bytes would drop six characters instead of eighteen. "ABCDEFGHIJ" is the shortest
  // number Type 1 accepts, leaving only the "1". The codes all differ because they end up in one
  // table.
  struct Case {
    int32_t type;
    std::string code;
    std::string snCode;
  } cases[] = {
      {0, "ABCDEFGHIJKLMNOPQRSTUVWX", "STUVWX"},
      {1, "ABCDEFGHIJKLMNOPQRSTUVWZ", "1KLMNOPQRSTUVWZ"},
      {1, "ABCDEFGHIJ", "1"},
      {2, "ABCDEFGHIJKLMNOPQR", ""},
      {0, "一二三四五六七八九十一二三四五六七八序列号", "序列号"},
      {1, "一二三四五六七八九十尾", "1尾"},
      {0, " BCDEFGHIJKLMNOPQRS ", "S "},  // white space counts and is kept
  };
  for (const auto& c : cases) {
    Error e = store("R", c.type, {c.code});
    ASSERT_FALSE(e) << c.code << ": " << e.text();
    db::Record rec = lastRecord();
    db::Rows rows = codes(rec["id"].readInt());
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(rows.rows[0]["code"].readText(), c.code);
    EXPECT_EQ(rows.rows[0]["snCode"].readText(), c.snCode) << c.code;
    EXPECT_EQ(rows.rows[0]["fileID"].readInt(), rec["id"].readInt());
  }
}

TEST_F(StoreBatch, ATooShortSerialNumberLeavesNothingOfTheBatch) {
  const int32_t records = count("sn_record"), serials = count("sn_code");
  // The third number has 9 characters, one fewer than Type 1 needs. It stands between good ones,
  // so the counts below also show that the numbers ahead of it were not kept.
  Error e = store("0614141", 1,
                  {"0000000001X", "0000000002X", "000000003", "0000000004X", "0000000005X"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(),
            "serial number too short: snCode starts at character 10, serial number has 9 characters");
  EXPECT_EQ(count("sn_record"), records);
  EXPECT_EQ(count("sn_code"), serials);
  EXPECT_TRUE(messages_->entries().empty());

  // Counted in bytes, 36 would pass the limit of 18; counted in characters, 12 does not.
  e = store("G", 0, {"序列号序列号序列号序列号"});  // 12 characters, 36 bytes
  EXPECT_EQ(e.text(),
            "serial number too short: snCode starts at character 18, serial number has 12 characters");
}

// A number the answer holds twice, or one an earlier batch stored, fails the
// batch whole: nothing of it remains and no success is logged.
TEST_F(StoreBatch, ARepeatedSerialNumberStoresNothing) {
  const int32_t records = count("sn_record"), serials = count("sn_code");
  const std::string twice = "010614141123456721R00001";
  Error e = store("06141411234567", 0, {twice, "010614141123456721R00002", twice});
  ASSERT_TRUE(e);
  EXPECT_THAT(e.text(), HasSubstr(twice));
  EXPECT_THAT(e.text(), HasSubstr("doc/request/x.xml"));
  EXPECT_EQ(count("sn_record"), records);
  EXPECT_EQ(count("sn_code"), serials);
  EXPECT_TRUE(messages_->entries().empty());

  // Here the clash is with a committed row. The new number R00004 comes first, so it must
  // disappear along with the batch.
  const std::string stored = "010614141123456721R00003";
  ASSERT_FALSE(store("06141411234567", 0, {stored}));
  e = store("06141411234567", 0, {"010614141123456721R00004", stored});
  ASSERT_TRUE(e);
  EXPECT_THAT(e.text(), HasSubstr("duplicate key"));
  EXPECT_THAT(e.text(), HasSubstr(stored));
  // The one added row in each table belongs to the batch that succeeded.
  EXPECT_EQ(count("sn_record"), records + 1);
  EXPECT_EQ(count("sn_code"), serials + 1);
  EXPECT_TRUE(messages_->entries().empty());
}

// A server that reports no identity for the new row: the batch fails and its
// row is rolled back with it.
TEST_F(StoreBatch, AMissingIdentityFailsTheBatch) {
  class NoIdentity final : public db::Tx {
   public:
    explicit NoIdentity(db::Tx& real) : real_(real) {}
    db::Rows getAll(std::string_view statement, const db::Params& params) override {
      return real_.getAll(statement, params);
    }
    db::Row getOne(std::string_view statement, const db::Params& params) override {
      // The real statement runs first, so the row does exist inside the transaction; only the
      // answer is emptied. Without that, the count at the end would not prove a rollback.
      db::Row r = real_.getOne(statement, params);
      if (statement.find("SCOPE_IDENTITY") != std::string_view::npos && r.row) r.row = db::Record();
      return r;
    }
    std::pair<int64_t, Error> insert(std::string_view t, const db::ColumnMap& c) override {
      return real_.insert(t, c);
    }
    std::pair<int64_t, Error> insertRows(std::string_view t, const db::ColumnMap& shared,
                                         const db::RowSet& rows) override {
      return real_.insertRows(t, shared, rows);
    }
    int64_t id() const override { return real_.id(); }

   private:
    db::Tx& real_;
  };
  const int32_t records = count("sn_record");
  Error e = db_->transaction([&](db::Tx& tx) {
    // The wrapper holds a reference to tx, so it must not outlive the callback.
    NoIdentity t(tx);
    return storeBatch(t, product(1), "G", rule(0), {"ABCDEFGHIJKLMNOPQRSTUVWX"}, "doc/x.xml", 1);
  });
  EXPECT_EQ(e, Error::of("sn_record:Insert error"));
  EXPECT_EQ(count("sn_record"), records);
}

// Past 2^31 numbers recorded, an int sum fails on the server (error 8115):
// the block number and the free amount are added up wide, and a free amount
// past the run's 32-bit integers reads as its largest value. On the
// stand-in and on a real engine alike (SNSTOCK_TEST_SERVER).
TEST_F(StoreBatch, SumsPastTwoToTheThirtyFirstDoNotOverflow) {
  const std::string code = "06141419999990";
  Error e = db_->transaction([&](db::Tx& tx) {
    // Each amount fits an int, but together they make 2147484647, which is 1000 past the largest.
    for (int32_t amount : {INT32_MAX, 1000})
      if (Error err = tx.getOne("INSERT INTO sn_record(resCode,amount,freeAmount) VALUES(?,?,?)",
                                {code, amount, amount}).error)
        return err;
    return Error();
  });
  ASSERT_FALSE(e) << e.text();
  // Summed as bigint and read as text, because readInt would not carry a value this large. It is
  // taken before the next batch, so it is the total that batch starts from.
  const db::Row wide = db_->getOne("select sum(cast(amount as bigint)) as n from sn_record");
  ASSERT_FALSE(wide.error) << wide.error.text();
  const int64_t total = std::stoll(wide["n"].readText());
  ASSERT_GT(total, int64_t{INT32_MAX});

  // What an int sum does there.
  db::Row narrow = db_->getOne("select sum(amount)/50000 as dataID from sn_record");
  // Shows that the server really does overflow at this total; otherwise the checks below would
  // pass without proving anything.
  ASSERT_TRUE(narrow.error);
  EXPECT_THAT(narrow.error.text(), HasSubstr("Arithmetic overflow error converting expression to data type int"));

  // The trailing 2 keeps this number apart from the 24-letter one stored by an earlier test.
  ASSERT_FALSE(store("G", 0, {"ABCDEFGHIJKLMNOPQRSTUVWX2"}));
  EXPECT_EQ(lastRecord()["dataID"].readInt(), total / 50000);

  db::Row free = db_->getOne(kFreeAmountQuery, {code});
  ASSERT_FALSE(free.error) << free.error.text();
  // The true sum for this code is 2147484647, so the reading stops at 2147483647 instead of
  // wrapping to a negative number.
  EXPECT_EQ(free["freeAmount"].readInt(), INT32_MAX);
}

// The service's former way of storing the numbers: one insert from a column
// map per number (what a transaction handle does when it is not given a way
// of its own to insert many rows).
class OneInsertPerNumber final : public db::Tx {
 public:
  explicit OneInsertPerNumber(db::Tx& real) : real_(real) {}
  db::Rows getAll(std::string_view statement, const db::Params& params) override {
    return real_.getAll(statement, params);
  }
  db::Row getOne(std::string_view statement, const db::Params& params) override {
    return real_.getOne(statement, params);
  }
  // insertRows is not overridden, so it runs the base class's version. Forwarding it to real_
  // would send both sides of the comparison below down the same path.
  std::pair<int64_t, Error> insert(std::string_view t, const db::ColumnMap& c) override {
    return real_.insert(t, c);
  }
  int64_t id() const override { return real_.id(); }

 private:
  db::Tx& real_;
};

// The same batches stored one insert per number into one database and in
// multi-row statements into another leave the same rows, value for value,
// in the same order.
TEST(StoreBatchPaths, ManyRowsPerStatementStoreWhatOneInsertPerNumberStored) {
  // Two databases side by side: the switch names one real server, so this
  // comparison keeps to two stand-ins.
  const char* two = "compares two databases, and a real server gives the tests one";
  const snstock::testing::DatabaseOptions options{
      .init = snstock::testing::schemaFile(), .standinOnly = two, .standin = snstock::testing::accessLogin()};
  // Both start from the same schema and get the same batches in the same order, so even the
  // generated ids can be compared.
  TestDatabase perNumber(options), manyRows(options);
  auto before = db::open(perNumber.section(false), "default", std::make_shared<KeptLog>());
  auto after = db::open(manyRows.section(false), "default", std::make_shared<KeptLog>());
  log::setDefaultLoggerForTesting(std::make_shared<KeptLog>());

  struct Batch {
    int32_t type;
    std::string resCode;
    std::vector<std::string> serials;
  };
  std::vector<Batch> batches;
  Batch big{0, "06141411234567", {}};
  // Two full statements and a third with 17 rows, so the split between statements is crossed
  // twice.
  for (size_t i = 0; i < 2 * db::kRowsPerStatement + 17; ++i)
    big.serials.push_back(fmt::format("010614141123456721{:06}", i));
  // These three replace plain numbers with multi-byte text, outer spaces and quotes, values that
  // could change if the two ways passed text differently. Each is still longer than 18 characters.
  big.serials[5] = "一二三四五六七八九十一二三四五六七八序列号";
  big.serials[6] = " 10614141123456721 tail ";
  big.serials[7] = "0106141411234567'21\"q";
  batches.push_back(big);
  // "0006141410" has exactly 10 characters, so its snCode is just "1".
  batches.push_back({1, "0614141", {"00061414100000000011", "0006141410", "0006141410X"}});
  batches.push_back({0, "06141411234567", {}});
  // Exactly one full statement with nothing left over, the other edge of the split; Type 2 also
  // covers the empty snCode.
  Batch exact{2, "06141419999999", {}};
  for (size_t i = 0; i < db::kRowsPerStatement; ++i)
    exact.serials.push_back(fmt::format("010614141999999921{:06}", i));
  batches.push_back(exact);

  for (const Batch& b : batches) {
    Error old = before->transaction([&](db::Tx& tx) {
      OneInsertPerNumber perRow(tx);
      return storeBatch(perRow, product(4), b.resCode, rule(b.type), b.serials, "doc/request/same.xml", 1000);
    });
    ASSERT_FALSE(old) << old.text();
    Error now = after->transaction([&](db::Tx& tx) {
      return storeBatch(tx, product(4), b.resCode, rule(b.type), b.serials, "doc/request/same.xml", 1000);
    });
    ASSERT_FALSE(now) << now.text();
  }
  for (const char* query : {"select * from sn_record order by id", "select * from sn_code order by id"}) {
    db::Rows a = before->getAll(query), b = after->getAll(query);
    ASSERT_FALSE(a.error) << a.error.text();
    ASSERT_FALSE(b.error) << b.error.text();
    ASSERT_EQ(a.rows.size(), b.rows.size()) << query;
    for (size_t r = 0; r < a.rows.size(); ++r) {
      auto left = a.rows[r].columns(), right = b.rows[r].columns();
      left.erase("createTime");  // when the row was written
      right.erase("createTime");
      ASSERT_EQ(left.size(), right.size());
      // The sizes are equal and at() throws for a column that is absent, so both rows must have
      // the same columns as well as the same values.
      for (const auto& [column, value] : left)
        EXPECT_EQ(value.storage(), right.at(column).storage()) << query << ", row " << r << ", " << column;
    }
  }
  log::setDefaultLoggerForTesting(nullptr);
}

}  // namespace
}  // namespace snstock
