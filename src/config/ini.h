// The INI reading of configuration files: the text cut into lines, each line
// a comment, a [section] header, a `name = value` (or `name: value`) pair or
// the continuation of the last pair's value, handed to a callback one pair at
// a time. config/formats.cpp builds the configuration tree from the calls.
//
// The reading, line by line (lines end at LF; the text ends at its first NUL):
//   - A UTF-8 byte-order mark at the very start of the text is skipped.
//   - Surrounding whitespace (space, tab, CR, LF, VT, FF) is removed.
//   - A line whose first character is ';' or '#' is a comment; so is an empty
//     line. Neither ends a value's continuation.
//   - A line that began with whitespace, after a pair, continues that pair:
//     the callback gets the same section and name with the line as the value
//     (taken whole, a ';' in it included).
//   - "[name]" starts a section; the name is taken as written (blanks kept)
//     and anything after ']' is ignored. Without a ']' the line is an error.
//   - Otherwise the line is `name = value` or `name: value`, split at the
//     first '=' or ':'; both sides trimmed. A ';' preceded by whitespace
//     starts a comment that runs to the end of the line (so "k = a;b" keeps
//     "a;b"). A line with neither separator is an error.
// The section name, and the name a continuation line is given, keep their
// first kMaxName bytes. A line longer than kMaxLine bytes is read as several
// lines of at most that many bytes, each counted as a line.
//
// An error does not stop the reading; the result is the number (from 1) of
// the first line in error, or 0. A callback returning false marks its line
// as an error.
//
// Thread-safety: a plain function; it keeps no state.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace snstock::config::ini {

inline constexpr size_t kMaxLine = 199;
inline constexpr size_t kMaxName = 49;

// Called once per pair and once per continuation line; the views are valid
// during the call only.
using Handler =
    std::function<bool(std::string_view section, std::string_view name, std::string_view value)>;

int parse(std::string_view text, const Handler& handler);

}  // namespace snstock::config::ini
