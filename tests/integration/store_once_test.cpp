// storeOnce through the real driver: two sessions that hold the same answer
// at the same time store it once, and an answer is known by its serial
// numbers. Against the stand-in by default; set
// SNSTOCK_TEST_SERVER to run it on a real engine, where nothing but the
// application lock keeps the second session from missing the first one's
// uncommitted row.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/value.h"
#include "db/database.h"
#include "replenish/store_once.h"
#include "standin_support.h"
#include "test_server.h"

namespace snstock {
namespace {

using namespace std::chrono_literals;

class StoreOnce : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto server = testing::testServer()) {
      node_ = config::Table{{"type", "mssql"},          {"host", server->host},
                            {"port", std::to_string(server->port)}, {"user", server->user},
                            {"pass", server->password},  {"name", server->database},
                            {"queryTimeout", "60s"}};
    } else {
      standin_ = std::make_unique<testing::Standin>();
      node_ = config::Table{{"type", "mssql"},
                            {"host", "127.0.0.1"},
                            {"port", std::to_string(standin_->port())},
                            {"user", standin_->options().user},
                            {"pass", standin_->options().password},
                            {"name", standin_->options().database},
                            {"queryTimeout", "60s"}};
    }
    for (const auto& [key, value] : testing::databaseTlsKeys(!standin_)) node_[key] = value;
    admin_ = open();
    TearDown();
    for (const char* ddl :
         {"CREATE TABLE sn_record (id INT IDENTITY(1,1) NOT NULL PRIMARY KEY, SNFile NVARCHAR(1000) NULL)",
          "CREATE TABLE sn_code (id BIGINT IDENTITY(1,1) NOT NULL PRIMARY KEY, fileID INT NOT NULL, "
          "code NVARCHAR(200) NOT NULL)",
          "CREATE UNIQUE INDEX UX_sn_code_code ON sn_code(code)"}) {
      db::Rows made = admin_->getAll(ddl);
      ASSERT_FALSE(made.error) << made.error.text();
    }
  }
  void TearDown() override {
    if (!admin_) return;
    admin_->getAll("DROP TABLE IF EXISTS sn_code");
    admin_->getAll("DROP TABLE IF EXISTS sn_record");
  }
  std::unique_ptr<db::Database> open() const {
    return db::open(config::Value(config::Table{{"default", config::Value(node_)}}));
  }
  // storeOnce for an answer of `resCode` (Type 0), storing its record and
  // numbers as a batch does; what it found, and the error.
  static std::pair<Error, StoreOutcome> storeAnswer(db::Database& db, const std::string& archive,
                                                    const std::vector<std::string>& serials,
                                                    std::chrono::milliseconds hold = 0ms,
                                                    const std::string& resCode = "06901234567892") {
    StoreOutcome outcome;
    Error e = db.transaction([&](db::Tx& tx) {
      return storeOnce(tx, resCode, 0, serials, archive, [&](const std::vector<std::string>& fresh) -> Error {
        db::Row r = tx.getOne("INSERT INTO sn_record(SNFile) VALUES(?);SELECT insertID =  SCOPE_IDENTITY()",
                              {archive});
        if (r.error) return r.error;
        for (const std::string& code : fresh) {
          db::Row c = tx.getOne("INSERT INTO sn_code(fileID, code) VALUES(?, ?);SELECT 1 AS n",
                                {r["insertID"].readInt(), code});
          if (c.error) return c.error;
        }
        // Hold the uncommitted rows a while: the others must wait for them.
        std::this_thread::sleep_for(hold);
        return Error();
      }, outcome);
    });
    return {e, outcome};
  }
  int32_t count(const char* table) const {
    return admin_->getOne(std::string("select count(*) as n from ") + table)["n"].readInt();
  }

  std::unique_ptr<testing::Standin> standin_;
  config::Table node_;
  std::unique_ptr<db::Database> admin_;
};

