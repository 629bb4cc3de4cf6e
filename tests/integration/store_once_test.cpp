// storeOnce through the real driver: two sessions that hold the same answer
// at the same time store it once. Against the stand-in by default; set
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
#include "lib/apply/recovery.h"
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
    admin_ = open();
    admin_->getAll("DROP TABLE IF EXISTS sn_record");
    db::Rows made = admin_->getAll(
        "CREATE TABLE sn_record (id INT IDENTITY(1,1) NOT NULL PRIMARY KEY, SNFile NVARCHAR(1000) NULL)");
    ASSERT_FALSE(made.error) << made.error.text();
  }
  void TearDown() override {
    if (admin_) admin_->getAll("DROP TABLE IF EXISTS sn_record");
  }
  std::unique_ptr<db::Database> open() const {
    return db::open(config::Value(config::Table{{"default", config::Value(node_)}}));
  }

  std::unique_ptr<testing::Standin> standin_;
  config::Table node_;
  std::unique_ptr<db::Database> admin_;
};

TEST_F(StoreOnce, TwoSessionsWithTheSameAnswerStoreItOnce) {
  const std::string archive = "doc/request/202401/20240101000000.xml";
  constexpr int kSessions = 3;
  std::vector<std::unique_ptr<db::Database>> sessions;
  for (int i = 0; i < kSessions; ++i) sessions.push_back(open());

  std::vector<std::future<std::pair<Error, bool>>> done;
  for (auto& session : sessions) {
    done.push_back(std::async(std::launch::async, [&session, &archive] {
      bool earlier = false;
      Error e = session->transaction([&](db::Tx& tx) {
        return storeOnce(tx, archive, [&]() -> Error {
          db::Row r = tx.getOne("INSERT INTO sn_record(SNFile) VALUES(?);SELECT 1 AS n", {archive});
          // Hold the uncommitted row a while: the others must wait for it.
          std::this_thread::sleep_for(500ms);
          return r.error;
        }, earlier);
      });
      return std::make_pair(e, earlier);
    }));
  }
  int stored = 0, earlier = 0;
  for (auto& d : done) {
    auto [error, wasEarlier] = d.get();
    EXPECT_FALSE(error) << error.text();
    (wasEarlier ? earlier : stored) += 1;
  }
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(earlier, kSessions - 1);
  db::Row rows = admin_->getOne("select count(*) as n from sn_record");
  EXPECT_EQ(rows["n"].readInt(), 1);
}

}  // namespace
}  // namespace snstock
