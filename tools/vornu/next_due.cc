#include "next_due.h"

#include <algorithm>
#include <chrono>

#include "host_system.h"

namespace vornu::cli {

namespace {

constexpr int kDaysLooked = 400;  // every day of the month comes within a year

// Bit 0 Monday .. bit 5 Saturday, bit 6 Sunday (tm_wday 0 = Sunday).
bool WeekdayMatches(uint16_t mask, int tm_wday) {
  const int bit = tm_wday == 0 ? 6 : tm_wday - 1;
  return mask == 0 || ((mask >> bit) & 1u) != 0;
}

}  // namespace

std::optional<time_t> NextDue(const VornuSchedule& s, time_t now, std::optional<time_t> last_run) {
  if (s.interval != 0) {
    if (!last_run) return std::nullopt;
    return std::max(now, *last_run + static_cast<time_t>(s.interval) * 60);
  }
  // Days are matched by calendar arithmetic; only a matching day costs a
  // time-zone conversion (a status of many rules did hundreds per rule).
  namespace chrono = std::chrono;
  const tm today = LocalTime(now);
  const chrono::sys_days first{chrono::year{today.tm_year + 1900} /
                               static_cast<int>(today.tm_mon + 1) / today.tm_mday};
  for (int d = 0; d < kDaysLooked; ++d) {
    const chrono::sys_days date = first + chrono::days{d};
    const chrono::year_month_day ymd{date};
    const int mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    if (s.day != 0 && s.day != mday) continue;
    if (!WeekdayMatches(s.wkday, static_cast<int>(chrono::weekday{date}.c_encoding()))) continue;
    tm day{};
    day.tm_year = static_cast<int>(ymd.year()) - 1900;
    day.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    day.tm_mday = mday;
    day.tm_hour = s.time / 100;
    day.tm_min = s.time % 100;
    day.tm_isdst = -1;
    const time_t at = mktime(&day);
    if (at == -1 || at + 59 < now) continue;
    // The minute under way counts unless the rule ran in it.
    if (last_run && *last_run >= at) continue;
    return at;
  }
  return std::nullopt;
}

}  // namespace vornu::cli