TEST_F(StoreOnce, TwoSessionsWithTheSameAnswerStoreItOnce) {
  const std::string archive = "doc/request/202401/20240101000000.xml";
  const std::vector<std::string> serials{"S-0001", "S-0002", "S-0003"};
  constexpr int kSessions = 3;
  std::vector<std::unique_ptr<db::Database>> sessions;
  for (int i = 0; i < kSessions; ++i) sessions.push_back(open());

  std::vector<std::future<std::pair<Error, StoreOutcome>>> done;
  for (auto& session : sessions) {
    done.push_back(std::async(std::launch::async, [&session, &archive, &serials] {
      return storeAnswer(*session, archive, serials, 500ms);
    }));
  }
  int stored = 0, earlier = 0;
  for (auto& d : done) {
    auto [error, outcome] = d.get();
    EXPECT_FALSE(error) << error.text();
    (outcome.earlier ? earlier : stored) += 1;
  }
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(earlier, kSessions - 1);
  EXPECT_EQ(count("sn_record"), 1);
  EXPECT_EQ(count("sn_code"), 3);
}

// An answer is known by its own serial numbers, not by its archive name: the
// other host of a standby pair names its answers the same way, to the
// second. An answer without numbers has nothing else to go by. Every number
// is looked at: those stored with another batch already are skipped, the
// rest stored, and numbers of another GTIN are never stored under this one.
TEST_F(StoreOnce, AnAnswerIsKnownByItsSerialNumbers) {
  const std::string name = "doc/request/202401/20240101000000.xml";
  const std::string gtin = "0106901234567892" "21";
  const std::string other = "0106901234567809" "21";
  struct Case {
    const char* what;
    std::string archive;
    std::vector<std::string> serials;
    bool earlier;
    int64_t stored, skipped, foreign;
  } cases[] = {
      {"stored", name, {"A-1", "A-2", "A-3"}, false, 3, 0, 0},
      {"the same answer again", name, {"A-1", "A-2", "A-3"}, true, 0, 0, 0},
      {"the same numbers under another name", "doc/request/202401/x.xml", {"A-1", "A-2", "A-3"}, true, 0, 0, 0},
      {"another answer of the same name", name, {"B-1", "B-2"}, false, 2, 0, 0},
      {"one number", name, {"C-1"}, false, 1, 0, 0},
      {"one number again", name, {"C-1"}, true, 0, 0, 0},
      {"numbers of two batches", name, {"A-3", "B-1"}, false, 0, 2, 0},
      {"new numbers between stored ones", name, {"A-1", "D-1", "D-2", "A-3"}, false, 2, 2, 0},
      {"no numbers", "doc/request/202401/empty.xml", {}, false, 0, 0, 0},
      {"no numbers, the same name again", "doc/request/202401/empty.xml", {}, true, 0, 0, 0},
      {"a foreign GTIN among them", name, {gtin + "1", other + "2", gtin + "3"}, false, 2, 0, 1},
      {"only foreign numbers", name, {other + "4"}, false, 0, 0, 1},
  };
  int32_t records = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [error, outcome] = storeAnswer(*admin_, c.archive, c.serials);
    EXPECT_FALSE(error) << error.text();
    EXPECT_EQ(outcome.earlier, c.earlier);
    EXPECT_EQ(outcome.stored, c.stored);
    EXPECT_EQ(outcome.alreadyStored, c.skipped);
    EXPECT_EQ(static_cast<int64_t>(outcome.foreign.size()), c.foreign);
    records += !c.earlier && (c.stored > 0 || c.serials.empty());
    EXPECT_EQ(count("sn_record"), records);
  }
}

// The forms whose short number the service cuts are judged; others are not.
TEST(StoreOnceForms, ANumberOfAnotherCodeIsKnownByItsForm) {
  const struct {
    const char* serial;
    const char* resCode;
    int32_t type;
    bool other;
  } cases[] = {
      {"010690123456789221ABC", "06901234567892", 0, false},
      {"010690123456789221ABC", "6901234567892", 0, false},   // GTIN-13, padded
      {"010690123456780921ABC", "06901234567892", 0, true},
      {"000690123400000001", "6901234", 1, false},             // too short for an SSCC: not judged
      {"00069012340000000017", "6901234", 1, false},
      {"00069012350000000017", "6901234", 1, true},
      {"00069012340000000017", "6901234|0", 1, false},
      {"A-1", "06901234567892", 0, false},
      {"ABCDEFGHIJKLMNOPQRSTUVWX", "06901234567892", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    EXPECT_EQ(ofAnotherCode(c.serial, c.resCode, c.type), c.other);
  }
}

}  // namespace
}  // namespace snstock
