#include "replenish/apply.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "config/reader.h"
#include "db/database.h"
#include "soap/soap.h"
#include "replenish/config_step.h"
#include "replenish/consumption_step.h"
#include "replenish/plan.h"
#include "replenish/recovery.h"
#include "replenish/request_guard.h"
#include "replenish/rescode.h"
#include "replenish/run_summary.h"
#include "replenish/run_lock.h"
#include "replenish/run_steps.h"
#include "replenish/stop.h"
#include "replenish/store_batch.h"
#include "replenish/store_gate.h"
#include "replenish/walk.h"
#include "messages/message.h"
#include "platform/clock.h"
#include "common/path.h"
#include "journal/journal.h"

#include <fmt/format.h>

namespace snstock {

namespace {

constexpr int32_t kDefaultPauseSeconds = 15;

// The pause after every stored batch keeps the load on the serial-number
// service at one request per pause. apply.pauseSeconds may shorten it for
// demos and tests; absent, it is 15 seconds.
std::chrono::seconds pauseAfterBatch() {
  if (config::readText("apply.pauseSeconds").empty())
    return std::chrono::seconds(kDefaultPauseSeconds);
  const int32_t secs = config::readInt("apply.pauseSeconds");
  return std::chrono::seconds(secs < 0 ? 0 : secs);
}

// What a run asks with: the database, its figures, and whether it may ask.
struct Asking {
  db::Database& database;
  RunTally& tally;
  RequestGuard& guard;
  StoreGate& gate;
};

// Requests and stores the batches of one rule whose stock is short.
void replenish(Asking& run, const db::Record& product, const Rescode& rule, const std::string& resCode,
               int32_t count, int32_t batchSize) {
  db::Database& database = run.database;
  RunTally& tally = run.tally;
  RequestGuard& guard = run.guard;
  for (int32_t batch = 0; batch < count; ++batch) {
    if (!guard.mayRequest(batchSize)) return;  // logged why
    if (const auto hold = run.gate.check(database, product, rule, resCode)) {
      guard.holdBack(hold->key, hold->why);
      return;
    }
    // From before the request to the commit, the batch is journaled.
    JournaledAnswer journaled(product, rule, resCode, batchSize);
    if (Error e = journaled.requested()) {
      guard.cannotKeep(e);
      return;
    }
    steps::enter(steps::request());
    const auto asked = platform::clock().monotonic();
    SoapResult answer = Soapreq(rule.Type, batchSize, resCode, journaled.onArchived());
    tally.requested(!answer.error, static_cast<int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           platform::clock().monotonic() - asked)
                                                           .count()));
    if (!answer.error) tally.answered(batchSize, answer.serials.size());
    if (answer.error) {
      tally.requestError(answer.error.text());
      journaled.refused(answer);
      guard.requestFailed(answer.error);
      guard.localWriteFailed(journaled.writeError());
      return;  // Soapreq has logged why
    }

    logMsg("APLY_INSERT_START", "noti", resCode, batchSize);
    steps::enter(steps::store(database, static_cast<int64_t>(answer.serials.size())));
    const Error stored = database.transaction([&](db::Tx& tx) {
      return journaled.storeOnce(tx, answer.serials, [&](const std::vector<std::string>& fresh) {
        return storeBatch(tx, product, resCode, rule, fresh, answer.archivePath, batchSize);
      });
    });
    if (stored) {
      logMsg("APLY_INSERT_ERROR", "err", resCode, stored.text());
      journaled.notStored(stored);
      if (stored.isPermanent())
        if (Error e = run.gate.refused(stored)) logMsg("APLY_SOAP_REQWRTERR", "err", e.text());
      guard.storeFailed(stored);
      guard.localWriteFailed(journaled.writeError());
      return;
    }
    journaled.committed();
    // Only a committed batch is a stored one.
    logMsg("APLY_INSERT_SUCCESS", "noti", resCode, batchSize);
    tally.stored(resCode, static_cast<size_t>(journaled.outcome().stored));
    run.gate.stored();
    guard.localWriteFailed(journaled.writeError());
    // The service had fewer numbers to give: asking again now would not
    // fill the gap, and the operator should know. More than asked for are
    // issued to us all the same: stored, and said.
    const int64_t received = static_cast<int64_t>(answer.serials.size());
    const bool shortAnswer = received < batchSize;
    if (shortAnswer) logMsg("APLY_SOAP_SHORT", "warn", resCode, batchSize, received);
    if (received > batchSize) logMsg("APLY_SOAP_EXCESS", "warn", resCode, batchSize, received);
    if (guard.stopped()) return;
    const std::chrono::seconds pause = pauseAfterBatch();
    steps::enter(pause);
    (void)stop::pause(pause);  // a stop ends it; the guard then says so
    if (shortAnswer) return;
  }
}

// The reason a refused login or a server out of reach gives the operator
// outside the log (the service's status): the driver's words and the fix,
// without the statement the log line goes on with; empty for any other
// failure, which the next run may not meet.
std::string blockedReason(const Error& error) {
  if (error.kind() != ErrorKind::LoginRefused && error.kind() != ErrorKind::Unreachable) return {};
  return db::withoutStatement(error.text());
}

