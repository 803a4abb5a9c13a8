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
bool IsDue(uint32_t tick, const VornuSchedule& schedule, uint32_t& slot);
bool IsDueAt(uint32_t tick, const VornuSchedule& schedule, uint32_t& slot, const SysTime& now);

}  // namespace vornu

#endif  // VORNU_CORE_DUE_TEST_H_
