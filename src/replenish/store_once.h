// The body of a batch's transaction, the same for a run and for recovery:
// an answer is stored exactly once, and only what it holds for the code it
// was asked for.
//
// storeOnce() first takes the service's store lock (sp_getapplock, owned by
// the transaction, so the server releases it at commit, rollback or a lost
// session), then looks up every serial number of the answer in sn_code. Two
// processes that hold the same answer (a run and `snstock --recover`, or two
// recoveries) therefore store it once: the second finds the first one's
// committed rows; the lock makes the look-and-store one step.
//
// The answer is checked against its request on the way:
//   - numbers of another GTIN or company prefix than the code asked for (in
//     the forms whose short number the service cuts: SGTIN "01" + GTIN + "21"
//     + serial, SSCC "00" + extension + company prefix + ...) are not stored
//     under that code: the caller records them in failed/;
//   - numbers already stored with other batches are skipped, and the rest
//     stored (the service issued them twice; the caller reports it);
//   - every number found stored in one batch: the answer was stored before,
//     nothing is stored again.
//
// Thread-safety: one flow of control per transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "db/database.h"

namespace snstock {

struct StoreOutcome {
  bool earlier = false;            // stored before, whole: nothing stored now
  int64_t stored = 0;              // numbers handed to `store`
  int64_t alreadyStored = 0;       // numbers found with other batches, skipped
  int32_t otherFile = 0;           // an sn_record holding one of those
  std::vector<std::string> foreign;  // numbers of another code, not stored
};

// Whether `serial`, in a form the service's numbers take, names another
// GTIN (rules of any Type but 1) or company prefix (Type 1) than `resCode`.
// Numbers in other forms are not judged.
bool ofAnotherCode(std::string_view serial, std::string_view resCode, int32_t type);

// Takes the store lock, checks `serials` as above, and runs `store` with the
// numbers to store now (in answer order) unless there are none. An answer
// without numbers is looked for by its archive path.
Error storeOnce(db::Tx& tx, std::string_view resCode, int32_t type, const std::vector<std::string>& serials,
                std::string_view archivePath, const std::function<Error(const std::vector<std::string>&)>& store,
                StoreOutcome& outcome);

// "2 serial numbers of this answer belong to another code than 0690…
// (first …, last …)", for the record in failed/.
std::string foreignText(const StoreOutcome& outcome, std::string_view resCode, std::string_view archivePath);

}  // namespace snstock
