#include "config/formats.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "config/ini.h"
#include "common/path.h"

namespace snstock::config {

namespace {

const char* kTopLevelNotTable = "the top level of the file is not a table of keys";

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// ---- Limits ------------------------------------------------------------------
// The file is edited by hand while the service runs, and every read after an
// edit parses it again: a slip must come back as a parse failure, never as a
// crash, a hang or exhausted memory. Real files stay far below every limit.

// Tables and lists inside one another, the top-level table counted. Parsers
// and the tree recurse once per level, so this bounds the stack.
constexpr int kMaxNesting = 256;
// A YAML alias repeats the node it names; with every alias expanded, the tree
// may hold at most this many values and bytes of text.
constexpr uint64_t kMaxYamlValues = 100'000;
constexpr uint64_t kMaxYamlTextBytes = uint64_t{16} << 20;
// The XML library compares each attribute of an element, the defaults its DTD
// declares included, with every other one: keep both counts small.
constexpr int kMaxXmlAttributes = 256;
constexpr int kMaxXmlAttributeDefaults = 32;

std::string tooDeep() { return fmt::format("tables and lists nested more than {} deep", kMaxNesting); }

// Line and column (from 1) of a byte offset, for the reports of the limits.
std::string positionOf(std::string_view s, size_t offset) {
  offset = std::min(offset, s.size());
  const size_t line = 1 + static_cast<size_t>(std::count(s.begin(), s.begin() + static_cast<ptrdiff_t>(offset), '\n'));
  const size_t lineStart = s.rfind('\n', offset == 0 ? 0 : offset - 1);
  const size_t column = offset == 0 || lineStart == std::string_view::npos ? offset + 1 : offset - lineStart;
  return fmt::format("line {}, column {}", line, column);
}

// ---- TOML ------------------------------------------------------------------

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

Error parseToml(std::string_view content, Value& out) {
  if (size_t at = tomlTooDeep(content); at != std::string_view::npos)
    return Error::of(fmt::format("{} ({})", tooDeep(), positionOf(content, at)));
  try {
    toml::table t = toml::parse(content);
    out = fromToml(t);
    return Error();
  } catch (const toml::parse_error& e) {
    return Error::of(fmt::format("{} (line {}, column {})", e.description(), e.source().begin.line,
                                 e.source().begin.column));
  }
}

// ---- YAML ------------------------------------------------------------------

bool isDigits(std::string_view s, int base) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [base](unsigned char c) {
    if (base == 8) return c >= '0' && c <= '7';
    if (base == 16) return std::isxdigit(c) != 0;
    return std::isdigit(c) != 0;
  });
}

// [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool isYamlDecimal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  size_t exp = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, exp);
  if (exp != std::string_view::npos) {
    std::string_view e = s.substr(exp + 1);
    if (!e.empty() && (e[0] == '+' || e[0] == '-')) e.remove_prefix(1);
    if (!isDigits(e, 10)) return false;
  }
  size_t dot = mantissa.find('.');
  if (dot == std::string_view::npos) return isDigits(mantissa, 10);
  std::string_view whole = mantissa.substr(0, dot), part = mantissa.substr(dot + 1);
  if (whole.empty()) return isDigits(part, 10);
  return isDigits(whole, 10) && (part.empty() || isDigits(part, 10));
}

// A plain scalar as a number, in the YAML 1.2 core schema. Checked by hand:
// scalars can be long, and a regular expression would recurse through them.
std::optional<double> yamlNumber(const std::string& s) {
  if (isYamlDecimal(s)) return std::strtod(s.c_str(), nullptr);
  const bool octal = s.rfind("0o", 0) == 0 && isDigits(std::string_view(s).substr(2), 8);
  const bool hex = s.rfind("0x", 0) == 0 && isDigits(std::string_view(s).substr(2), 16);
  if (octal || hex) {
    double v = 0;
    for (char c : s.substr(2))
      v = v * (octal ? 8 : 16) +
          (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    return v;
  }
  std::string_view unsignedPart(s);
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) unsignedPart.remove_prefix(1);
  if (unsignedPart == ".inf" || unsignedPart == ".Inf" || unsignedPart == ".INF") return s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  return std::nullopt;
}

