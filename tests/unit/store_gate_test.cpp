// The record of batches the database refused for good: it survives the
// process, counts the refusals from the first, spaces the test writes out
// once one of them was wrong, and ends with the first batch stored. A record
// that cannot be read still holds runs back.
#include "replenish/store_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "test_clock.h"
#include "test_support.h"

namespace snstock {
namespace {

using namespace std::chrono_literals;

class StoreGateTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::setClockForTesting(clock_); }
  void TearDown() override { platform::setClockForTesting(nullptr); }
  void at(std::chrono::seconds s) { clock_->set(platform::WallTime(1'700'000'000s + s)); }
  static int64_t ns(std::chrono::seconds s) { return std::chrono::nanoseconds(1'700'000'000s + s).count(); }

  testing::TempDir dir_;
  std::shared_ptr<testing::TestClock> clock_ = std::make_shared<testing::TestClock>();
};

TEST_F(StoreGateTest, TheRecordCountsRefusalsUntilABatchIsStored) {
  const auto folder = dir_ / "doc" / "request";
  EXPECT_FALSE(StoreGate::read(folder).active());

  at(0s);
  ASSERT_FALSE(StoreGate(folder).refused(Error::permanent("Cannot insert the value NULL into column 'lineId'")));
  at(90s);
  StoreGate gate(folder);  // a later run, or another process
  ASSERT_FALSE(gate.refused(Error::permanent("the second refusal")));
  const StoreRefusal r = StoreGate::read(folder);
  EXPECT_EQ(r.refusals, 2);
  EXPECT_EQ(r.sinceNs, ns(0s));
  EXPECT_EQ(r.lastNs, ns(90s));
  EXPECT_EQ(r.reason, "the second refusal");

  gate.stored();
  EXPECT_FALSE(StoreGate::read(folder).active());
  EXPECT_FALSE(std::filesystem::exists(StoreGate::file(folder)));
}

// A first refusal is tested at once; a refusal after a passed test waits
// 1, 2, 4 ... minutes after the latest, at most an hour.
TEST_F(StoreGateTest, TestWritesAreSpacedOutOnlyAfterOneWasWrong) {
  const struct {
    int32_t refusals;
    int64_t waitMinutes;
  } cases[] = {{1, 0}, {2, 1}, {3, 2}, {4, 4}, {7, 32}, {8, 60}, {40, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusals);
    StoreRefusal r;
    r.refusals = c.refusals;
    r.lastNs = ns(0s);
    EXPECT_EQ(r.probeNotBeforeNs(), c.waitMinutes == 0 ? 0 : ns(std::chrono::minutes(c.waitMinutes)));
  }
}

TEST_F(StoreGateTest, ARecordThatCannotBeReadStillHoldsRunsBack) {
  const auto folder = dir_ / "doc" / "request";
  testing::writeFile(StoreGate::file(folder), "{ not json");
  const StoreRefusal r = StoreGate::read(folder);
  EXPECT_TRUE(r.active());
  EXPECT_TRUE(r.error);
  // The next refusal writes a sound record, counted afresh.
  ASSERT_FALSE(StoreGate(folder).refused(Error::permanent("refused")));
  EXPECT_EQ(StoreGate::read(folder).refusals, 1);
  EXPECT_FALSE(StoreGate::read(folder).error);
}

}  // namespace
}  // namespace snstock
