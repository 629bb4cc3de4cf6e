// The answer reader as it was first built: a libxml2 tree of the whole
// answer, XPath for the two namespaces and a walk over child nodes. Kept as
// the reference the streaming reader is compared with, case by case; the
// streaming reader must give the same list, error text and message.
#pragma once

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <fmt/format.h>

#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "soap/answer_reader.h"

namespace snstock::soaptest::tree {

using soap::AnswerLog;
using soap::AnswerReading;

namespace {

constexpr std::string_view kParseError = "XML PARSE ERROR";
constexpr const char* kServiceQuery = "//*[namespace-uri()='urn:tracelink:soap']";
constexpr const char* kFaultQuery = "//*[namespace-uri()='urn:tracelink']";
constexpr std::string_view kNoResponse = "the service's answer holds no SNResponse";
constexpr std::string_view kEmptyResponse =
    "SNResponse holds neither RandomizedNumberList nor RfidException";

struct CtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};
struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct XPathCtxtFree {
  void operator()(xmlXPathContext* c) const { xmlXPathFreeContext(c); }
};
struct XPathObjFree {
  void operator()(xmlXPathObject* o) const { xmlXPathFreeObject(o); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

// What the parser reported during one read.
struct ReadReport {
  std::string firstFatal;   // the first error that ended the read
  std::string entityError;  // a reference to an entity we do not know
};

std::string describe(const xmlError* e) {
  std::string msg = e->message ? e->message : "unknown XML error";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
  return e->line > 0 ? fmt::format("line {}: {}", e->line, msg) : msg;
}

void collectError(void* userData, xmlError* e) {
  auto* ctxt = static_cast<xmlParserCtxt*>(userData);
  auto* report = static_cast<ReadReport*>(ctxt->_private);
  if (report == nullptr || e == nullptr) return;
  if (e->code == XML_ERR_UNDECLARED_ENTITY || e->code == XML_WAR_UNDECLARED_ENTITY) {
    // libxml2 only warns about an unknown entity when the document has an
    // external subset or parameter-entity references; for us it is always
    // a read failure.
    if (report->entityError.empty()) report->entityError = describe(e);
    return;
  }
  if (e->level == XML_ERR_FATAL && report->firstFatal.empty()) report->firstFatal = describe(e);
}

// Entity declarations are dropped, so no entity of a DTD is ever known and a
// reference to one is an undefined entity.
void ignoreEntityDecl(void*, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {}
void ignoreUnparsedEntityDecl(void*, const xmlChar*, const xmlChar*, const xmlChar*,
                              const xmlChar*) {}

// An entity reference that reached the tree: only possible for an entity we
// do not know; always a failure.
void rejectReference(void* userData, const xmlChar* name) {
  auto* ctxt = static_cast<xmlParserCtxt*>(userData);
  auto* report = static_cast<ReadReport*>(ctxt->_private);
  if (report != nullptr && report->entityError.empty()) {
    report->entityError =
        fmt::format("line {}: Entity '{}' not defined", xmlSAX2GetLineNumber(ctxt),
                    name ? reinterpret_cast<const char*>(name) : "");
  }
}

struct ReadOutcome {
  DocPtr doc;
  Error error;
};

ReadOutcome readDocument(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT_MAX)) {
    return {nullptr, Error::of("answer too large to read as XML")};
  }
  // The library's global state is set up once, before any parser runs.
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });

  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) return {nullptr, Error::of("cannot create an XML parser")};

  ReadReport report;
  ctxt->_private = &report;
  ctxt->sax->serror = collectError;
  ctxt->sax->entityDecl = ignoreEntityDecl;
  ctxt->sax->unparsedEntityDecl = ignoreUnparsedEntityDecl;
  ctxt->sax->reference = rejectReference;

  // No recovery, no entity substitution, no DTD loading, no network; the
  // declaration's encoding is ignored and the bytes are read as UTF-8.
  const int options = XML_PARSE_NONET | XML_PARSE_IGNORE_ENC | XML_PARSE_NOERROR |
                      XML_PARSE_NOWARNING;
  DocPtr doc(xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()),
                               nullptr, "UTF-8", options));
  ctxt->_private = nullptr;

  if (!doc || !ctxt->wellFormed || !report.entityError.empty()) {
    std::string why = !report.firstFatal.empty()    ? report.firstFatal
                      : !report.entityError.empty() ? report.entityError
                                                    : std::string("XML read failed");
    return {nullptr, Error::of(std::move(why))};
  }
  return {std::move(doc), Error()};
}

