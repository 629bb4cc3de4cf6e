// The call stack that error entries carry: captured in the writing thread,
// resolved to qualified function names, full source paths and lines from the
// debug information the build keeps, and laid out block by block.
//
// Thread-safety: callerFrames() may be called from any thread (resolution is
// serialised inside).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace snstock::log {

struct Frame {
  std::string function;  // qualified, without parameter list or return type
  std::string file;      // full source path
  unsigned line = 0;
};

// The frames of the calling thread, innermost first, starting below the
// logger's own frames and `skip` further frames; frames of logMsg, of the
// language run time and standard library, frames without a source file and
// frames whose source path contains `filter` (when not empty) are left out.
std::vector<Frame> callerFrames(int skip, std::string_view filter);

// "Stack:\n" and one block per frame ("1.  name\n    /path/file.cpp:57\n");
// empty when there is no frame.
std::string formatStack(const std::vector<Frame>& frames);

// "void ns::Cls::f(int) const" -> "ns::Cls::f"; for names from demangling
// and from std::source_location::function_name(). A copy of a function that
// g++ made ("ns::f(int) [clone .constprop.0]") is named after the function.
std::string qualifiedName(std::string_view name);

}  // namespace snstock::log
