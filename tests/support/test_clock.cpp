#include "test_clock.h"

#include <chrono>

namespace snstock::testing {

platform::LocalTime TestClock::local(platform::WallTime t) const {
  {
    std::lock_guard lock(mu_);
    if (local_) return *local_;
  }
  // The civil calendar of UTC, from the clock's own arithmetic.
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss time{floor<microseconds>(t - day)};
  const auto sub = time.subseconds().count();
  return {static_cast<int>(date.year()), static_cast<int>(static_cast<unsigned>(date.month())),
          static_cast<int>(static_cast<unsigned>(date.day())), static_cast<int>(time.hours().count()),
          static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
          static_cast<int>(weekday{day}.c_encoding()), static_cast<int>(sub / 1000),
          static_cast<int>(sub % 1000)};
}

}  // namespace snstock::testing
