/*
 * Walks the configuration tree by dotted path and turns the value found into a number, text or
 * JSON. The conversions branch on the stored kind, and asText hands tables and lists to toJson,
 * which builds a JSON tree recursively before printing it. findLoose is a separate lookup over the
 * keys of a single table.
 */
#include "config/value.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "common/convert.h"

namespace snstock::config {

const Value* Value::find(std::string_view path) const {
  if (path.empty()) return nullptr;
  if (path == ".") return this;
  const Value* cur = this;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string_view name = path.substr(start, dot == std::string_view::npos ? path.npos : dot - start);
    // Each segment descends one level, so "a.1.b" takes key a, list element 1, then key b. A table
    // key that itself contains a dot cannot be reached this way.
    if (cur->isTable()) {
      auto it = cur->table().find(name);
      if (it == cur->table().end()) return nullptr;
      cur = &it->second;
    } else if (cur->isList()) {
      // Eighteen digits stay below 10^18, so idx cannot overflow; leading zeros are accepted, so
      // "007" is index 7.
      if (name.empty() || name.size() > 18) return nullptr;
      uint64_t idx = 0;
      for (char c : name) {
        if (c < '0' || c > '9') return nullptr;
        idx = idx * 10 + static_cast<uint64_t>(c - '0');
      }
      if (idx >= cur->list().size()) return nullptr;
      cur = &cur->list()[idx];
    } else {
      return nullptr;
    }
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

int32_t Value::asInt() const {
  if (isNumber()) return saturate32(number());
  if (isBool()) return boolean() ? 1 : 0;
  if (isText()) return parseIntLoose(text());
  return 0;
}

std::string Value::asText() const {
  if (isText()) return text();
  if (isNumber()) return formatNumber(number());
  if (isBool()) return boolean() ? "true" : "false";
  return toJson();
}

namespace {
nlohmann::ordered_json toJsonValue(const Value& v) {
  if (v.isTable()) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& [k, e] : v.table()) j[k] = toJsonValue(e);
    return j;
  }
  if (v.isList()) {
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const auto& e : v.list()) j.push_back(toJsonValue(e));
    return j;
  }
  if (v.isText()) return v.text();
  if (v.isBool()) return v.boolean();
  double d = v.number();
  // Below 9e15 a double holds whole numbers exactly, so 3.0 prints as 3 and 2.5 stays a fraction.
  // The size test comes first to keep the cast in range.
  if (std::fabs(d) < 9e15 && d == std::trunc(d)) return static_cast<int64_t>(d);
  return d;
}
}  // namespace

// Texts from INI and XML files may hold bytes that are not UTF-8: replace
// them rather than fail a read.
std::string Value::toJson() const {
  return toJsonValue(*this).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

const Value* findLoose(const Table& table, std::string_view name) {
  if (auto it = table.find(name); it != table.end()) return &it->second;
  const std::string want = looseKey(name);
  // When several keys match loosely, the first in the map's key order wins.
  for (const auto& [k, v] : table)
    if (looseKey(k) == want) return &v;
  return nullptr;
}

}  // namespace snstock::config
