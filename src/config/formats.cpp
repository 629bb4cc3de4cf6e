#include "config/formats.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <cmath>
#include <sstream>

#include <fmt/format.h>
#include <ini.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

namespace snstock::config {

namespace {

const char* kTopLevelNotTable = "the top level of the file is not a table of keys";

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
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

Error parseToml(std::string_view content, Value& out) {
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

Error parseYaml(std::string_view content, Value& out) {
  try {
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

Error parseJson(std::string_view content, Value& out) {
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

// The longest line the INI library reads whole (it splits longer ones).
constexpr size_t kIniMaxLine = 199;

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

int iniHandler(void* user, const char* section, const char* name, const char* value) {
  auto& st = *static_cast<IniState*>(user);
  if (section != st.lastSection || st.section == nullptr) {
    st.lastSection = section;
    st.section = st.lastSection.empty() ? &st.root : iniSection(st.root, st.lastSection);
    if (!st.section) {
      if (st.error.empty())
        st.error = fmt::format("section [{}] clashes with a key of the same name", st.lastSection);
      return 0;
    }
  }
  auto it = st.section->find(std::string_view(name));
  if (it != st.section->end() && it->second.isTable()) {
    if (st.error.empty())
      st.error = fmt::format("key {} in [{}] clashes with a section of the same name", name, st.lastSection);
    return 0;
  }
  // The library hands a repeated key, and each continuation line of a value,
  // as another value of the same key: join them line by line.
  if (it != st.section->end()) {
    it->second = Value(it->second.text() + "\n" + value);
  } else {
    st.section->emplace(name, Value(std::string(value)));
  }
  return 1;
}

Error parseIni(std::string_view content, Value& out) {
  size_t lineNo = 1, start = 0;
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    size_t len = (end == std::string_view::npos ? content.size() : end) - start;
    if (len > kIniMaxLine)
      return Error::of(fmt::format("line {} is longer than {} characters", lineNo, kIniMaxLine));
    if (end == std::string_view::npos) break;
    start = end + 1;
    ++lineNo;
  }
  IniState st;
  const std::string text(content);
  int rc = ini_parse_string(text.c_str(), iniHandler, &st);
  if (rc != 0) {
    if (rc < 0) return Error::of("cannot read the INI text");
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

Error parseXml(std::string_view content, Value& out) {
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxtPtr)> ctxt(xmlNewParserCtxt(), xmlFreeParserCtxt);
  if (!ctxt) return Error::of("cannot set up the XML parser");
  // No network, no DTD loading, no entity substitution; no messages on stderr.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc(
      xmlCtxtReadMemory(ctxt.get(), content.data(), static_cast<int>(content.size()), nullptr, nullptr, options),
      xmlFreeDoc);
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
  std::string ext = std::filesystem::path(fileName).extension().string();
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
  switch (format) {
    case Format::toml: err = parseToml(content, tree); break;
    case Format::yaml: err = parseYaml(content, tree); break;
    case Format::json: err = parseJson(content, tree); break;
    case Format::ini: err = parseIni(content, tree); break;
    case Format::xml: err = parseXml(content, tree); break;
  }
  if (!err) out = std::move(tree);
  return err;
}

}  // namespace snstock::config
