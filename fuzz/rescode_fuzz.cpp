// Fuzzes the packageRules decoder. Besides crashes, leaks and undefined
// behaviour it checks what the run relies on: a failure has a short text and
// no rules, a success comes only from well-formed JSON, and the same text
// decodes the same way twice.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "replenish/rescode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const snstock::RescodeList first = snstock::decodeRescodes(text);
  const snstock::RescodeList second = snstock::decodeRescodes(text);
  if (first.error != second.error || first.rules != second.rules) std::abort();
  if (first.error) {
    // Logged at every run: it quotes at most the start of a token.
    if (first.error.text().empty() || first.error.text().size() > 400 || !first.rules.empty()) std::abort();
  } else if (!nlohmann::json::accept(text)) {
    std::abort();
  }
  return 0;
}
