#include "soap/answer_reader.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace snstock::soap {

namespace {

constexpr std::string_view kParseError = "XML PARSE ERROR";
constexpr const char* kServiceNamespace = "urn:tracelink:soap";
constexpr const char* kFaultNamespace = "urn:tracelink";
constexpr std::string_view kNoResponse = "the service's answer holds no SNResponse";
constexpr std::string_view kEmptyResponse =
    "SNResponse holds neither RandomizedNumberList nor RfidException";

struct CtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};
struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

// One optional part of an answer: whether the element was there, and its text.
struct Part {
  bool found = false;
  std::string text;
};

// What one pass over the answer gathers. The answer is read as a stream of
// events and no tree is built: the reader keeps only the depth of the
// elements that matter, the texts it needs and how many elements stand in
// each namespace. Depths count from 1 for the top element; 0 means "not
// open" (or, for the first element of a namespace, not yet met).
struct Walk {
  int depth = 0;

  // The first element in the service namespace and what lies under it.
  int serviceCount = 0;
  int serviceDepth = 0;     // open while > 0
  bool responseSeen = false;
  int responseDepth = 0;
  bool listSeen = false;
  int listDepth = 0;
  bool exceptionSeen = false;
  int exceptionDepth = 0;
  std::vector<std::string> serials;
  Part errorCode, errorMessage;

  // The first element in the fault namespace.
  int faultCount = 0;
  int faultDepth = 0;
  Part code, reason, detail;

  // Where the character data of the innermost open element goes: an
  // element's text ends at its first child that is not character data.
  std::string* text = nullptr;
};

// What the parser reported during one read.
struct ReadReport {
  std::string firstFatal;   // the first error that ended the read
  std::string entityError;  // a reference to an entity we do not know
  Walk walk;
};

ReadReport& reportOf(void* userData) {
  return *static_cast<ReadReport*>(static_cast<xmlParserCtxt*>(userData)->_private);
}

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

// An entity reference that reached the reader: only possible for an entity
// we do not know; always a failure.
void rejectReference(void* userData, const xmlChar* name) {
  auto* ctxt = static_cast<xmlParserCtxt*>(userData);
  auto* report = static_cast<ReadReport*>(ctxt->_private);
  if (report != nullptr && report->entityError.empty()) {
    report->entityError =
        fmt::format("line {}: Entity '{}' not defined", xmlSAX2GetLineNumber(ctxt),
                    name ? reinterpret_cast<const char*>(name) : "");
  }
}

bool is(const xmlChar* s, const char* want) {
  return s != nullptr && std::strcmp(reinterpret_cast<const char*>(s), want) == 0;
}

// The first child of this name takes the text that follows its start tag.
void takeFirst(Walk& w, Part& part) {
  if (part.found) return;
  part.found = true;
  w.text = &part.text;
}

void startElement(void* userData, const xmlChar* localName, const xmlChar* prefix,
                  const xmlChar* uri, int, const xmlChar**, int, int, const xmlChar**) {
  Walk& w = reportOf(userData).walk;
  w.text = nullptr;  // the parent's text ends here
  const int depth = ++w.depth;
  // Children are matched by local name whatever their namespace. An element
  // whose prefix is declared nowhere keeps its prefix as part of its name,
  // so it matches none of the names we look for.
  const xmlChar* name = (prefix != nullptr && uri == nullptr) ? nullptr : localName;

  if (is(uri, kServiceNamespace) && ++w.serviceCount == 1) w.serviceDepth = depth;
  if (w.serviceCount > 1 && !w.serials.empty()) {
    // A second service element: nothing under the first is read any more.
    std::vector<std::string>().swap(w.serials);
  }
  if (w.serviceDepth > 0 && w.serviceCount == 1 && name != nullptr) {
    if (depth == w.serviceDepth + 1 && !w.responseSeen && is(name, "SNResponse")) {
      w.responseSeen = true;
      w.responseDepth = depth;
    } else if (w.responseDepth > 0 && depth == w.responseDepth + 1) {
      if (!w.listSeen && is(name, "RandomizedNumberList")) {
        w.listSeen = true;
        w.listDepth = depth;
      } else if (!w.exceptionSeen && is(name, "RfidException")) {
        w.exceptionSeen = true;
        w.exceptionDepth = depth;
      }
    } else if (w.listDepth > 0 && depth == w.listDepth + 1) {
      if (is(name, "SerialNo")) {
        w.serials.emplace_back();
        w.text = &w.serials.back();
      }
    } else if (w.exceptionDepth > 0 && depth == w.exceptionDepth + 1) {
      if (is(name, "ErrorCode")) takeFirst(w, w.errorCode);
      else if (is(name, "ErrorMessage")) takeFirst(w, w.errorMessage);
    }
  }

  if (is(uri, kFaultNamespace) && ++w.faultCount == 1) w.faultDepth = depth;
  if (w.faultDepth > 0 && depth == w.faultDepth + 1 && name != nullptr) {
    if (is(name, "Code")) takeFirst(w, w.code);
    else if (is(name, "Reason")) takeFirst(w, w.reason);
    else if (is(name, "Detail")) takeFirst(w, w.detail);
  }
}

