#include "platform/stack.h"

#include <mutex>

// backward-cpp, resolving through libdw (BACKWARD_HAS_DW is set for the
// whole core library).
#include <backward.hpp>

namespace snstock::platform {

namespace {

std::mutex& resolverMutex() {
  static std::mutex mu;
  return mu;
}

// The resolver keeps the loaded debug information between traces; building it
// again for every stack would read every object's DWARF each time.
backward::TraceResolver& resolver() {
  static backward::TraceResolver r;
  return r;
}

// One resolved address, expanded into its inlined calls: the innermost
// inlined function first, the out-of-line function that holds them last.
void appendFrames(const backward::ResolvedTrace& t, std::vector<StackFrame>& out) {
  std::string outer = t.object_function.empty() ? t.source.function : t.object_function;
  const auto& in = t.inliners;
  if (in.empty()) {
    out.push_back({outer, t.source.filename, t.source.line, false});
    return;
  }
  // inliners[0] is the call site inside the outer function, each further one
  // the call site inside the function inlined by the one before.
  const size_t n = in.size();
  out.push_back({in[n - 1].function, t.source.filename, t.source.line, true});
  for (size_t i = n - 1; i > 0; --i) {
    out.push_back({in[i - 1].function, in[i].filename, in[i].line, true});
  }
  out.push_back({outer, in[0].filename, in[0].line, false});
}

}  // namespace

std::vector<StackFrame> currentStack() {
  backward::StackTrace st;
  st.load_here(128);
  std::vector<StackFrame> frames;
  {
    std::lock_guard<std::mutex> lock(resolverMutex());
    auto& r = resolver();
    r.load_stacktrace(st);
    for (size_t i = 0; i < st.size(); ++i) appendFrames(r.resolve(st[i]), frames);
  }
  // The unwinder's frames and this function's own come first; the caller's
  // frame follows this function's.
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].function.starts_with("snstock::platform::currentStack")) {
      frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(i + 1));
      break;
    }
  }
  return frames;
}

}  // namespace snstock::platform