bool yamlNull(const YAML::Node& n) {
  if (n.IsNull()) return true;
  if (!n.IsScalar() || n.Tag() != "?") return false;
  const std::string& s = n.Scalar();
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

Value fromYaml(const YAML::Node& n) {
  if (n.IsMap()) {
    Table out;
    for (const auto& kv : n) {
      if (yamlNull(kv.second)) continue;
      if (!kv.first.IsScalar())
        throw YAML::ParserException(kv.first.Mark(), "only plain keys are supported, not lists or mappings");
      out.insert_or_assign(kv.first.Scalar(), fromYaml(kv.second));
    }
    return Value(std::move(out));
  }
  if (n.IsSequence()) {
    List out;
    for (const auto& e : n) out.push_back(yamlNull(e) ? Value(std::string()) : fromYaml(e));
    return Value(std::move(out));
  }
  if (!n.IsScalar()) return Value(std::string());
  const std::string& s = n.Scalar();
  // Quoted and block scalars (tag "!") and explicit strings stay texts.
  const std::string& tag = n.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value(s);
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  if (auto d = yamlNumber(s)) return Value(*d);
  return Value(s);
}

// Follows the events of a YAML document before it is loaded, and throws at
// the first thing that loading and converting it could not survive: nesting
// beyond kMaxNesting, an alias inside the node it names (the tree would be
// infinite), or aliases that multiply the document beyond kMaxYamlValues
// values or kMaxYamlTextBytes of text. Sizes are counted as the tree would
// hold them, every alias expanded, without expanding anything.
class YamlLimits final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { leaf(mark, anchor, 0); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    leaf(mark, anchor, value.size());
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (anchor >= anchors_.size() || !anchors_[anchor].complete)
      throw YAML::ParserException(mark, "an alias refers to the node that contains it");
    add(mark, anchors_[anchor].size);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Size {
    uint64_t values = 0;
    uint64_t bytes = 0;
    size_t height = 0;  // containers down its deepest path
  };
  struct Anchored {
    Size size;
    bool complete = false;
  };
  struct Open {
    YAML::anchor_t anchor;
    Size size;
  };

  void leaf(const YAML::Mark& mark, YAML::anchor_t anchor, size_t bytes) {
    const Size size{1, bytes, 0};
    add(mark, size);
    name(anchor, size);
  }

  void open(const YAML::Mark& mark, YAML::anchor_t anchor) {
    if (stack_.size() + 1 > static_cast<size_t>(kMaxNesting)) throw YAML::ParserException(mark, tooDeep());
    count(mark, Size{1, 0, 1});
    if (anchor != YAML::NullAnchor) slot(anchor) = Anchored{};
    stack_.push_back({anchor, Size{1, 0, 1}});
  }

  void close() {
    const Open done = stack_.back();
    stack_.pop_back();
    name(done.anchor, done.size);
    if (!stack_.empty()) merge(stack_.back().size, done.size);
  }

  // A finished node (a leaf or an alias) inside the open container.
  void add(const YAML::Mark& mark, const Size& size) {
    if (stack_.size() + size.height > static_cast<size_t>(kMaxNesting))
      throw YAML::ParserException(mark, tooDeep());
    count(mark, size);
    if (!stack_.empty()) merge(stack_.back().size, size);
  }

  void count(const YAML::Mark& mark, const Size& size) {
    total_.values += size.values;
    total_.bytes += size.bytes;
    if (total_.values > kMaxYamlValues)
      throw YAML::ParserException(
          mark, fmt::format("with its aliases expanded the document holds more than {} values", kMaxYamlValues));
    if (total_.bytes > kMaxYamlTextBytes)
      throw YAML::ParserException(mark, fmt::format("with its aliases expanded the document holds more than {} MiB of text",
                                                    kMaxYamlTextBytes >> 20));
  }

  static void merge(Size& into, const Size& child) {
    into.values += child.values;
    into.bytes += child.bytes;
    into.height = std::max(into.height, child.height + 1);
  }

  void name(YAML::anchor_t anchor, const Size& size) {
    if (anchor != YAML::NullAnchor) slot(anchor) = Anchored{size, true};
  }

  Anchored& slot(YAML::anchor_t anchor) {
    if (anchor >= anchors_.size()) anchors_.resize(anchor + 1);
    return anchors_[anchor];
  }

  std::vector<Open> stack_;
  std::vector<Anchored> anchors_;  // by the parser's anchor number
  Size total_;
};

Error parseYaml(std::string_view content, Value& out) {
  try {
    {
      std::istringstream in{std::string(content)};
      YAML::Parser parser(in);
      YamlLimits limits;
      parser.HandleNextDocument(limits);
    }
    YAML::Node root = YAML::Load(std::string(content));
    if (yamlNull(root)) {
      out = Value(Table{});
      return Error();
    }
    if (!root.IsMap()) return Error::of(kTopLevelNotTable);
    out = fromYaml(root);
    return Error();
  } catch (const YAML::Exception& e) {
    return Error::of(e.what());
  }
}

// ---- JSON ------------------------------------------------------------------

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

// ---- INI -------------------------------------------------------------------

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

// ---- XML -------------------------------------------------------------------

std::string nodeName(const xmlNode* n) { return reinterpret_cast<const char*>(n->name); }

// The text of a node's text and CDATA children. Entity references are not
// followed: the reader expands no entities.
std::string ownText(const xmlNode* n) {
  std::string text;
  for (const xmlNode* c = n->children; c; c = c->next)
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
      text += reinterpret_cast<const char*>(c->content);
  return text;
}

Value fromXml(const xmlNode* el);

Table xmlTable(const xmlNode* el) {
  Table out;
  for (const xmlAttr* a = el->properties; a; a = a->next) {
    std::string v;
    for (const xmlNode* c = a->children; c; c = c->next)
      if (c->content) v += reinterpret_cast<const char*>(c->content);
    out.insert_or_assign(reinterpret_cast<const char*>(a->name), Value(std::move(v)));
  }
  std::map<std::string, int> count;
  for (const xmlNode* c = el->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) ++count[nodeName(c)];
  for (const xmlNode* c = el->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    std::string name = nodeName(c);
    if (count[name] == 1) {
      out.insert_or_assign(name, fromXml(c));
      continue;
    }
    auto it = out.find(name);
    if (it == out.end() || !it->second.isList()) it = out.insert_or_assign(name, Value(List{})).first;
    it->second.list().push_back(fromXml(c));
  }
  std::string text = ownText(el);
  if (!blank(text)) out.insert_or_assign("#text", Value(std::move(text)));
  return out;
}

Value fromXml(const xmlNode* el) {
  bool hasElements = false;
  for (const xmlNode* c = el->children; c && !hasElements; c = c->next) hasElements = c->type == XML_ELEMENT_NODE;
  if (!hasElements && !el->properties) return Value(ownText(el));
  return Value(xmlTable(el));
}

size_t skipPast(std::string_view s, size_t from, std::string_view end) {
  const size_t at = s.find(end, from);
  return at == std::string_view::npos ? s.size() : at + end.size();
}

// The offset just past a markup declaration that opens at s[i] ("<!"), with
// its quoted literals and, for the DOCTYPE, the declarations of its internal
// subset. `equals` is the most '=' any one of them holds: an entity's text
// may hold start tags that the library parses when the entity is used.
size_t skipXmlDeclaration(std::string_view s, size_t i, bool mayHoldSubset, int& equals) {
  char quote = 0;
  bool subset = false;
  int own = 0;
  for (size_t j = i + 2; j < s.size(); ++j) {
    const char c = s[j];
    if (quote) {
      if (c == '=') ++own;
      if (c == quote) quote = 0;
    } else if (subset) {
      if (c == ']') {
        subset = false;
      } else if (c == '<') {
        const std::string_view at = s.substr(j);
        if (at.starts_with("<!--")) j = skipPast(s, j + 4, "-->") - 1;
        else if (at.starts_with("<?")) j = skipPast(s, j + 2, "?>") - 1;
        else if (at.starts_with("<!")) j = skipXmlDeclaration(s, j, false, equals) - 1;
      }
    } else if (c == '=') {
      ++own;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[' && mayHoldSubset) {
      subset = true;
    } else if (c == '>') {
      equals = std::max(equals, own);
      return j + 1;
    }
  }
  equals = std::max(equals, own);
  return s.size();
}

// Refuses, before the library sees the text, what it would spend quadratic
// time on (an element with very many attributes) and nesting beyond
// kMaxNesting. Markup is told apart as XML does: comments, CDATA sections and
// processing instructions are passed over whole, declarations with their
// quoted literals, and a start tag runs to its '>' outside quotes or at the
// latest to the next '<', where the library stops reading attributes anyway.
Error xmlLimits(std::string_view s) {
  int depth = 0;
  size_t i = 0;
  while ((i = s.find('<', i)) != std::string_view::npos) {
    const std::string_view at = s.substr(i);
    if (at.starts_with("<!--")) {
      i = skipPast(s, i + 4, "-->");
    } else if (at.starts_with("<![CDATA[")) {
      i = skipPast(s, i + 9, "]]>");
    } else if (at.starts_with("<?")) {
      i = skipPast(s, i + 2, "?>");
    } else if (at.starts_with("<!")) {
      int equals = 0;
      const size_t end = skipXmlDeclaration(s, i, true, equals);
      if (equals > kMaxXmlAttributes)
        return Error::of(fmt::format("more than {} attributes in a declaration ({})", kMaxXmlAttributes,
                                     positionOf(s, i)));
      i = end;
    } else if (at.starts_with("</")) {
      if (depth > 0) --depth;
      i += 2;
    } else {
      int attributes = 0;
      char quote = 0;
      bool closed = false;
      size_t j = i + 1;
      for (; j < s.size() && s[j] != '<'; ++j) {
        const char c = s[j];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '=') {
          ++attributes;
        } else if (c == '>') {
          closed = true;
          break;
        }
      }
      if (attributes > kMaxXmlAttributes)
        return Error::of(fmt::format("more than {} attributes on one element ({})", kMaxXmlAttributes,
                                     positionOf(s, i)));
      if (closed && s[j - 1] != '/' && ++depth > kMaxNesting)
        return Error::of(fmt::format("elements nested more than {} deep ({})", kMaxNesting, positionOf(s, i)));
      i = closed ? j + 1 : j;
    }
  }
  return Error();
}

// Counts the attribute defaults the DTD declares: the library adds them to
// every element of the name, and checks each against all others.
struct XmlDefaults {
  int count = 0;
  bool exceeded = false;
};

void countAttributeDecl(void* ctx, const xmlChar* elem, const xmlChar* fullname, int type, int def,
                        const xmlChar* defaultValue, xmlEnumerationPtr tree) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  auto* defaults = static_cast<XmlDefaults*>(ctxt->_private);
  xmlSAX2AttributeDecl(ctx, elem, fullname, type, def, defaultValue, tree);
  if (defaultValue && ++defaults->count > kMaxXmlAttributeDefaults && !defaults->exceeded) {
    defaults->exceeded = true;
    xmlStopParser(ctxt);
  }
}

