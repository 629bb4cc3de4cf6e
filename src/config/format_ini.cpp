// The INI reader behind config::parse (config/formats.h).
#include "config/format_parsers.h"

#include <string>

#include <fmt/format.h>

#include "config/ini.h"

namespace snstock::config::formats {

namespace {

struct IniState {
  Table root;
  std::string lastSection;
  Table* section = &root;
  std::string error;
};

// The table for a dotted section name, created as needed; nullptr when a
// part of the path is already a plain value.
Table* iniSection(Table& root, std::string_view name) {
  Table* cur = &root;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string part(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    auto it = cur->find(part);
    if (it == cur->end()) it = cur->emplace(part, Value(Table{})).first;
    if (!it->second.isTable()) return nullptr;
    cur = &it->second.table();
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

bool iniPair(IniState& st, std::string_view section, std::string_view name, std::string_view value) {
  if (section != st.lastSection || st.section == nullptr) {
    st.lastSection = section;
    st.section = st.lastSection.empty() ? &st.root : iniSection(st.root, st.lastSection);
    if (!st.section) {
      if (st.error.empty())
        st.error = fmt::format("section [{}] clashes with a key of the same name", st.lastSection);
      return false;
    }
  }
  auto it = st.section->find(name);
  if (it != st.section->end() && it->second.isTable()) {
    if (st.error.empty())
      st.error = fmt::format("key {} in [{}] clashes with a section of the same name", name, st.lastSection);
    return false;
  }
  // A repeated key, and each continuation line of a value, come as another
  // value of the same key: join them line by line, in place, so a key
  // repeated many times costs no more than its text.
  if (it != st.section->end()) {
    std::string& joined = it->second.text();
    joined += '\n';
    joined += value;
  } else {
    st.section->emplace(std::string(name), Value(std::string(value)));
  }
  return true;
}

}  // namespace

Error parseIni(std::string_view content, Value& out) {
  // A longer line would be read in pieces (config/ini.h): refuse it instead.
  size_t lineNo = 1, start = 0;
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    size_t len = (end == std::string_view::npos ? content.size() : end) - start;
    if (len > ini::kMaxLine)
      return Error::of(fmt::format("line {} is longer than {} characters", lineNo, ini::kMaxLine));
    if (end == std::string_view::npos) break;
    start = end + 1;
    ++lineNo;
  }
  IniState st;
  int rc = ini::parse(content, [&st](std::string_view section, std::string_view name,
                                     std::string_view value) {
    return iniPair(st, section, name, value);
  });
  if (rc != 0) {
    if (st.error.empty()) st.error = "not a [section] header, a key = value pair or a comment";
    return Error::of(fmt::format("line {}: {}", rc, st.error));
  }
  out = Value(std::move(st.root));
  return Error();
}

}  // namespace snstock::config::formats
