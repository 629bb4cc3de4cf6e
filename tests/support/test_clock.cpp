#include "test_clock.h"

#include <ctime>

namespace snstock::testing {

platform::LocalTime TestClock::local(platform::WallTime t) const {
  {
    std::lock_guard lock(mu_);
    if (local_) return *local_;
  }
  using namespace std::chrono;
  const auto secs = time_point_cast<seconds>(t);
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  const auto sub = duration_cast<microseconds>(t - secs).count();
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
          tm.tm_wday, static_cast<int>(sub / 1000), static_cast<int>(sub % 1000)};
}

}  // namespace snstock::testing
