// When a rule is next due, as the module's due test decides it: calendar
// rules in the first matching local minute, interval rules an interval after
// their last run (or at the scheduler's next pass when none was seen).
#ifndef VORNU_TOOLS_VORNU_NEXT_DUE_H_
#define VORNU_TOOLS_VORNU_NEXT_DUE_H_

#include <ctime>
#include <optional>

#include "vornu.h"

namespace vornu::cli {

// The next time the schedule is due after now; nullopt for an interval rule
// that has not run (due at the next pass) or a calendar schedule that never
// matches (day 31 every month still matches some month; a weekday mask of
// no day never does).
std::optional<time_t> NextDue(const VornuSchedule& schedule, time_t now,
                              std::optional<time_t> last_run);

}  // namespace vornu::cli

#endif  // VORNU_TOOLS_VORNU_NEXT_DUE_H_
