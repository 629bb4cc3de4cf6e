// The unknown-key findings of --check (config/known_keys.h knows the keys).
#include "config/known_keys.h"
#include "operator/check.h"

namespace snstock {

std::vector<Finding> unknownKeyFindings(const config::Value& tree) {
  std::vector<Finding> out;
  for (const config::UnknownKey& u : config::unknownKeys(tree))
    out.push_back({Finding::Mark::Warn, "keys", u.text + ": it is ignored"});
  return out;
}

}  // namespace snstock
