// One replenisher per database: the run lock through the real driver, on
// the stand-in or, with SNSTOCK_TEST_SERVER set, on a real server.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "config/value.h"
#include "db/database.h"
#include "test_database.h"
#include "replenish/run_lock.h"
#include "log/logger.h"

namespace snstock {
namespace {

using namespace std::chrono_literals;

class RunLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::setDefaultLoggerForTesting(messages_);
    section_ = database_.section(/*debug=*/false);
  }
  void TearDown() override { log::setDefaultLoggerForTesting(nullptr); }

  // A handle of its own: what a second process would have.
  std::unique_ptr<db::Database> process() {
    return db::open(config::Value(config::Table{{"default", section_}}), "default",
                    std::make_shared<testing::KeptLog>());
  }
  size_t logged(const std::string& text) const {
    size_t n = 0;
    for (const auto& e : messages_->entries()) n += e.message.find(text) != std::string::npos;
    return n;
  }

  std::shared_ptr<testing::KeptLog> messages_ = std::make_shared<testing::KeptLog>();
  testing::TestDatabase database_{{.init = testing::schemaFile(), .standin = testing::accessLogin()}};
  config::Value section_;
};

TEST_F(RunLockTest, OneRunAtATimePerDatabase) {
  auto first = process();
  auto second = process();
  {
    RunLock running = RunLock::take(*first);
    ASSERT_TRUE(running.held()) << running.error().text();

    // Another process waits its time, then gives up and says why.
    auto start = std::chrono::steady_clock::now();
    RunLock other = RunLock::take(*second, 400ms);
    EXPECT_EQ(other.state(), RunLock::State::Busy) << other.error().text();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    EXPECT_EQ(logged("另一个实例正在为此数据库申请条码"), 1u);

    // So does a second run of the same process: the lock is the session's.
    EXPECT_EQ(RunLock::take(*first, 100ms).state(), RunLock::State::Busy);
  }
  // The run has ended: the lock is free again, at once.
  RunLock next = RunLock::take(*second, 100ms);
  EXPECT_TRUE(next.held()) << next.error().text();
}

TEST_F(RunLockTest, TheLockTakesNoConnectionOfThePool) {
  // With a pool of one connection, the run's statements still get it.
  config::Table one = section_.table();
  one["maxOpen"] = 1;
  one["queryTimeout"] = "5s";
  section_ = config::Value(one);
  auto database = process();
  RunLock lock = RunLock::take(*database);
  ASSERT_TRUE(lock.held()) << lock.error().text();
  db::Row row = database->getOne("SELECT 1 AS n");
  EXPECT_FALSE(row.error) << row.error.text();
  EXPECT_EQ(row["n"].readInt(), 1);
}

// Before every request the run asks the server whether its session still
// holds the lock.
TEST_F(RunLockTest, TheServerSaysWhetherTheLockIsStillHeld) {
  auto database = process();
  RunLock lock = RunLock::take(*database);
  ASSERT_TRUE(lock.held()) << lock.error().text();
  EXPECT_FALSE(lock.check()) << lock.check().text();
  db::Row other = database->getOne("SELECT APPLOCK_MODE('public', ?, 'Session') AS mode",
                                   {std::string(kRunLockResource)});
  ASSERT_FALSE(other.error) << other.error.text();
  EXPECT_EQ(other["mode"].readText(), "NoLock") << "another session holds nothing";
}

TEST_F(RunLockTest, ARunThatCannotReachTheDatabaseLeavesTheReportToItsQuery) {
  config::Table wrong = section_.table();
  wrong["pass"] = "not the password";
  section_ = config::Value(wrong);
  auto database = process();
  RunLock lock = RunLock::take(*database, 100ms);
  // No connection: the run's product query reports it, not the lock.
  EXPECT_EQ(lock.state(), RunLock::State::Unreachable);
  EXPECT_FALSE(lock.error().text().empty());
  EXPECT_EQ(logged("获取数据库申请锁失败"), 0u);
  EXPECT_EQ(logged("not the password"), 0u);
  EXPECT_TRUE(lock.check());
}

}  // namespace
}  // namespace snstock
