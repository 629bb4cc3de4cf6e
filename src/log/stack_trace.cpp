#include "log/stack_trace.h"

#include <fmt/format.h>

#include <mutex>

// backward-cpp, resolving through libdw (BACKWARD_HAS_DW is set for the
// whole core library).
#include <backward.hpp>

namespace snstock::log {

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Frames that belong to the logging machinery itself: the stack walker and
// this module.
bool isLoggerFrame(const Frame& f) {
  return startsWith(f.function, "backward::") || startsWith(f.function, "snstock::log::");
}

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

std::mutex& resolverMutex() {
  static std::mutex mu;
  return mu;
}

// The resolver keeps the loaded debug information between traces; building it
// again for every error entry would read every object's DWARF each time.
backward::TraceResolver& resolver() {
  static backward::TraceResolver r;
  return r;
}

// One resolved address, expanded into its inlined calls: the innermost
// inlined function first, the out-of-line function that holds them last.
void appendFrames(const backward::ResolvedTrace& t, std::vector<Frame>& out) {
  std::string outer = qualifiedName(t.object_function.empty() ? t.source.function
                                                              : t.object_function);
  const auto& in = t.inliners;
  if (in.empty()) {
    out.push_back({outer, t.source.filename, t.source.line});
    return;
  }
  // inliners[0] is the call site inside the outer function, each further one
  // the call site inside the function inlined by the one before.
  const size_t n = in.size();
  out.push_back({in[n - 1].function, t.source.filename, t.source.line});
  for (size_t i = n - 1; i > 0; --i) {
    out.push_back({in[i - 1].function, in[i].filename, in[i].line});
  }
  out.push_back({outer, in[0].filename, in[0].line});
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
  backward::StackTrace st;
  st.load_here(128);
  std::vector<Frame> raw;
  {
    std::lock_guard<std::mutex> lock(resolverMutex());
    auto& r = resolver();
    r.load_stacktrace(st);
    for (size_t i = 0; i < st.size(); ++i) appendFrames(r.resolve(st[i]), raw);
  }
  // Everything up to the last frame of the logger is the logger at work
  // (the unwinder's own frames in between have no source).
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