void endElement(void* userData, const xmlChar*, const xmlChar*, const xmlChar*) {
  Walk& w = reportOf(userData).walk;
  w.text = nullptr;
  const int depth = w.depth--;
  if (depth == w.listDepth) w.listDepth = 0;
  if (depth == w.exceptionDepth) w.exceptionDepth = 0;
  if (depth == w.responseDepth) w.responseDepth = 0;
  if (depth == w.serviceDepth) w.serviceDepth = 0;
  if (depth == w.faultDepth) w.faultDepth = 0;
}

// Character data, references already replaced, and CDATA sections alike.
void characters(void* userData, const xmlChar* ch, int len) {
  Walk& w = reportOf(userData).walk;
  if (w.text != nullptr) w.text->append(reinterpret_cast<const char*>(ch), static_cast<size_t>(len));
}

void endsText(void* userData, const xmlChar*) { reportOf(userData).walk.text = nullptr; }
void endsTextPi(void* userData, const xmlChar*, const xmlChar*) {
  reportOf(userData).walk.text = nullptr;
}

// One pass of the parser over `text`, gathering into `report`. Everything but
// the building of a tree is libxml2's own default handling, so what counts as
// a read failure, and its text, is the library's.
Error readDocument(std::string_view text, ReadReport& report) {
  if (text.size() > static_cast<size_t>(INT_MAX)) {
    return Error::of("answer too large to read as XML");
  }
  // The library's global state is set up once, before any parser runs.
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });

  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) return Error::of("cannot create an XML parser");

  ctxt->_private = &report;
  xmlSAXHandler* sax = ctxt->sax;
  sax->serror = collectError;
  sax->entityDecl = ignoreEntityDecl;
  sax->unparsedEntityDecl = ignoreUnparsedEntityDecl;
  sax->reference = rejectReference;
  // No tree: the elements and their content come to the walk instead. The
  // document node and its DTD are still made by the defaults (the parser
  // consults them), so only the events below differ from a tree parse.
  sax->startElementNs = startElement;
  sax->endElementNs = endElement;
  sax->characters = characters;
  sax->ignorableWhitespace = characters;
  sax->cdataBlock = characters;
  sax->comment = endsText;
  sax->processingInstruction = endsTextPi;

  // No recovery, no entity substitution, no DTD loading, no network; the
  // declaration's encoding is ignored and the bytes are read as UTF-8.
  const int options = XML_PARSE_NONET | XML_PARSE_IGNORE_ENC | XML_PARSE_NOERROR |
                      XML_PARSE_NOWARNING;
  std::unique_ptr<xmlDoc, DocFree> doc(xmlCtxtReadMemory(
      ctxt.get(), text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", options));
  ctxt->_private = nullptr;

  if (!doc || !ctxt->wellFormed || !report.entityError.empty()) {
    std::string why = !report.firstFatal.empty()    ? report.firstFatal
                      : !report.entityError.empty() ? report.entityError
                                                    : std::string("XML read failed");
    return Error::of(std::move(why));
  }
  return Error();
}

std::string joinParts(std::initializer_list<const Part*> parts) {
  std::string joined;
  bool first = true;
  for (const Part* p : parts) {
    if (!p->found) continue;
    if (!first) joined += ';';
    joined += p->text;
    first = false;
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

AnswerReading decide(Walk& w) {
  if (w.serviceCount == 1) {
    if (!w.responseSeen) return misshapen(kNoResponse);
    if (w.listSeen) {
      AnswerReading result;
      result.serials = std::move(w.serials);
      return result;
    }
    if (!w.exceptionSeen) return misshapen(kEmptyResponse);
    return failWith(Error::of(joinParts({&w.errorCode, &w.errorMessage})), AnswerLog::readError,
                    false);
  }
  if (w.faultCount == 1) {
    return failWith(Error::of(joinParts({&w.code, &w.reason, &w.detail})), AnswerLog::readError,
                    false);
  }
  return failWith(Error::of(std::string(kParseError)), AnswerLog::xmlError, true);
}

}  // namespace

AnswerReading readAnswer(std::string_view text) {
  // A text without any markup is a document without elements, not a read
  // failure (libxml2 would call it one).
  if (text.find('<') == std::string_view::npos) {
    return failWith(Error::of(std::string(kParseError)), AnswerLog::xmlError, true);
  }
  ReadReport report;
  if (Error e = readDocument(text, report)) {
    return failWith(std::move(e), AnswerLog::readError, true);
  }
  return decide(report.walk);
}

}  // namespace snstock::soap
