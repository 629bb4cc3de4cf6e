/*
 * Reads a stored cell as a number, text or bytes whatever type it holds, and finds cells by column
 * name. A lookup that finds nothing yields a reference to one shared default cell, so a read can
 * be chained onto it unchecked.
 */
#include <variant>

#include "common/convert.h"
#include "db/database.h"

namespace snstock::db {

namespace {
// Static because the lookups return references, which must outlive the call.
const ColumnValue& nullValue() {
  static const ColumnValue kNull;
  return kNull;
}
}  // namespace

int32_t ColumnValue::readInt() const {
  struct V {
    int32_t operator()(std::monostate) const { return 0; }
    int32_t operator()(int64_t i) const { return saturate32(i); }
    int32_t operator()(double d) const { return saturate32(d); }
    int32_t operator()(bool b) const { return b ? 1 : 0; }
    int32_t operator()(const std::string& s) const { return parseIntLoose(s); }
    // Bytes are parsed as characters, not as a binary integer: 0x34 0x32 reads as "42".
    int32_t operator()(const Bytes& b) const {
      return parseIntLoose(std::string(b.begin(), b.end()));
    }
  };
  return std::visit(V{}, v_);
}

std::string ColumnValue::readText() const {
  struct V {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return formatNumber(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Bytes& b) const { return std::string(b.begin(), b.end()); }
  };
  return std::visit(V{}, v_);
}

// Anything but stored bytes goes through its text form, so the integer 42 gives the two characters
// '4' and '2'.
Bytes ColumnValue::readBytes() const {
  if (isNull()) return {};
  if (const auto* b = std::get_if<Bytes>(&v_)) return *b;
  std::string s = readText();
  return Bytes(s.begin(), s.end());
}

const ColumnValue& Record::operator[](std::string_view column) const {
  auto it = cols_.find(column);
  return it == cols_.end() ? nullValue() : it->second;
}

// A column set twice keeps the later value.
void Record::set(std::string column, ColumnValue value) {
  cols_.insert_or_assign(std::move(column), std::move(value));
}

// Tells an absent column from one holding null, which operator[] alone does not.
bool Record::has(std::string_view column) const { return cols_.find(column) != cols_.end(); }

const ColumnValue& Row::operator[](std::string_view column) const {
  return row ? (*row)[column] : nullValue();
}

}  // namespace snstock::db
