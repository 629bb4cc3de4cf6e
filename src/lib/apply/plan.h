// The arithmetic of a replenishment run, shared by Apply and --report so
// that a preview can never disagree with the run it previews.
//
// Plain functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace snstock {

// A rule's own Threshold replaces the working threshold (for the rest of
// the run) only when it lies in this range, both ends included.
inline constexpr int32_t kMinRuleThreshold = 1;
inline constexpr int32_t kMaxRuleThreshold = 300000;

inline bool ruleSetsThreshold(int32_t ruleThreshold) {
  return ruleThreshold >= kMinRuleThreshold && ruleThreshold <= kMaxRuleThreshold;
}

// Batches needed to fill the gap: the ceiling of (threshold - free amount) /
// batch size, computed in double precision; none when the batch size is not
// positive.
int32_t batchCount(int32_t threshold, int32_t freeAmount, int32_t batchSize);

// The configuration key of a Level's batch size: "apply.level." and the
// Level in decimal.
std::string levelKey(int32_t level);

}  // namespace snstock
