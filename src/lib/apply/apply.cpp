#include "lib/apply/apply.h"

namespace snstock {

void Apply() {}

}  // namespace snstock
