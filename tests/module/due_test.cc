// The due test and the date arithmetic of keep_days, driven inside the
// module's code: as functions of (tick, schedule, slot, local time).
#include <gtest/gtest.h>

#include "cleanup.h"
#include "due_test.h"
#include "seam_clock.h"

namespace vornu {
namespace {

VornuSchedule Interval(uint16_t minutes) { return VornuSchedule{minutes, 0, 0, 0}; }
VornuSchedule At(uint16_t day, uint16_t wkday, uint16_t time) {
  return VornuSchedule{0, day, wkday, time};
}

// 2024-03-04 was a Monday.
SysTime Local(uint16_t year, uint16_t month, uint16_t day, uint16_t day_of_week, uint16_t hour,
              uint16_t minute) {
  return SysTime{year, month, day_of_week, day, hour, minute, 0, 0};
}

TEST(DueTest, TickZeroIsAlwaysDueAndLeavesTheSlot) {
  uint32_t slot = 12345;
  const SysTime noon = Local(2024, 3, 4, 1, 12, 0);
  EXPECT_TRUE(IsDueAt(0, Interval(5), slot, noon));
  EXPECT_TRUE(IsDueAt(0, At(0, 0, 800), slot, noon));
  EXPECT_EQ(slot, 12345u);
}

TEST(DueTest, IntervalRunsAtTheFirstPassThenEveryInterval) {
  const SysTime any = Local(2024, 3, 4, 1, 12, 0);
  uint32_t slot = 0;
  EXPECT_TRUE(IsDueAt(1000, Interval(1), slot, any));  // fresh entry: at once
  EXPECT_EQ(slot, 1000u);
  EXPECT_FALSE(IsDueAt(1001, Interval(1), slot, any));
  EXPECT_FALSE(IsDueAt(60999, Interval(1), slot, any));
  EXPECT_TRUE(IsDueAt(61000, Interval(1), slot, any));
  EXPECT_EQ(slot, 61000u);
  EXPECT_FALSE(IsDueAt(61000 + 1440u * 60000 - 1, Interval(1440), slot, any));
  EXPECT_TRUE(IsDueAt(61000 + 1440u * 60000, Interval(1440), slot, any));
}

TEST(DueTest, IntervalSurvivesTheTickWrap) {
  const SysTime any = Local(2024, 3, 4, 1, 12, 0);
  uint32_t slot = 0xFFFFFFFFu - 30000;                   // 30,001 ms before the wrap to 0
  EXPECT_FALSE(IsDueAt(10000, Interval(1), slot, any));  // 40 s later
  EXPECT_FALSE(IsDueAt(29998, Interval(1), slot, any));
  EXPECT_TRUE(IsDueAt(29999, Interval(1), slot, any));  // 60,000 ms later
  EXPECT_EQ(slot, 29999u);
}

TEST(DueTest, RebuildResetsSlotsSoIntervalEntriesRunAgainAtOnce) {
  const SysTime any = Local(2024, 3, 4, 1, 12, 0);
  uint32_t slot = 0;
  ASSERT_TRUE(IsDueAt(5000, Interval(60), slot, any));
  ASSERT_FALSE(IsDueAt(6000, Interval(60), slot, any));
  uint32_t rebuilt = 0;  // a rebuilt entry starts with slot 0
  EXPECT_TRUE(IsDueAt(6000, Interval(60), rebuilt, any));
  // A time-of-day entry rebuilt within its minute runs a second time.
  uint32_t daily = 0;
  const SysTime at_eight = Local(2024, 3, 4, 1, 8, 0);
  ASSERT_TRUE(IsDueAt(7000, At(0, 0, 800), daily, at_eight));
  ASSERT_FALSE(IsDueAt(7050, At(0, 0, 800), daily, at_eight));
  uint32_t daily_rebuilt = 0;
  EXPECT_TRUE(IsDueAt(7100, At(0, 0, 800), daily_rebuilt, at_eight));
}

TEST(DueTest, TimeOfDayRunsOncePerMinute) {
  uint32_t slot = 0;
  const VornuSchedule s = At(0, 0, 930);
  EXPECT_FALSE(IsDueAt(1, s, slot, Local(2024, 3, 4, 1, 9, 29)));
  EXPECT_TRUE(IsDueAt(2, s, slot, Local(2024, 3, 4, 1, 9, 30)));
  EXPECT_FALSE(IsDueAt(3, s, slot, Local(2024, 3, 4, 1, 9, 30)));
  EXPECT_FALSE(IsDueAt(4, s, slot, Local(2024, 3, 4, 1, 9, 30)));
  EXPECT_FALSE(IsDueAt(5, s, slot, Local(2024, 3, 4, 1, 9, 31)));
  EXPECT_EQ(slot, 0u);
  EXPECT_TRUE(IsDueAt(6, s, slot, Local(2024, 3, 5, 2, 9, 30)));  // next day
}

TEST(DueTest, TimeZeroIsMidnight) {
  uint32_t slot = 0;
  const VornuSchedule s = At(0, 0, 0);
  EXPECT_FALSE(IsDueAt(1, s, slot, Local(2024, 3, 4, 1, 23, 59)));
  EXPECT_TRUE(IsDueAt(2, s, slot, Local(2024, 3, 5, 2, 0, 0)));
  EXPECT_FALSE(IsDueAt(3, s, slot, Local(2024, 3, 5, 2, 0, 0)));
  EXPECT_FALSE(IsDueAt(4, s, slot, Local(2024, 3, 5, 2, 0, 1)));
}

TEST(DueTest, DayThirtyOneOnlyOnTheThirtyFirst) {
  const VornuSchedule s = At(31, 0, 930);
  uint32_t slot = 0;
  EXPECT_TRUE(IsDueAt(1, s, slot, Local(2024, 3, 31, 0, 9, 30)));
  slot = 0;
  EXPECT_FALSE(IsDueAt(1, s, slot, Local(2024, 4, 30, 2, 9, 30)));  // April has no 31st
  EXPECT_FALSE(IsDueAt(1, s, slot, Local(2024, 5, 1, 3, 9, 30)));
  EXPECT_FALSE(IsDueAt(1, s, slot, Local(2024, 3, 30, 6, 9, 30)));
  EXPECT_TRUE(IsDueAt(1, s, slot, Local(2024, 5, 31, 5, 9, 30)));
}

TEST(DueTest, WeekdayMasks) {
  const SysTime monday = Local(2024, 3, 4, 1, 7, 0);
  const SysTime tuesday = Local(2024, 3, 5, 2, 7, 0);
  const SysTime saturday = Local(2024, 3, 9, 6, 7, 0);
  const SysTime sunday = Local(2024, 3, 10, 0, 7, 0);
  auto due = [](uint16_t mask, const SysTime& now) {
    uint32_t slot = 0;
    return IsDueAt(1, At(0, mask, 700), slot, now);
  };
  EXPECT_TRUE(due(1, monday));
  EXPECT_FALSE(due(1, tuesday));
  EXPECT_FALSE(due(1, saturday));
  EXPECT_FALSE(due(1, sunday));
  EXPECT_TRUE(due(32, saturday));
  EXPECT_FALSE(due(32, sunday));
  EXPECT_FALSE(due(32, monday));
  // Bit 6 stands for Sunday; bit 7 matches no day.
  EXPECT_TRUE(due(64, sunday));
  EXPECT_FALSE(due(64, saturday));
  EXPECT_FALSE(due(128, sunday));
  EXPECT_FALSE(due(128, monday));
  EXPECT_TRUE(due(1 | 32 | 64, sunday));
  EXPECT_TRUE(due(254, saturday));
  EXPECT_FALSE(due(254, monday));
  // Right weekday, wrong minute.
  uint32_t slot = 0;
  EXPECT_FALSE(IsDueAt(1, At(0, 1, 701), slot, monday));
}

TEST(DueTest, IsDueReadsTheLocalClockForTimeOfDay) {
  vornu_test::ManualClock clock(5000, vornu_test::LocalAt(2024, 3, 4, 3, 0));
  uint32_t slot = 0;
  EXPECT_TRUE(IsDue(clock.tick(), At(0, 0, 300), slot));
  EXPECT_FALSE(IsDue(clock.tick(), At(0, 0, 300), slot)) << "served in this minute";
  // The clock is read again once the tick has moved on.
  clock.SetLocalTime(vornu_test::LocalAt(2024, 3, 4, 3, 1));
  clock.Advance(60000);
  EXPECT_FALSE(IsDue(clock.tick(), At(0, 0, 300), slot));
  EXPECT_TRUE(IsDue(clock.tick(), At(0, 0, 301), slot));
  EXPECT_TRUE(IsDue(0, At(0, 0, 1200), slot)) << "a manual run is always due";
  uint32_t fresh = 0;
  EXPECT_TRUE(IsDue(clock.tick(), Interval(3), fresh));
}

// After a restart an interval entry is due by its last run, kept as a local
// minute: the slot it gets makes the due test pass exactly interval minutes
// after that run.
TEST(DueTest, AnIntervalEntryIsDueByItsLastRunAfterARestart) {
  const int64_t noon = LocalMinute(Local(2024, 3, 4, 1, 12, 0));
  EXPECT_EQ(LocalMinute(Local(2024, 3, 5, 2, 0, 0)) - LocalMinute(Local(2024, 3, 4, 1, 23, 59)), 1);
  EXPECT_EQ(LocalMinute(Local(1970, 1, 1, 4, 0, 1)), 1);
  const uint32_t tick = 50u * 60000u;
  struct Case {
    int64_t last_run;
    int64_t now;
    bool due_at_once;
    uint32_t due_after_ms;  // from tick, when not at once
  } cases[] = {
      {noon, noon + 20, false, 40u * 60000u},  // ran 20 minutes ago: due in 40
      {noon, noon, false, 60u * 60000u},
      {noon, noon + 60, true, 0},    // its interval has passed
      {noon, noon + 5000, true, 0},  // long ago
      {noon + 10, noon, true, 0},    // a run in the future: the clock went back
      {0, noon, true, 0},            // never ran
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now - c.last_run);
    uint32_t slot = IntervalSlotAfter(tick, 60, c.last_run, c.now);
    if (c.due_at_once) {
      EXPECT_EQ(slot, 0u);
      continue;
    }
    EXPECT_FALSE(
        IsDueAt(tick + c.due_after_ms - 1, Interval(60), slot, Local(2024, 3, 4, 1, 0, 0)));
    EXPECT_TRUE(IsDueAt(tick + c.due_after_ms, Interval(60), slot, Local(2024, 3, 4, 1, 0, 0)));
  }
}

TEST(AddDays, CalendarArithmetic) {
  EXPECT_EQ(AddDays(20240304, 0), 20240304);
  EXPECT_EQ(AddDays(20240304, 1), 20240305);
  EXPECT_EQ(AddDays(20240228, 1), 20240229);  // leap year
  EXPECT_EQ(AddDays(20230228, 1), 20230301);
  EXPECT_EQ(AddDays(19000228, 1), 19000301);  // divisible by 100, not 400
  EXPECT_EQ(AddDays(20000228, 1), 20000229);  // divisible by 400
  EXPECT_EQ(AddDays(20241231, 1), 20250101);
  EXPECT_EQ(AddDays(20240131, 30), 20240301);
  EXPECT_EQ(AddDays(20240101, 366), 20250101);
  EXPECT_EQ(AddDays(20240101, 36524), 21240101);  // 100 years, 24 leap days (not 2100)
}

// The month-by-month loop, the reference for the day numbers.
int64_t AddDaysByMonths(int64_t date, uint32_t days) {
  int32_t k = static_cast<int32_t>(days);
  int64_t y = date / 10000, m = date / 100 % 100, d = date % 100;
  while (k > 0) {
    static const int kLength[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int64_t length = kLength[m - 1];
    if (m == 2 && y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) length = 29;
    if (d + k <= length) return y * 10000 + m * 100 + d + k;
    k = static_cast<int32_t>(d + k - length - 1);
    d = 1;
    if (++m > 12) {
      m = 1;
      ++y;
    }
  }
  return y * 10000 + m * 100 + d;
}

TEST(AddDays, AgreesWithTheMonthLoop) {
  for (int64_t start : {19991231, 20000101, 20240115, 20240229, 20231130, 21000228}) {
    for (uint32_t k : {1u, 2u, 27u, 28u, 29u, 30u, 31u, 59u, 60u, 365u, 366u, 1000u, 40000u}) {
      EXPECT_EQ(AddDays(start, k), AddDaysByMonths(start, k)) << start << " + " << k;
    }
  }
}

TEST(AddDays, HugeCountsAreFastAndTwoToThe31CountsAsZero) {
  EXPECT_EQ(AddDays(20240304, 0x80000000u), 20240304);
  EXPECT_EQ(AddDays(20240304, 0xFFFFFFFFu), 20240304);
  // 2^31 - 1 days: millions of years on, computed at once.
  EXPECT_GT(AddDays(20240304, 0x7FFFFFFFu), int64_t{50000000000});
}

}  // namespace
}  // namespace vornu
