/*
 * Cuts the text into lines in a single pass and calls the handler for each pair or continuation as
 * it is met. The current section and the last pair's name are the state carried from line to line.
 * Errors only record the first line number, and reading goes on.
 */
#include "config/ini.h"

#include <string>

namespace snstock::config::ini {

namespace {

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view strip(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The position of the first of `stops`, or of a ';' that follows
// whitespace (an inline comment), or s.size().
size_t findStopOrComment(std::string_view s, std::string_view stops) {
  // Starts false, so a ';' right at the start is ordinary text: "k=;x" has the value ";x", while
  // "k= ;x" has an empty one.
  bool afterSpace = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (stops.find(s[i]) != std::string_view::npos || (afterSpace && s[i] == ';')) return i;
    afterSpace = space(s[i]);
  }
  return s.size();
}

}  // namespace

int parse(std::string_view text, const Handler& handler) {
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  std::string section;
  std::string lastName;  // the pair a continuation line continues
  int lineNo = 0;
  int error = 0;
  auto fail = [&] {
    if (error == 0) error = lineNo;
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    end = end == std::string_view::npos ? text.size() : end + 1;
    // A line of 450 bytes with its LF is read as pieces of 199, 199 and 52, and counts as three
    // lines.
    if (end - pos > kMaxLine) end = pos + kMaxLine;
    std::string_view raw = text.substr(pos, end - pos);
    pos = end;
    ++lineNo;
    if (lineNo == 1 && raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
    const std::string_view line = strip(raw);
    // strip() only narrows the view, so a moved start means leading whitespace. The byte-order
    // mark is already gone and does not count as indentation.
    const bool indented = line.data() != raw.data();
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (!lastName.empty() && indented) {
      if (!handler(section, lastName, line)) fail();
    } else if (line.front() == '[') {
      std::string_view rest = line.substr(1);
      size_t close = findStopOrComment(rest, "]");
      if (close < rest.size() && rest[close] == ']') {
        section.assign(rest.substr(0, std::min(close, kMaxName)));
        // Without this, an indented line under the new header would continue a pair of the section
        // before.
        lastName.clear();
      } else {
        fail();
      }
    } else {
      size_t sep = findStopOrComment(line, "=:");
      if (sep == line.size() || line[sep] == ';') {
        fail();
        continue;
      }
      std::string_view name = strip(line.substr(0, sep));
      std::string_view value = line.substr(sep + 1);
      value = strip(value.substr(0, findStopOrComment(value, "")));
      // Only the name kept for continuation lines is cut; the call below passes the full one.
      lastName.assign(name.substr(0, std::min(name.size(), kMaxName)));
      if (!handler(section, name, value)) fail();
    }
  }
  return error;
}

}  // namespace snstock::config::ini
