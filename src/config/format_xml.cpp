// The XML reader behind config::parse (config/formats.h).
#include "config/format_parsers.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace snstock::config::formats {

namespace {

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

}  // namespace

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

}  // namespace snstock::config::formats
