/*
 * Fills a local tm through localtime_r, avoiding localtime's shared static buffer.
 */
#include "platform/clock.h"

namespace snstock::platform {

std::tm localCalendar(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace snstock::platform