// What the run does at each step of the walk: it logs each step, feeds the
// run's figures and the watchdog, and replenishes each rule whose stock is
// short; it stops when the guard stops asking.
class RunWalk final : public WalkVisitor {
 public:
  RunWalk(Asking& run, ConsumptionStep& consumption)
      : run_(run), consumption_(consumption) {}

  void beforeStatement() override { steps::enter(steps::statements(run_.database, 1)); }
  bool goOn() override { return !run_.guard.stopped(); }

  bool products(const db::Rows& products) override {
    if (products.error) {
      logMsg("APLY_GPROD_ERR", "err", products.error.text());
      run_.tally.blockedBy(blockedReason(products.error));
      return false;
    }
    if (products.rows.empty()) {
      logMsg("APLY_GPROD_EMPTY", "info");
      return false;
    }
    return true;
  }

  int32_t threshold() override {
    thresholdAbsent_ = config::readText("apply.threshold").empty();
    return config::readInt("apply.threshold");
  }

  void product(const std::string& productCode) override {
    logMsg("APLY_GPROD_INFO", "noti", productCode);
    run_.tally.product();
  }

  bool productRead(const WalkProduct& p) override {
    if (p.rules.error) logMsg("APLY_PRODPARSE_ERR", "err", p.productCode, p.rules.error.text());
    else if (p.company.error) logMsg("APLY_GPROD_CUS", "err", p.companyId, p.company.error.text());
    else if (!p.company.row) logMsg("APLY_GPROD_CUSEMP", "warn", p.companyId);
    return true;
  }

  void rule(const WalkRule& r) override {
    logMsg("APLY_RESCODE_START", "noti", r.resCode);
    run_.tally.rule();
    // Without apply.threshold, only a rule's own Threshold (kept for the
    // rest of the run) makes a code worth replenishing; said once a run.
    if (r.setsThreshold) {
      thresholdAbsent_ = false;
    } else if (thresholdAbsent_) {
      thresholdAbsent_ = false;
      thresholdMissing(run_.tally);
    }
  }

  void stock(const WalkRule& r, const db::Row& stock) override {
    if (stock.error) {
      logMsg("APLY_FREE_ERR", "warn", r.resCode, stock.error.text());
      return;
    }
    const int32_t freeAmount = stock["freeAmount"].readInt();
    const int32_t threshold =
        consumption_.forecasting()
            ? consumption_.threshold(r.resCode, r.rule.Type, r.threshold, freeAmount,
                                     config::readInt(levelKey(r.rule.Level)), pauseAfterBatch().count())
            : r.threshold;
    run_.tally.stock(r.resCode, r.rule.Type, freeAmount, threshold);
    if (freeAmount >= threshold) {
      logMsg("APLY_CHECK_FREEMORE", "info", r.resCode, freeAmount, threshold);
      return;
    }
    const int32_t batchSize = config::readInt(levelKey(r.rule.Level));
    if (batchSize <= 0) {
      batchSizeUnusable(run_.tally, r.resCode, r.rule.Level);
      return;
    }
    replenish(run_, r.product.row, r.rule, r.resCode, batchCount(threshold, freeAmount, batchSize), batchSize);
  }

 private:
  Asking& run_;
  ConsumptionStep& consumption_;
  bool thresholdAbsent_ = false;  // and no rule has brought one yet
};

}  // namespace

void Apply() {
  RunTally tally;
  lookAtConfiguration(tally);
  db::Database& database = db::database();  // set-up failures end the run here
  steps::enter(steps::statements(database, 1) + kRunLockWait);
  RunLock lock = RunLock::take(database);  // one replenisher per database
  if (lock.state() == RunLock::State::Unreachable) {
    // No connection at all: the product query reports the outage, as it
    // did before there was a lock; should the server be back by now, the
    // lock's failure is reported instead.
    db::Rows products = database.getAll(kProductsQuery);
    if (products.error) {
      logMsg("APLY_GPROD_ERR", "err", products.error.text());
      tally.blockedBy(blockedReason(products.error));
    } else {
      logMsg("APLY_LOCK_ERR", "err", lock.error().text());
    }
    return;
  }
  if (lock.state() == RunLock::State::Busy) tally.lockBusy();
  if (!lock.held()) return;  // take() has said why
  // Answers that an earlier run received but did not store come first, and
  // while any of them cannot be stored the run asks for no more.
  const RecoveryResult recovered = recoverPending(database);
  RequestGuard guard(lock);
  if (recovered.leftPending > 0)
    guard.holdBack("APLY_PENDING_HOLD",
                   Error::of(fmt::format("{} answer(s) in {} could not be stored by this run's recovery",
                                         recovered.leftPending, pathText(journal::Journal().pendingDir()))));

  StoreGate gate;
  Asking asking{database, tally, guard, gate};
  ConsumptionStep consumption;
  RunWalk walk(asking, consumption);
  walkProducts(database, walk);
  if (guard.stopped()) tally.stopped();
  if (guard.heldBack()) tally.blockedBy("no serial numbers are requested: " + guard.heldReason());
  consumption.record(tally.figures());
}

}  // namespace snstock
