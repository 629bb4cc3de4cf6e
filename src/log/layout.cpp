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

std::string formatEntry(const Settings& settings, const EntryParts& p, bool colour) {
  std::string out;
  out.reserve(p.message.size() + p.stack.size() + 96);
  auto part = [&out](std::string_view text) {
    if (text.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out.append(text);
  };
  if (settings.headerPrint) {
    const auto& t = p.time;
    if (p.flags & kFlagDate) part(fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day));
    if (p.flags & kFlagTimeMs) {
      part(fmt::format("{:02}:{:02}:{:02}.{:03}", t.hour, t.minute, t.second, t.millisecond));
    } else if (p.flags & kFlagTime) {
      part(fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second));
    }
    auto tag = settings.levelPrefixes.find(p.level);
    if (tag != settings.levelPrefixes.end() && !tag->second.empty()) {
      int code = levelColour(p.level);
      if (colour && code != 0) part(fmt::format("\x1b[{}m[{}]\x1b[0m", code, tag->second));
      else part(fmt::format("[{}]", tag->second));
    }
    part(settings.prefix);
    if (p.location != nullptr) {
      if (p.flags & kFlagFunction) part(fmt::format("[{}]", qualifiedName(p.location->function_name())));
      if (p.flags & kFlagShortFile) {
        part(fmt::format("{}:{}:", baseName(p.location->file_name()), p.location->line()));
      } else if (p.flags & kFlagLongFile) {
        part(fmt::format("{}:{}:", p.location->file_name(), p.location->line()));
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
  return out;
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
