#include "log/layout.h"

#include <fmt/format.h>

#include "log/stack_trace.h"

namespace snstock::log {

int levelColour(int level) {
  switch (level) {
    case 16: return 33;
    case 32: return 32;
    case 64: return 36;
    case 128: return 35;
    case 256: return 31;
    case 512:
    case 1024:
    case 2048: return 91;
    default: return 0;
  }
}

std::string_view baseName(std::string_view path) {
  auto pos = path.find_last_of("/\\");
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

namespace {

// Decimal digits with leading zeros, `width` of them at least; formatted by
// hand into the caller's buffer since every entry has several.
char* putDigits(char* at, int value, int width) {
  char buf[12];
  int n = 0;
  unsigned v = value < 0 ? 0u : static_cast<unsigned>(value);
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < static_cast<int>(sizeof buf));
  for (int i = n; i < width; ++i) *at++ = '0';
  while (n > 0) *at++ = buf[--n];
  return at;
}

}  // namespace

std::string formatEntry(const Settings& settings, const EntryParts& p, bool colour) {
  std::string out;
  formatEntryInto(out, settings, p, colour);
  return out;
}

void formatEntryInto(std::string& out, const Settings& settings, const EntryParts& p,
                     bool colour) {
  out.clear();
  out.reserve(p.message.size() + p.stack.size() + 96);
  auto to = std::back_inserter(out);
  // Each part that is not empty is preceded by one blank unless it is the
  // first; parts are formatted straight into the line.
  auto blank = [&out] {
    if (!out.empty()) out.push_back(' ');
  };
  auto part = [&](std::string_view text) {
    if (text.empty()) return;
    blank();
    out.append(text);
  };
  if (settings.headerPrint) {
    const auto& t = p.time;
    char stamp[64];
    char* at = stamp;
    if (p.flags & kFlagDate) {
      at = putDigits(at, t.year, 4);
      *at++ = '-';
      at = putDigits(at, t.month, 2);
      *at++ = '-';
      at = putDigits(at, t.day, 2);
    }
    if (p.flags & (kFlagTimeMs | kFlagTime)) {
      if (at != stamp) *at++ = ' ';
      at = putDigits(at, t.hour, 2);
      *at++ = ':';
      at = putDigits(at, t.minute, 2);
      *at++ = ':';
      at = putDigits(at, t.second, 2);
      if (p.flags & kFlagTimeMs) {
        *at++ = '.';
        at = putDigits(at, t.millisecond, 3);
      }
    }
    part(std::string_view(stamp, static_cast<size_t>(at - stamp)));
    auto tag = settings.levelPrefixes.find(p.level);
    if (tag != settings.levelPrefixes.end() && !tag->second.empty()) {
      int code = levelColour(p.level);
      blank();
      if (colour && code != 0) fmt::format_to(to, "\x1b[{}m[{}]\x1b[0m", code, tag->second);
      else {
        out.push_back('[');
        out.append(tag->second);
        out.push_back(']');
      }
    }
    part(settings.prefix);
    if (p.location != nullptr) {
      if (p.flags & kFlagFunction) {
        blank();
        fmt::format_to(to, "[{}]", qualifiedName(p.location->function_name()));
      }
      if (p.flags & (kFlagShortFile | kFlagLongFile)) {
        blank();
        const std::string_view file = p.location->file_name();
        out.append((p.flags & kFlagShortFile) ? baseName(file) : file);
        char line[16];
        char* end = putDigits(line, static_cast<int>(p.location->line()), 1);
        *end++ = ':';
        out.push_back(':');
        out.append(line, static_cast<size_t>(end - line));
      }
    }
  }
  // The message goes in unchanged, line feeds and all; the entry's closing
  // blank and line feed come after its last character.
  part(p.message);
  if (!p.stack.empty()) {
    if (p.message.empty() || p.message.back() != '\n') out.append(" \n");
    out.append(p.stack);
  }
  out.append(" \n");
}

std::string expandFileName(std::string_view pattern, const platform::LocalTime& t) {
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    size_t open = pattern.find('{', i);
    size_t close = open == std::string_view::npos ? open : pattern.find('}', open);
    if (close == std::string_view::npos) {
      out.append(pattern.substr(i));
      break;
    }
    out.append(pattern.substr(i, open - i));
    for (char c : pattern.substr(open + 1, close - open - 1)) {
      switch (c) {
        case 'Y': fmt::format_to(std::back_inserter(out), "{:04}", t.year); break;
        case 'm': fmt::format_to(std::back_inserter(out), "{:02}", t.month); break;
        case 'd': fmt::format_to(std::back_inserter(out), "{:02}", t.day); break;
        case 'H': fmt::format_to(std::back_inserter(out), "{:02}", t.hour); break;
        case 'i': fmt::format_to(std::back_inserter(out), "{:02}", t.minute); break;
        case 's': fmt::format_to(std::back_inserter(out), "{:02}", t.second); break;
        default: out.push_back(c);
      }
    }
    i = close + 1;
  }
  return out;
}

}  // namespace snstock::log
