/*
 * Turns a stock gap into a number of batches and a level into its key.
 */
#include "replenish/plan.h"

#include <cmath>

#include "common/convert.h"

namespace snstock {

int32_t batchCount(int32_t threshold, int32_t freeAmount, int32_t batchSize) {
  if (batchSize <= 0) return 0;
  // Widened before subtracting, so extreme values cannot overflow; 1000 - 250 with batches of 200
  // gives 3.75, hence 4.
  const double gap = static_cast<double>(static_cast<int64_t>(threshold) - freeAmount);
  return saturate32(std::ceil(gap / static_cast<double>(batchSize)));
}

std::string levelKey(int32_t level) { return "apply.level." + std::to_string(level); }

}  // namespace snstock
