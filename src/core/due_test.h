// The due test, shared by cleanup and backup entries.
#ifndef VORNU_CORE_DUE_TEST_H_
#define VORNU_CORE_DUE_TEST_H_

#include <cstdint>

#include "kelpra.h"
#include "vornu.h"

namespace vornu {

// The due test. tick 0 (manual run) is always due and leaves the
// slot alone. An interval schedule is due when the slot is 0 (fresh entry)
// or when tick - slot >= interval x 60,000 (unsigned, so the wrap of the
// tick after 49.7 days does no harm); the slot then takes the tick. Any
// other schedule is due once in its minute HHMM of a matching day: day of
// the month (0 = any), weekday mask (0 = any; bit 0 Monday ... bit 5
// Saturday, bit 6 Sunday), the slot marking the minute as served.
// IsDue reads the local time (only when it needs it); IsDueAt is the same
// test at a given local time.
// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil); a day beyond its month's length counts on into the next.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day);
// The minutes since 1970-01-01 00:00 of a local date and time, counted on
// the local calendar: the clock of the schedule state kept across restarts.
int64_t LocalMinute(const SysTime& now);

// The slot of an interval entry whose last run was at local minute
// last_run, for a due test at tick made at local minute now: due once
// interval minutes have passed since that run. 0 (due at once) when the
// run lies in the future or an interval or more ago.
uint32_t IntervalSlotAfter(uint32_t tick, uint16_t interval, int64_t last_run, int64_t now);

bool IsDue(uint32_t tick, const VornuSchedule& schedule, uint32_t& slot);
bool IsDueAt(uint32_t tick, const VornuSchedule& schedule, uint32_t& slot, const SysTime& now);

}  // namespace vornu

#endif  // VORNU_CORE_DUE_TEST_H_
