// Reading an answer of the serial-number service: its serial numbers, or the
// error that says why there are none, and which message that outcome logs.
// Logging is left to Checkxml, so this part has no dependency beyond libxml2.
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

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace snstock::soap {

// The message an outcome calls for.
enum class AnswerLog {
  none,       // success, or an answer of the service without list or exception
  readError,  // APLY_SOAPPARSE_READERR with the error's text
  xmlError,   // APLY_SOAPPARSE_XMLERROR
};

struct AnswerReading {
  std::vector<std::string> serials;  // in document order; empty on failure
  Error error;
  AnswerLog log = AnswerLog::none;
};

AnswerReading readAnswer(std::string_view text);

}  // namespace snstock::soap
