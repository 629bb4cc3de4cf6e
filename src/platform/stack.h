// The stack of the calling thread, resolved to functions, source files and
// lines from the debug information the build keeps.
//
// Linux: backward-cpp unwinds and resolves through libdw, from the DWARF in
// the binary; a call inlined into another is a frame of its own.
// Windows: CaptureStackBackTrace, and DbgHelp resolves from the PDB that the
// build writes beside the exe (clang/lld, -gcodeview, --pdb). DbgHelp looks
// for it in the exe's folder, which is on the search path given to it, so on
// a real Windows function, file and line are found wherever the exe and its
// PDB are copied together and whatever the working folder; without the PDB
// frames come back without names. Inlined calls are not expanded there.
//
// Thread-safety: may be called from any thread; resolution is serialised
// inside (DbgHelp is single-threaded, and libdw's loaded state is shared).
#pragma once

#include <string>
#include <vector>

namespace snstock::platform {

struct StackFrame {
  // As the debug information names it: for a function called out of line
  // its demangled signature (Linux) or qualified name (Windows); for a call
  // inlined into the next frame, the name the source gives it.
  std::string function;
  std::string file;  // full source path; empty when unknown
  unsigned line = 0;  // 0 when unknown
  bool inlined = false;
};

// Innermost first, starting with the caller of currentStack(); frames the
// system could not name are kept with empty names.
std::vector<StackFrame> currentStack();

}  // namespace snstock::platform
