// Rescode: one packaging rule of a product, decoded from the JSON text of
// the product's packageRules column.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace snstock {

struct Rescode {
  std::string GTIN;
  int32_t Level = 0;
  int32_t Type = 0;
  int32_t Threshold = 0;
  std::string Prefix;

  friend bool operator==(const Rescode&, const Rescode&) = default;
};

struct RescodeList {
  std::vector<Rescode> rules;  // empty on failure
  Error error;
};

// A JSON array of rule objects (or nulls); the literal null gives no rules.
// Keys match the field names without regard to ASCII letter case; unknown
// keys are ignored; GTIN/Prefix take strings, Level/Type/Threshold integers
// within 32 bits. Anything else fails the whole value.
RescodeList decodeRescodes(std::string_view json);

}  // namespace snstock
