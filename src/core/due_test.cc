// The due test, shared by cleanup and backup entries.
#include "due_test.h"

namespace vornu {

namespace {

constexpr uint32_t kMsPerMinute = 60000;
// Local time is read at most once per this many milliseconds of tick count
// on one thread: an idle scheduler tests every entry every 50 ms, and the
// clock conversion would otherwise dominate its cost.
constexpr uint32_t kLocalTimeReuseMs = 10;

// Weekday mask bit of a day of the week (0 = Sunday): bit 0 Monday up to
// bit 5 Saturday, and bit 6 Sunday, our choice.
unsigned WeekdayBit(unsigned day_of_week) { return day_of_week == 0 ? 6u : day_of_week - 1; }

const SysTime& CachedLocalTime() {
  thread_local SysTime cached{};
  thread_local uint32_t cached_tick = 0;
  thread_local bool valid = false;
  const uint32_t tick = sys_GetTickCount();
  if (!valid || tick - cached_tick >= kLocalTimeReuseMs) {
    sys_GetLocalTime(&cached);
    cached_tick = tick;
    valid = true;
  }
  return cached;
}

bool IsIntervalDue(uint32_t tick, uint16_t interval, uint32_t& slot) {
  if (slot != 0 && tick - slot < static_cast<uint32_t>(interval) * kMsPerMinute) return false;
  slot = tick;  // never 0: kelpra's tick skips 0
  return true;
}

}  // namespace

int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

int64_t LocalMinute(const SysTime& now) {
  return DaysFromCivil(now.year, now.month, now.day) * 1440 + now.hour * 60 + now.minute;
}

uint32_t IntervalSlotAfter(uint32_t tick, uint16_t interval, int64_t last_run, int64_t now) {
  const int64_t elapsed = now - last_run;
  if (last_run == 0 || elapsed < 0 || elapsed >= interval) return 0;
  const uint32_t slot = tick - static_cast<uint32_t>(elapsed) * kMsPerMinute;
  return slot != 0 ? slot : 1;
}

bool IsDueAt(uint32_t tick, const VornuSchedule& schedule, uint32_t& slot, const SysTime& now) {
  if (tick == 0) return true;
  if (schedule.interval != 0) return IsIntervalDue(tick, schedule.interval, slot);
  const bool day_matches = schedule.day == 0 || schedule.day == now.day;
  const bool weekday_matches =
      schedule.wkday == 0 ||
      (now.day_of_week <= 6 && ((schedule.wkday >> WeekdayBit(now.day_of_week)) & 1u) != 0);
  const bool in_minute = now.hour * 100u + now.minute == schedule.time;
  if (day_matches && weekday_matches && in_minute) {
    if (slot != 0) return false;  // this minute has been served
    slot = 1;
    return true;
  }
  // Outside the minute (on any day) the mark is cleared, so the next
  // matching minute runs again.
  slot = 0;
  return false;
}

bool IsDue(uint32_t tick, const VornuSchedule& schedule, uint32_t& slot) {
  if (tick == 0) return true;
  if (schedule.interval != 0) return IsIntervalDue(tick, schedule.interval, slot);
  return IsDueAt(tick, schedule, slot, CachedLocalTime());
}

}  // namespace vornu