// Every element of the document in the namespace the query names.
std::vector<xmlNode*> findAll(xmlDoc* doc, const char* query) {
  std::vector<xmlNode*> found;
  std::unique_ptr<xmlXPathContext, XPathCtxtFree> xp(xmlXPathNewContext(doc));
  if (!xp) return found;
  std::unique_ptr<xmlXPathObject, XPathObjFree> res(
      xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(query), xp.get()));
  if (!res || res->type != XPATH_NODESET || res->nodesetval == nullptr) return found;
  for (int i = 0; i < res->nodesetval->nodeNr; ++i) found.push_back(res->nodesetval->nodeTab[i]);
  return found;
}

bool hasLocalName(const xmlNode* n, std::string_view name) {
  return n->type == XML_ELEMENT_NODE && n->name != nullptr &&
         name == reinterpret_cast<const char*>(n->name);
}

// The first direct child element with this local name, whatever its prefix.
xmlNode* firstChild(xmlNode* parent, std::string_view name) {
  for (xmlNode* c = parent->children; c != nullptr; c = c->next) {
    if (hasLocalName(c, name)) return c;
  }
  return nullptr;
}

// Character data from the start tag up to the first child that is not
// character data; references are already replaced, nothing is trimmed.
std::string textOf(const xmlNode* n) {
  std::string out;
  for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
    if (c->type != XML_TEXT_NODE && c->type != XML_CDATA_SECTION_NODE) break;
    if (c->content != nullptr) out += reinterpret_cast<const char*>(c->content);
  }
  return out;
}

std::string joinParts(xmlNode* parent, std::initializer_list<std::string_view> names) {
  std::string joined;
  bool first = true;
  for (std::string_view name : names) {
    if (xmlNode* c = firstChild(parent, name)) {
      if (!first) joined += ';';
      joined += textOf(c);
      first = false;
    }
  }
  return joined;
}

AnswerReading failWith(Error e, AnswerLog log, bool unreadable) {
  return AnswerReading{{}, std::move(e), log, unreadable};
}

// A service element without the parts every answer of the service has.
AnswerReading misshapen(std::string_view what) {
  return failWith(Error::of(fmt::format("{}: {}", kParseError, what)), AnswerLog::readError, true);
}

AnswerReading readTree(xmlDoc* doc) {
  std::vector<xmlNode*> service = findAll(doc, kServiceQuery);
  if (service.size() == 1) {
    xmlNode* response = firstChild(service[0], "SNResponse");
    if (response == nullptr) return misshapen(kNoResponse);
    if (xmlNode* list = firstChild(response, "RandomizedNumberList")) {
      AnswerReading result;
      for (xmlNode* c = list->children; c != nullptr; c = c->next) {
        if (hasLocalName(c, "SerialNo")) result.serials.push_back(textOf(c));
      }
      return result;
    }
    xmlNode* exception = firstChild(response, "RfidException");
    if (exception == nullptr) return misshapen(kEmptyResponse);
    return failWith(Error::of(joinParts(exception, {"ErrorCode", "ErrorMessage"})),
                    AnswerLog::readError, false);
  }

  std::vector<xmlNode*> fault = findAll(doc, kFaultQuery);
  if (fault.size() == 1) {
    return failWith(Error::of(joinParts(fault[0], {"Code", "Reason", "Detail"})),
                    AnswerLog::readError, false);
  }

  return failWith(Error::of(std::string(kParseError)), AnswerLog::xmlError, true);
}

}  // namespace

inline AnswerReading treeReadAnswer(std::string_view text) {
  // A text without any markup is a document without elements, not a read
  // failure (libxml2 would call it one).
  if (text.find('<') == std::string_view::npos) {
    return failWith(Error::of(std::string(kParseError)), AnswerLog::xmlError, true);
  }
  ReadOutcome read = readDocument(text);
  if (read.error) return failWith(std::move(read.error), AnswerLog::readError, true);
  return readTree(read.doc.get());
}

}  // namespace snstock::soaptest::tree
