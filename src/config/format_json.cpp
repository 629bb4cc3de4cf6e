// The JSON reader behind config::parse (config/formats.h).
#include "config/format_parsers.h"

#include <nlohmann/json.hpp>

#include <string>

#include <fmt/format.h>

namespace snstock::config::formats {

namespace {

Value fromJson(const nlohmann::json& j) {
  if (j.is_object()) {
    Table out;
    for (const auto& [k, v] : j.items())
      if (!v.is_null()) out.insert_or_assign(k, fromJson(v));
    return Value(std::move(out));
  }
  if (j.is_array()) {
    List out;
    for (const auto& e : j) out.push_back(e.is_null() ? Value(std::string()) : fromJson(e));
    return Value(std::move(out));
  }
  if (j.is_string()) return Value(j.get<std::string>());
  if (j.is_boolean()) return Value(j.get<bool>());
  if (j.is_number()) return Value(j.get<double>());
  return Value(std::string());
}

// The offset of the first bracket that opens a container beyond kMaxNesting,
// or npos. The library parses without recursion, but the conversion into the
// tree recurses once per level.
size_t jsonTooDeep(std::string_view s) {
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i)
        if (s[i] == '\\') ++i;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::string_view::npos;
}

}  // namespace

Error parseJson(std::string_view content, Value& out) {
  if (size_t at = jsonTooDeep(content); at != std::string_view::npos)
    return Error::of(fmt::format("{} ({})", tooDeep(), positionOf(content, at)));
  try {
    nlohmann::json j = nlohmann::json::parse(content);
    if (!j.is_object()) return Error::of(kTopLevelNotTable);
    out = fromJson(j);
    return Error();
  } catch (const nlohmann::json::exception& e) {
    // The parser quotes the text it last read, which may be a password: keep
    // only where and why it stopped.
    std::string text = e.what();
    if (auto at = text.find("; last read: "); at != std::string::npos) {
      auto end = text.find("; ", at + 2);
      text.erase(at, end == std::string::npos ? std::string::npos : end - at);
    }
    return Error::of(text);
  }
}

}  // namespace snstock::config::formats
