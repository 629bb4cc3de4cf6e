#include "lib/apply/apply.h"

#include <chrono>
#include <string>
#include <vector>

#include "config/reader.h"
#include "db/database.h"
#include "lib/applySoap/soap.h"
#include "lib/apply/plan.h"
#include "lib/apply/recovery.h"
#include "lib/apply/rescode.h"
#include "lib/apply/run_summary.h"
#include "lib/apply/run_lock.h"
#include "lib/apply/store_batch.h"
#include "lib/message/message.h"
#include "platform/clock.h"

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

// Requests and stores the batches of one rule whose stock is short.
void replenish(db::Database& database, RunTally& tally, const db::Record& product,
               const Rescode& rule, const std::string& resCode, int32_t count, int32_t batchSize) {
  for (int32_t batch = 0; batch < count; ++batch) {
    // From the archived answer to the commit, the batch is journaled.
    JournaledAnswer journaled(product, rule, resCode, batchSize);
    SoapResult answer = Soapreq(rule.Type, batchSize, resCode, journaled.onArchived());
    tally.requested(!answer.error);
    if (answer.error) {
      journaled.refused(answer.error);
      return;  // Soapreq has logged why
    }

    logMsg("APLY_INSERT_START", "noti", resCode, batchSize);
    const Error stored = database.transaction([&](db::Tx& tx) {
      return journaled.storeOnce(tx, [&] {
        return storeBatch(tx, product, resCode, rule, answer.serials, answer.archivePath, batchSize);
      });
    });
    if (stored) {
      logMsg("APLY_INSERT_ERROR", "err", resCode, stored.text());
      journaled.notStored(stored);
      return;
    }
    journaled.committed();
    // Only a committed batch is a stored one.
    logMsg("APLY_INSERT_SUCCESS", "noti", resCode, batchSize);
    tally.stored(resCode, answer.serials.size());
    platform::clock().sleepFor(pauseAfterBatch());
  }
}

}  // namespace

void Apply() {
  RunTally tally;
  db::Database& database = db::database();  // set-up failures end the run here
  const RunLock lock = RunLock::take(database);  // one replenisher per database
  if (lock.state() == RunLock::State::Busy) tally.lockBusy();
  if (!lock.held()) return;                       // take() has said why
  // Answers that an earlier run received but did not store come first.
  recoverPending(database);

  db::Rows products = database.getAll(kProductsQuery);
  if (products.error) {
    logMsg("APLY_GPROD_ERR", "err", products.error.text());
    return;
  }
  if (products.rows.empty()) {
    logMsg("APLY_GPROD_EMPTY", "info");
    return;
  }

  // A rule's own threshold replaces the working threshold for the rest of
  // the run, later products included.
  int32_t threshold = config::readInt("apply.threshold");

  for (const db::Record& product : products.rows) {
    const std::string productCode = product["productCode"].readText();
    logMsg("APLY_GPROD_INFO", "noti", productCode);
    tally.product();

    const std::string packageRules = product["packageRules"].readText();
    RescodeList decoded = decodeRescodes(packageRules);
    if (decoded.error) {
      logMsg("APLY_PRODPARSE_ERR", "err", productCode, decoded.error.text());
      continue;
    }

    const int32_t companyId = product["companyId"].readInt();
    db::Row company = database.getOne(kCompanyQuery, {companyId});
    if (company.error) {
      logMsg("APLY_GPROD_CUS", "err", companyId, company.error.text());
      continue;
    }
    if (!company.row) {
      logMsg("APLY_GPROD_CUSEMP", "warn", companyId);
      continue;
    }

    for (const Rescode& rule : decoded.rules) {
      if (ruleSetsThreshold(rule.Threshold)) threshold = rule.Threshold;

      const std::string resCode = resCodeOf(rule, company);
      logMsg("APLY_RESCODE_START", "noti", resCode);
      tally.rule();

      db::Row stock = database.getOne(kFreeAmountQuery, {resCode});
      if (stock.error) {
        logMsg("APLY_FREE_ERR", "warn", resCode, stock.error.text());
        continue;
      }
      const int32_t freeAmount = stock["freeAmount"].readInt();
      tally.stock(resCode, rule.Type, freeAmount, threshold);
      if (freeAmount >= threshold) {
        logMsg("APLY_CHECK_FREEMORE", "info", resCode, freeAmount, threshold);
        continue;
      }

      const int32_t batchSize = config::readInt(levelKey(rule.Level));
      replenish(database, tally, product, rule, resCode,
                batchCount(threshold, freeAmount, batchSize), batchSize);
    }
  }
}

}  // namespace snstock
