// Reading an answer of the serial-number service: its serial numbers, or the
// error that says why there are none, and which message that outcome logs.
// Logging is left to Checkxml, so readAnswer has no dependency beyond
// libxml2 (the fuzz target builds it on its own).
//
// The answer is read in one streaming pass of libxml2's parser (SAX): no
// tree is built, only the texts the outcome needs are kept, so reading costs
// less than parsing the same bytes into a tree. What counts as a read
// failure, and its text, is the parser's own.
//
// The answer is parsed with libxml2 as UTF-8 whatever its declaration says,
// without network access, without loading any DTD and without expanding any
// entity declared in a DTD: only the five predefined entities and character
// references are known, so a reference to anything else fails the read (no
// external entities, no entity bombs). Errors are collected per parser
// context, so concurrent calls do not share an error channel.
//
// Thread-safety: calls are independent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace snstock::soap {

// The message an outcome calls for.
enum class AnswerLog {
  none,       // success
  readError,  // APLY_SOAPPARSE_READERR with the error's text
  xmlError,   // APLY_SOAPPARSE_XMLERROR
};

struct AnswerReading {
  std::vector<std::string> serials;  // in document order; empty on failure
  Error error;
  AnswerLog log = AnswerLog::none;
  // The answer is none of the service's own (serial numbers, exception,
  // fault): not XML, no service or fault element, or a service element
  // without the parts it must have. With an HTTP status that is not 2xx this
  // is the status's fault rather than the answer's.
  bool unreadable = false;
};

AnswerReading readAnswer(std::string_view text);

}  // namespace snstock::soap