Error parseXml(std::string_view content, Value& out) {
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  if (Error err = xmlLimits(content)) return err;
  if (content.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    return Error::of("the file is too large for the XML parser");
  std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxtPtr)> ctxt(
      xmlCreateMemoryParserCtxt(content.data(), static_cast<int>(content.size())), xmlFreeParserCtxt);
  if (!ctxt) return Error::of("cannot set up the XML parser");
  // No network, no DTD loading, no entity substitution; no messages on stderr.
  xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  XmlDefaults defaults;
  ctxt->_private = &defaults;
  ctxt->sax->attributeDecl = countAttributeDecl;
  xmlParseDocument(ctxt.get());
  std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc(ctxt->myDoc, xmlFreeDoc);
  ctxt->myDoc = nullptr;
  if (defaults.exceeded)
    return Error::of(fmt::format("the DTD declares more than {} attribute defaults", kMaxXmlAttributeDefaults));
  if (!ctxt->wellFormed) doc.reset();
  if (!doc) {
    const xmlError* err = xmlCtxtGetLastError(ctxt.get());
    if (!err || !err->message) return Error::of("not a well-formed XML document");
    std::string msg = err->message;
    while (!msg.empty() && std::isspace(static_cast<unsigned char>(msg.back()))) msg.pop_back();
    return Error::of(fmt::format("{} (line {}, column {})", msg, err->line, err->int2));
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  out = root ? Value(xmlTable(root)) : Value(Table{});
  return Error();
}

}  // namespace

