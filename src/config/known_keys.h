// The keys the service knows, for telling the ones it does not: --check
// lists them, and the running service warns of those under [apply] and
// names the likely misspelling of a key a run needs and does not find.
//
// Plain functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/value.h"

namespace snstock::config {

// A key the service does not know, with the known key nearest to it when it
// looks like a misspelling of one.
struct UnknownKey {
  std::string path;  // dotted, as written in the file: apply.threshhold
  std::string near;  // apply.threshold; empty when nothing known is close
  // "unknown key apply.threshhold (did you mean apply.threshold?)"
  std::string text;
};

// Keys under apply, database, logger and metrics (and at the top of the
// file) that the service does not know, in the order of the file's tables.
std::vector<UnknownKey> unknownKeys(const Value& tree);
// Those under apply only.
std::vector<UnknownKey> unknownApplyKeys(const Value& tree);

// The unknown key of `tree` that looks like a misspelling of `path` or of a
// table on its way (apply.threshhold for apply.threshold, apply.levels for
// apply.level.1); empty when there is none.
std::string likelyMisspelling(const Value& tree, std::string_view path);

}  // namespace snstock::config
