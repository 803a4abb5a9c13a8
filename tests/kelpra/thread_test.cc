// Threads, locks and clocks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <thread>

#include "kelpra.h"

namespace {

using Clock = std::chrono::steady_clock;

// A routine that waits until released, then records that it ended.
struct Gate {
  // A promise can be set only once, so each Gate releases its routine a single time.
  std::promise<void> open;
  // get_future() may be called only once, and members are initialised in the order declared, so
  // this one must stay below open.
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<bool> ended{false};

  // The argument must be a Gate that outlives the routine; null would be dereferenced. Setting
  // ended is the last touch of the gate, so a test that has seen it true may let the Gate go out
  // of scope.
  static uint32_t Run(void* argument) {
    auto* gate = static_cast<Gate*>(argument);
    gate->opened.wait();
    gate->ended = true;
    return 0;
  }
};

TEST(Thread, WaitTimesOutWhileRunningThenSeesTheEnd) {
  Gate gate;
  const sys_handle thread = sys_CreateThread(&Gate::Run, &gate, 0);
  ASSERT_NE(thread, 0);
  const auto start = Clock::now();
  EXPECT_EQ(sys_WaitForSingleObject(thread, 50), KELPRA_WAIT_TIMEOUT);
  // Only a lower bound, with 5 ms of slack for clock differences: a loaded machine may wake late,
  // which is no failure.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(45));
  EXPECT_EQ(sys_WaitForSingleObject(thread, 0), KELPRA_WAIT_TIMEOUT);

  // Two other threads wait on the same handle; both see the end.
  auto waiter = [thread] { return sys_WaitForSingleObject(thread, KELPRA_INFINITE); };
  // The async policy gives each waiter its own thread; a deferred one would run only inside get(),
  // so the two waits would not overlap.
  auto first = std::async(std::launch::async, waiter);
  auto second = std::async(std::launch::async, waiter);
  // Must come before the get() calls, which would otherwise block forever on the infinite waits.
  gate.open.set_value();
  EXPECT_EQ(first.get(), KELPRA_WAIT_OBJECT_0);
  EXPECT_EQ(second.get(), KELPRA_WAIT_OBJECT_0);
  EXPECT_TRUE(gate.ended);
  // The end is a lasting state: the two earlier waits did not use it up.
  EXPECT_EQ(sys_WaitForSingleObject(thread, 0), KELPRA_WAIT_OBJECT_0);

  EXPECT_NE(sys_CloseHandle(thread), 0);
  EXPECT_EQ(sys_CloseHandle(thread), 0);  // closed once only
  EXPECT_EQ(sys_WaitForSingleObject(thread, 0), KELPRA_WAIT_FAILED);
}

TEST(Thread, ClosingARunningThreadDetachesIt) {
  Gate gate;
  const sys_handle thread = sys_CreateThread(&Gate::Run, &gate, 0);
  ASSERT_NE(thread, 0);
  // The gate is still shut here, so the routine cannot have ended before its handle is closed.
  EXPECT_NE(sys_CloseHandle(thread), 0);
  gate.open.set_value();
  // With the handle closed there is nothing left to wait on, so the test polls ended; the deadline
  // turns a lost thread into a failure instead of a hang.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!gate.ended && Clock::now() < deadline) sys_Sleep(1);
  EXPECT_TRUE(gate.ended);
}

TEST(Thread, RejectsBadArguments) {
  EXPECT_EQ(sys_CreateThread(nullptr, nullptr, 0), 0);
  EXPECT_EQ(sys_CreateThread(&Gate::Run, nullptr, 1), 0);
  EXPECT_EQ(sys_WaitForSingleObject(0, 0), KELPRA_WAIT_FAILED);
  EXPECT_EQ(sys_CloseHandle(0), 0);
}

TEST(Thread, ProcessorCountIsAtLeastOneAndNoMoreThanTheMachineHas) {
  const uint32_t count = sys_GetProcessorCount();
  EXPECT_GE(count, 1u);
  // The standard library returns 0 when it cannot tell, and then there is no upper bound to check.
  const unsigned machine = std::thread::hardware_concurrency();
  if (machine > 0) {
    EXPECT_LE(count, machine);
  }
}

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads) {
  const sys_handle lock = sys_InitializeCriticalSection();
  ASSERT_NE(lock, 0);
  sys_EnterCriticalSection(lock);
  sys_EnterCriticalSection(lock);  // the owner enters again without blocking

  std::atomic<bool> entered{false};
  std::thread other([&] {
    sys_EnterCriticalSection(lock);
    entered = true;
    sys_LeaveCriticalSection(lock);
  });
  // Two entries minus one leave: the owner still holds the lock once.
  sys_LeaveCriticalSection(lock);
  sys_Sleep(50);
  EXPECT_FALSE(entered) << "still held once by its owner";
  // The last hold must go before the join, or both threads would wait forever.
  sys_LeaveCriticalSection(lock);
  other.join();
  EXPECT_TRUE(entered);
  sys_DeleteCriticalSection(lock);
}

