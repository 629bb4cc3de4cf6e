// Fuzzes the configuration parsers. The first byte chooses the format ('t'
// TOML, 'y' YAML, 'j' JSON, 'i' INI, 'x' XML; any other byte by its value),
// the rest is the file's text. Besides crashes, leaks, undefined behaviour,
// time-outs and memory limits it checks what the reader relies on: a failure
// has a text and leaves an empty tree, a success gives a table, the same text
// parses the same way twice, and the tree can be read and shown.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/formats.h"

namespace {

using snstock::config::Format;

Format formatOf(uint8_t byte) {
  switch (byte) {
    case 't': return Format::toml;
    case 'y': return Format::yaml;
    case 'j': return Format::json;
    case 'i': return Format::ini;
    case 'x': return Format::xml;
    default: return static_cast<Format>(byte % 5);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Format format = formatOf(data[0]);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  snstock::config::Value first, second;
  const snstock::Error err = snstock::config::parse(format, text, first);
  const snstock::Error again = snstock::config::parse(format, text, second);
  if (err != again || !(first == second)) std::abort();
  if (!first.isTable()) std::abort();
  if (err) {
    if (err.text().empty() || !first.table().empty()) std::abort();
    return 0;
  }
  // Reads the service makes, on whatever tree came out.
  for (const char* key : {".", "apply.threshold", "apply.level.1", "apply.info.ENVIRONMENT", "database"}) {
    if (const snstock::config::Value* v = first.find(key)) {
      (void)v->asInt();
      (void)v->asText();
    }
  }
  return 0;
}
