#include "log/stack_trace.h"

#include <fmt/format.h>

#include "platform/stack.h"

namespace snstock::log {

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Frames that belong to the logging machinery itself.
bool isLoggerFrame(const Frame& f) { return startsWith(f.function, "snstock::log::"); }

// Frames no operator wants to read: logMsg, the run time, the standard
// library, and anything the build has no source for.
bool isNoise(const Frame& f) {
  if (f.file.empty() || f.line == 0) return true;
  if (isLoggerFrame(f)) return true;
  const std::string_view fn = f.function;
  // Inlined calls carry the plain name of the function, not the qualified one.
  if (startsWith(fn, "snstock::logMsg") || startsWith(fn, "logMsg")) return true;
  if (startsWith(fn, "std::") || startsWith(fn, "__gnu_cxx::") || startsWith(fn, "__cxxabiv1::") ||
      startsWith(fn, "__libc_") || startsWith(fn, "_start") || startsWith(fn, "__sanitizer") ||
      startsWith(fn, "__asan") || startsWith(fn, "__ubsan")) {
    return true;
  }
  const std::string_view file = f.file;
  if (startsWith(file, "/usr/include/") || startsWith(file, "/usr/lib/") ||
      file.find("/libstdc++") != std::string_view::npos ||
      file.find("/include/c++/") != std::string_view::npos) {
    return true;
  }
  return false;
}

}  // namespace

std::string qualifiedName(std::string_view name) {
  std::string_view s = name;
  // Copies that g++ makes of a function (constant arguments propagated, a
  // part split off, its cold path) are named after it with a suffix such
  // as " [clone .constprop.0]", one per copy step: the function is the same.
  while (endsWith(s, "]")) {
    const size_t open = s.rfind(" [clone ");
    if (open == std::string_view::npos || s.find(']', open) != s.size() - 1) break;
    s = s.substr(0, open);
  }
  // Trailing qualifiers of member functions.
  for (bool again = true; again;) {
    again = false;
    for (std::string_view q : {" const", " volatile", " &&", " &", " noexcept"}) {
      if (endsWith(s, q)) {
        s.remove_suffix(q.size());
        again = true;
      }
    }
  }
  // The parameter list: the parenthesis that matches the last one.
  if (!s.empty() && s.back() == ')') {
    int depth = 0;
    for (size_t i = s.size(); i > 0; --i) {
      char c = s[i - 1];
      if (c == ')') ++depth;
      else if (c == '(' && --depth == 0) {
        s = s.substr(0, i - 1);
        break;
      }
    }
  }
  // The return type: everything up to the last blank outside brackets.
  int depth = 0;
  size_t cut = std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '(' || c == '<' || c == '[' || c == '{') ++depth;
    else if (c == ')' || c == '>' || c == ']' || c == '}') --depth;
    else if (c == ' ' && depth == 0) cut = i;
  }
  if (cut != std::string_view::npos) s = s.substr(cut + 1);
  // g++ names the anonymous namespace differently in source locations than
  // the demangler does; the demangler's spelling is the one of the stack.
  std::string out(s);
  static constexpr std::string_view kShort = "{anonymous}";
  for (size_t pos = out.find(kShort); pos != std::string::npos; pos = out.find(kShort, pos)) {
    out.replace(pos, kShort.size(), "(anonymous namespace)");
  }
  return out;
}

std::vector<Frame> callerFrames(int skip, std::string_view filter) {
  std::vector<Frame> raw;
  for (auto& f : platform::currentStack()) {
    // An inlined call carries the name the source gives it, already short.
    raw.push_back({f.inlined ? std::move(f.function) : qualifiedName(f.function), std::move(f.file), f.line});
  }
  // Everything up to the last frame of the logger is the logger at work.
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (isLoggerFrame(raw[i])) start = i + 1;
    else if (start > 0 && !raw[i].file.empty()) break;
  }
  start += static_cast<size_t>(skip > 0 ? skip : 0);
  std::vector<Frame> frames;
  for (size_t i = start; i < raw.size(); ++i) {
    const Frame& f = raw[i];
    if (isNoise(f)) continue;
    if (!filter.empty() && f.file.find(filter) != std::string::npos) continue;
    frames.push_back(f);
  }
  return frames;
}

std::string formatStack(const std::vector<Frame>& frames) {
  if (frames.empty()) return {};
  std::string out = "Stack:\n";
  int n = 0;
  for (const auto& f : frames) {
    ++n;
    fmt::format_to(std::back_inserter(out), "{}.{}{}\n    {}:{}\n", n, n < 10 ? "  " : " ",
                   f.function, f.file, f.line);
  }
  return out;
}

}  // namespace snstock::log
