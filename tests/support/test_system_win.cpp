// What the unit suites ask of the system on Windows: the environment. The
// suites that start child processes run on the build's host only.
#include <cstdlib>

#include "test_support.h"

namespace snstock::testing {

// An empty value removes the variable (the C runtime's rule).
void setEnv(const std::string& name, const char* value) {
  ::_putenv_s(name.c_str(), value != nullptr ? value : "");
}

int openHandles(const std::filesystem::path&) { return -1; }

}  // namespace snstock::testing
