// The statement pipeline every statement goes through before it is sent:
// list parameters spread, each `?` replaced by @p1, @p2, ... from left to
// right (also inside quoted literals), every double quote removed. The same
// pass writes the text with the values put in, which is what the statement
// trace and error texts show.
//
// Thread-safety: reentrant.
#pragma once

#include <string>
#include <string_view>

#include "db/database.h"

namespace snstock::db {

struct Prepared {
  std::string text;    // as sent: placeholders @pN, no double quotes
  std::string traced;  // the same text with each placeholder's value written in
  Params params;       // flat: no list among them
};

Prepared prepare(std::string_view statement, const Params& params);

// A value as the trace writes it: null; text in single quotes with inner
// single quotes preceded by a backslash; numbers and booleans plain.
std::string traceValue(const Param& p);

// The sp_executesql declaration of the parameters: "@p1 bigint, @p2 nvarchar(4000)".
std::string declaration(const Params& flat);

// UTF-8 <-> UTF-16 (invalid input becomes U+FFFD).
std::u16string toUtf16(std::string_view s);
std::string toUtf8(std::u16string_view s);

}  // namespace snstock::db
