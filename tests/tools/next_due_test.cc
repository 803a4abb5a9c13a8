// When a rule is next due, against the module's due test: the first matching
// local minute, or an interval after the last run.
#include <gtest/gtest.h>

#include "file_times.h"
#include "next_due.h"

namespace vornu::cli {
namespace {

using vornu_test::LocalAt;

TEST(NextDue, CalendarAndIntervalSchedules) {
  const time_t now = LocalAt(2026, 12, 24, 10, 0);  // a Thursday
  const struct {
    const char* name;
    // In order: interval in minutes, day of the month, weekday mask with Monday as bit 0, and time
    // as hours * 100 + minutes. So 1130 is 11:30, and 1 | 16 is Monday and Friday. Day and mask
    // must both match: the 31st on a Sunday passes over Thursday 31 December for 31 January.
    VornuSchedule schedule;
    // A run within the current minute moves a calendar rule to its next match. An interval counts
    // from here: a run 60 s ago with 15 minutes leaves 14, and an overdue one gives now, not a
    // past time.
    std::optional<time_t> last_run;
    std::optional<time_t> due;
  } cases[] = {
      {"later today", {0, 0, 0, 1130}, std::nullopt, LocalAt(2026, 12, 24, 11, 30)},
      {"passed today: tomorrow", {0, 0, 0, 300}, std::nullopt, LocalAt(2026, 12, 25, 3, 0)},
      {"in this minute, not run yet", {0, 0, 0, 1000}, std::nullopt, LocalAt(2026, 12, 24, 10, 0)},
      {"in this minute, run", {0, 0, 0, 1000}, now, LocalAt(2026, 12, 25, 10, 0)},
      {"mondays and fridays", {0, 0, 1 | 16, 300}, std::nullopt, LocalAt(2026, 12, 25, 3, 0)},
      {"sundays only (bit 6)", {0, 0, 64, 300}, std::nullopt, LocalAt(2026, 12, 27, 3, 0)},
      {"the 2nd of a month", {0, 2, 0, 0}, std::nullopt, LocalAt(2027, 1, 2, 0, 0)},
      {"the 31st, skipping short months", {0, 31, 0, 0}, std::nullopt, LocalAt(2026, 12, 31, 0, 0)},
      {"the 31st on a sunday", {0, 31, 64, 600}, std::nullopt, LocalAt(2027, 1, 31, 6, 0)},
      {"a mask of no weekday never matches", {0, 0, 128, 300}, std::nullopt, std::nullopt},
      {"interval, not run yet", {15, 0, 0, 0}, std::nullopt, std::nullopt},
      {"interval after its run", {15, 0, 0, 0}, now - 60, now + 14 * 60},
      {"interval long overdue", {15, 0, 0, 0}, now - 3600, now},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextDue(c.schedule, now, c.last_run), c.due) << c.name;
  }
}

}  // namespace
}  // namespace vornu::cli
