// Time and faults for tests, through kelpra's seam: a clock the test moves
// and file steps that fail on request. Each installs its entries for its
// own lifetime and puts the platform's own back after; one at a time.
#ifndef VORNU_TESTS_SUPPORT_SEAM_CLOCK_H_
#define VORNU_TESTS_SUPPORT_SEAM_CLOCK_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "kelpra.h"

namespace vornu_test {

// A local time, day_of_week from the date.
SysTime LocalAt(int year, int month, int day, int hour, int minute, int second = 0);

// The tick and the local time stand still until the test moves them;
// sys_Sleep returns at once (after a yield) and is counted, so a test waits
// for the scheduler's passes instead of for time.
class ManualClock {
 public:
  // The local time starts as the real one, so that file ages still count.
  explicit ManualClock(uint32_t tick = 1000000);
  ManualClock(uint32_t tick, SysTime local);
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  // Moves the tick on (the local time stays).
  void Advance(uint32_t milliseconds);
  void SetLocalTime(const SysTime& local);
  uint32_t tick() const;

  // Waits until sys_Sleep has been entered `count` more times. A scheduler
  // pass ends in one sleep, so after a change of the clock two sleeps mean
  // one whole pass saw it. False when that does not come within `guard`,
  // which only bounds a hang.
  bool WaitSleeps(int count, std::chrono::seconds guard = std::chrono::seconds(60));
};

// Makes the write, flush (fsync) and rename steps on files whose path holds
// `path_part` fail: the `at`-th step of its kind once, or (always) that one
// and every later one. Counts the steps of each kind as they come.
class FileFaults {
 public:
  enum Step { kWrite, kFlush, kRename, kSteps };

  explicit FileFaults(std::string path_part);
  ~FileFaults();
  FileFaults(const FileFaults&) = delete;
  FileFaults& operator=(const FileFaults&) = delete;

  // at 0: none fails.
  void FailAt(Step step, long at, bool always);
  long Count(Step step) const;
  void ResetCounts();
};

}  // namespace vornu_test

#endif  // VORNU_TESTS_SUPPORT_SEAM_CLOCK_H_
