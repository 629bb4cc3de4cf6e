// storeBatch: records one received batch in the database, as the body of a
// transaction: one sn_record row for the batch and one sn_code row per serial
// number, the sn_code rows sent in multi-row statements (Tx::insertRows), not
// one round trip per number. Returns an error (and the transaction operation rolls back) on any
// failure, so a batch is stored whole or not at all; an answer that holds a
// serial number twice is not stored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "db/database.h"
#include "replenish/rescode.h"

namespace snstock {

Error storeBatch(db::Tx& tx, const db::Record& product, std::string_view resCode,
                 const Rescode& rule, const std::vector<std::string>& serials,
                 std::string_view archivePath, int32_t batchSize);

}  // namespace snstock
