/*
 * Breaks a time into local calendar fields, without a shared static buffer.
 */
#include "platform/clock.h"

namespace snstock::platform {

std::tm localCalendar(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

}  // namespace snstock::platform
