// The arithmetic of a replenishment run, shared by Apply and --report so
// that a preview can never disagree with the run it previews.
//
// Plain functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db/database.h"
#include "replenish/rescode.h"

namespace snstock {

// A rule's own Threshold replaces the working threshold (for the rest of
// the run) only when it lies in this range, both ends included.
inline constexpr int32_t kMinRuleThreshold = 1;
inline constexpr int32_t kMaxRuleThreshold = 300000;

inline bool ruleSetsThreshold(int32_t ruleThreshold) {
  return ruleThreshold >= kMinRuleThreshold && ruleThreshold <= kMaxRuleThreshold;
}

// The run's statements, sent as they stand here (the statement trace and
// --report show the same texts). The free amount is added up as bigint, so
// that a code with more than 2^31 free numbers does not fail on the server
// (error 8115); it is read as the run's 32-bit integer, which saturates, so
// such a stock reads as 2147483647, above any threshold.
inline constexpr std::string_view kProductsQuery = "select * from basic_product where estate = 3";
inline constexpr std::string_view kCompanyQuery = "select * from basic_company where id = ? ";
inline constexpr std::string_view kFreeAmountQuery =
    "select sum(cast(freeAmount as bigint)) AS freeAmount from sn_record where resCode = ?";

// The resCode of a rule: the company's prefix for an SSCC rule (Type 1),
// the rule's GTIN otherwise.
inline std::string resCodeOf(const Rescode& rule, const db::Row& company) {
  return rule.Type == 1 ? company["companyPrefix"].readText() : rule.GTIN;
}

// Batches needed to fill the gap: the ceiling of (threshold - free amount) /
// batch size, computed in double precision; none when the batch size is not
// positive.
int32_t batchCount(int32_t threshold, int32_t freeAmount, int32_t batchSize);

// The configuration key of a Level's batch size: "apply.level." and the
// Level in decimal.
std::string levelKey(int32_t level);

}  // namespace snstock
