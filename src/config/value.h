// The configuration tree: every file format becomes one tree of Values.
// A tree is immutable once loaded and shared through shared_ptr<const Value>,
// so a reader that obtained it before a reload finishes on the old contents.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace snstock::config {

class Value;
using Table = std::map<std::string, Value, std::less<>>;  // keys compared exactly
using List = std::vector<Value>;

class Value {
 public:
  using Storage = std::variant<Table, List, std::string, double, bool>;

  Value() : v_(Table{}) {}
  Value(Table t) : v_(std::move(t)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(double d) : v_(d) {}
  Value(int i) : v_(static_cast<double>(i)) {}
  Value(int64_t i) : v_(static_cast<double>(i)) {}
  Value(bool b) : v_(b) {}

  bool isTable() const { return std::holds_alternative<Table>(v_); }
  bool isList() const { return std::holds_alternative<List>(v_); }
  bool isText() const { return std::holds_alternative<std::string>(v_); }
  bool isNumber() const { return std::holds_alternative<double>(v_); }
  bool isBool() const { return std::holds_alternative<bool>(v_); }

  const Table& table() const { return std::get<Table>(v_); }
  const List& list() const { return std::get<List>(v_); }
  const std::string& text() const { return std::get<std::string>(v_); }
  double number() const { return std::get<double>(v_); }
  bool boolean() const { return std::get<bool>(v_); }
  Table& table() { return std::get<Table>(v_); }
  List& list() { return std::get<List>(v_); }
  std::string& text() { return std::get<std::string>(v_); }

  // Resolves a dotted key path: a table takes a name as an exact key, a list a
  // name of decimal digits as an index. "." is the value itself; "" and any
  // miss give nullptr.
  const Value* find(std::string_view path) const;

  // The read conversions of the configuration (see config/reader.h).
  int32_t asInt() const;         // number truncated, bool 1/0, text loose, else 0
  std::string asText() const;    // text unchanged, number shortest, bool, else JSON
  std::string toJson() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Storage v_;
};

using Tree = std::shared_ptr<const Value>;

// Looks up `name` among the keys of `table`: the exact key first, otherwise a
// key equal to it when letter case and every character other than an ASCII
// letter or digit are ignored on both sides. nullptr when none qualifies.
const Value* findLoose(const Table& table, std::string_view name);

}  // namespace snstock::config
