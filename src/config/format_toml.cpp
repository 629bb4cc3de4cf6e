// The TOML reader behind config::parse (config/formats.h).
#include "config/format_parsers.h"

#include <algorithm>
#include <toml++/toml.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace snstock::config::formats {

namespace {

Value fromToml(const toml::node& n) {
  if (const auto* t = n.as_table()) {
    Table out;
    for (auto&& [k, v] : *t) out.insert_or_assign(std::string(k.str()), fromToml(v));
    return Value(std::move(out));
  }
  if (const auto* a = n.as_array()) {
    List out;
    for (const auto& v : *a) out.push_back(fromToml(v));
    return Value(std::move(out));
  }
  if (const auto* s = n.as_string()) return Value(s->get());
  if (const auto* i = n.as_integer()) return Value(static_cast<double>(i->get()));
  if (const auto* f = n.as_floating_point()) return Value(f->get());
  if (const auto* b = n.as_boolean()) return Value(b->get());
  // Dates and times have no kind of their own in the tree: keep their notation.
  std::ostringstream os;
  if (const auto* d = n.as_date()) os << d->get();
  else if (const auto* t = n.as_time()) os << t->get();
  else if (const auto* dt = n.as_date_time()) os << dt->get();
  return Value(os.str());
}

// The offset just past a TOML string that opens at s[i] (basic, literal, or
// either multi-line form), as TOML reads it; an unterminated one-line string
// ends at the line break, a multi-line one at the end of the text.
size_t skipTomlString(std::string_view s, size_t i) {
  const char q = s[i];
  const bool escapes = q == '"';
  if (s.compare(i, 3, std::string(3, q)) == 0) {
    for (size_t j = i + 3; j < s.size(); ++j) {
      if (escapes && s[j] == '\\') {
        ++j;
      } else if (s.compare(j, 3, std::string(3, q)) == 0) {
        // Up to two more quotes belong to the text before the delimiter.
        j += 3;
        for (int extra = 0; extra < 2 && j < s.size() && s[j] == q; ++extra) ++j;
        return j;
      }
    }
    return s.size();
  }
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\n') return j;
    if (escapes && s[j] == '\\') ++j;
    else if (s[j] == q) return j + 1;
  }
  return s.size();
}

// The offset where a TOML text first nests tables and lists beyond
// kMaxNesting, or npos. It reads only keys, headers, brackets, strings and
// comments: every part of a dotted key or header is a table, an array of
// tables two levels, an inline table or array one level. The library builds
// (and later tears down) its tree recursively and has no bound of its own for
// dotted keys, so this runs before it.
size_t tomlTooDeep(std::string_view s) {
  struct Open {
    bool array;
    int nest;  // containers down to and including this one
  };
  std::vector<Open> open;
  int tableNest = 1;  // the table the last header opened; the root is 1
  bool inKey = true;  // at line start, after '{' or after ',' in an inline table
  int parts = 0;      // parts of the key read so far
  int valueNest = 0;  // the nesting a container opened here would have
  auto base = [&] { return open.empty() ? tableNest : open.back().nest; };
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\n') {
      if (open.empty()) inKey = true, parts = 0;
      continue;
    }
    if (c == '#') {
      i = s.find('\n', i);
      if (i == std::string_view::npos) break;
      --i;
      continue;
    }
    if (c == '"' || c == '\'') {
      if (inKey && parts == 0) parts = 1;
      i = skipTomlString(s, i) - 1;
      continue;
    }
    if (inKey) {
      if (c == '[' && open.empty() && parts == 0) {
        const bool arrayOfTables = i + 1 < s.size() && s[i + 1] == '[';
        int headerParts = 1;
        size_t j = i + (arrayOfTables ? 2 : 1);
        while (j < s.size() && s[j] != ']' && s[j] != '\n') {
          if (s[j] == '"' || s[j] == '\'') {
            j = skipTomlString(s, j);
            continue;
          }
          if (s[j] == '.' && ++headerParts + 1 > kMaxNesting) return j;
          ++j;
        }
        tableNest = 1 + headerParts + (arrayOfTables ? 1 : 0);
        if (tableNest > kMaxNesting) return i;
        i = j < s.size() && s[j] == '\n' ? j - 1 : j;
        parts = 1;  // the rest of the line is no key
      } else if (c == '.') {
        if (base() + ++parts - 1 > kMaxNesting) return i;
      } else if (c == '=') {
        valueNest = base() + parts;
        inKey = false;
      } else if (c == '}') {
        if (!open.empty()) open.pop_back();
        inKey = false;
        if (!open.empty() && open.back().array) valueNest = open.back().nest + 1;
      } else if (parts == 0 && !std::isspace(static_cast<unsigned char>(c))) {
        parts = 1;
      }
      continue;
    }
    if (c == '[' || c == '{') {
      if (valueNest > kMaxNesting) return i;
      open.push_back({c == '[', valueNest});
      if (c == '{') inKey = true, parts = 0;
      else ++valueNest;
    } else if (c == ']' || c == '}') {
      if (!open.empty()) open.pop_back();
      if (!open.empty() && open.back().array) valueNest = open.back().nest + 1;
    } else if (c == ',' && !open.empty()) {
      if (open.back().array) valueNest = open.back().nest + 1;
      else inKey = true, parts = 0;
    }
  }
  return std::string_view::npos;
}

// The parser quotes what it read where it stopped ("expected 'true', saw
// 'tru3'"), which may be a piece of a password: every quoted piece goes but
// a key's name ("redefinition of existing key 'x'") and what the parser
// expected ("expected 'true'").
std::string withoutReadText(std::string_view said) {
  std::string out;
  size_t at = 0;
  while (at < said.size()) {
    const size_t open = said.find('\'', at);
    if (open == std::string_view::npos) break;
    const size_t close = said.find('\'', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view before = said.substr(at, open - at);
    out.append(before);
    const std::string_view lead = said.substr(0, open);
    const bool keep = lead.ends_with("key ") || lead.ends_with("expected ");
    if (keep) {
      out.append(said.substr(open, close + 1 - open));
    } else {
      out.append("(not shown)");
    }
    at = close + 1;
  }
  out.append(said.substr(std::min(at, said.size())));
  return out;
}

}  // namespace

Error parseToml(std::string_view content, Value& out) {
  if (size_t at = tomlTooDeep(content); at != std::string_view::npos)
    return Error::of(fmt::format("{} ({})", tooDeep(), positionOf(content, at)));
  try {
    toml::table t = toml::parse(content);
    out = fromToml(t);
    return Error();
  } catch (const toml::parse_error& e) {
    return Error::of(fmt::format("{} (line {}, column {})", withoutReadText(e.description()), e.source().begin.line,
                                 e.source().begin.column));
  }
}

}  // namespace snstock::config::formats
