#include "next_due.h"

#include <algorithm>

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
  const tm today = LocalTime(now);
  for (int d = 0; d < kDaysLooked; ++d) {
    tm day = today;
    day.tm_mday += d;
    day.tm_hour = s.time / 100;
    day.tm_min = s.time % 100;
    day.tm_sec = 0;
    day.tm_isdst = -1;
    const time_t at = mktime(&day);  // normalises day, its weekday included
    if (at == -1 || at + 59 < now) continue;
    // The minute under way counts unless the rule ran in it.
    if (last_run && *last_run >= at) continue;
    if ((s.day == 0 || s.day == day.tm_mday) && WeekdayMatches(s.wkday, day.tm_wday)) return at;
  }
  return std::nullopt;
}

}  // namespace vornu::cli