Format formatOf(std::string_view fileName, std::string_view content) {
  std::string ext = platform::pathText(platform::toPath(fileName).extension());
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".toml") return Format::toml;
  if (ext == ".yaml" || ext == ".yml") return Format::yaml;
  if (ext == ".json") return Format::json;
  if (ext == ".ini") return Format::ini;
  if (ext == ".xml") return Format::xml;
  auto first = std::find_if(content.begin(), content.end(), [](unsigned char c) { return !std::isspace(c); });
  if (first != content.end() && *first == '<') return Format::xml;
  if (first != content.end() && *first == '{') return Format::json;
  return Format::toml;
}

Error parse(Format format, std::string_view content, Value& out) {
  out = Value(Table{});
  if (blank(content)) return Error();
  Value tree;
  Error err;
  // Each parser turns its library's own failures into an error; this only
  // keeps anything else a library may throw from leaving the reader.
  try {
    switch (format) {
      case Format::toml: err = parseToml(content, tree); break;
      case Format::yaml: err = parseYaml(content, tree); break;
      case Format::json: err = parseJson(content, tree); break;
      case Format::ini: err = parseIni(content, tree); break;
      case Format::xml: err = parseXml(content, tree); break;
    }
  } catch (const std::bad_alloc&) {
    err = Error::of("not enough memory to hold the parsed file");
  } catch (const std::exception& e) {
    err = Error::of(fmt::format("the parser failed: {}", e.what()));
  }
  if (!err) out = std::move(tree);
  return err;
}

}  // namespace snstock::config
