// What a catalogue entry looks like in the log, for suites that compare
// log lines: the catalogue's text with its one value filled in as the
// logger shows values from outside.
#pragma once

#include <fmt/format.h>

#include <string>

#include "messages/message.h"

namespace snstock::testing {

// A value as the log shows it: control characters escaped ("\\n"), but
// a line feed that ends the entry.
inline std::string shownValue(const std::string& value, bool last) {
  std::string out;
  const size_t n = last && !value.empty() && value.back() == '\n' ? value.size() - 1 : value.size();
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c != 0x7F) out.push_back(value[i]);
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += fmt::format("\\x{:02x}", c);
  }
  if (n < value.size()) out.push_back('\n');
  return out;
}

// The catalogue text of `key` with its value filled in; the request
// document (APLY_SOAP_START) is shown as it is.
inline std::string filled(const std::string& key, const std::string& value = "") {
  std::string text = catalogueText(key);
  const auto at = text.find("%s");
  if (at != std::string::npos)
    text.replace(at, 2, key == "APLY_SOAP_START" ? value : shownValue(value, at + 2 == text.size()));
  return text;
}

}  // namespace snstock::testing