TEST(CriticalSection, TryEnterTakesOnlyAFreeOrOwnLock) {
  const sys_handle lock = sys_InitializeCriticalSection();
  ASSERT_NE(lock, 0);
  ASSERT_NE(sys_TryEnterCriticalSection(lock), 0) << "free";
  EXPECT_NE(sys_TryEnterCriticalSection(lock), 0) << "its owner enters again";
  // Starts at a value that neither outcome expects from the first try: 0 afterwards shows that the
  // call really ran.
  int32_t other_entered = -1;
  std::thread([&] { other_entered = sys_TryEnterCriticalSection(lock); }).join();
  EXPECT_EQ(other_entered, 0) << "held by another thread: no wait, no entry";
  sys_LeaveCriticalSection(lock);
  sys_LeaveCriticalSection(lock);
  std::thread([&] {
    other_entered = sys_TryEnterCriticalSection(lock);
    // Whatever this thread took it must also leave, as the lock is deleted below.
    if (other_entered != 0) sys_LeaveCriticalSection(lock);
  }).join();
  EXPECT_NE(other_entered, 0) << "left by its owner";
  EXPECT_EQ(sys_TryEnterCriticalSection(0), 0);
  sys_DeleteCriticalSection(lock);
}

// Never 0, never back, and in milliseconds: a tick interval lies within the
// steady-clock intervals just inside and just outside it, give or take one
// step of the tick (GetTickCount moves in 10-16 ms steps). Both readings
// stretch alike under load, so no bound here depends on a quiet machine.
TEST(Clock, TickCountIsMonotonicMilliseconds) {
  constexpr int64_t kStepMs = 17;
  uint32_t previous = sys_GetTickCount();
  for (int i = 0; i < 100000; ++i) {
    const uint32_t tick = sys_GetTickCount();
    ASSERT_NE(tick, 0u);
    // The signed difference orders ticks across the wrap: from 0xFFFFFFFE to 1 gives 3, while from
    // 10 back to 9 gives -1.
    ASSERT_GE(static_cast<int32_t>(tick - previous), 0) << "back from " << previous;  // wraps
    previous = tick;
  }
  const auto outer_start = Clock::now();
  const uint32_t before = sys_GetTickCount();
  const auto inner_start = Clock::now();
  sys_Sleep(60);
  const auto inner_end = Clock::now();
  const uint32_t elapsed = sys_GetTickCount() - before;  // unsigned: survives a wrap
  const auto outer_end = Clock::now();
  using std::chrono::ceil;
  using std::chrono::floor;
  using std::chrono::milliseconds;
  // Rounding down here and up below only widens the accepted range: an inner 60.7 ms and an outer
  // 60.9 ms allow 43 to 78.
  const int64_t inner = floor<milliseconds>(inner_end - inner_start).count();
  const int64_t outer = ceil<milliseconds>(outer_end - outer_start).count();
  EXPECT_GE(static_cast<int64_t>(elapsed), inner - kStepMs);
  EXPECT_LE(static_cast<int64_t>(elapsed), outer + kStepMs);
  EXPECT_GT(elapsed, 0u) << "a sleep of 60 ms spans a step";
}

TEST(Clock, LocalTimeMatchesTheCalendar) {
  const std::time_t before = std::time(nullptr);
  SysTime now{};
  sys_GetLocalTime(&now);
  const std::time_t after = std::time(nullptr);

  std::tm fields{};
  fields.tm_year = now.year - 1900;
  fields.tm_mon = now.month - 1;
  fields.tm_mday = now.day;
  fields.tm_hour = now.hour;
  fields.tm_min = now.minute;
  fields.tm_sec = now.second;
  // Lets mktime work out whether daylight saving time applies.
  fields.tm_isdst = -1;
  // Also fills in tm_wday from the date, which the weekday check below relies on.
  const std::time_t seconds = std::mktime(&fields);
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  EXPECT_EQ(now.day_of_week, fields.tm_wday);  // 0 = Sunday
  EXPECT_LT(now.milliseconds, 1000);
}

}  // namespace
