/*
 * Puts test doubles behind the platform layer's seam: a clock that moves only when told to, and
 * file steps that fail on demand. The seam takes plain functions, so each double keeps its state
 * in one global, which the constructor prepares before installing its functions and the destructor
 * leaves behind when it resets the seam. File calls that are not to fail go on to the native
 * functions.
 */
#include "seam_clock.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace vornu_test {

namespace {

// The seam's entries are plain functions: their state lives here.
struct ClockState {
  std::atomic<uint32_t> tick{1};
  std::mutex mutex;  // guards local and sleeps, and orders the notifications
  SysTime local{};
  // Not reset by a new ManualClock; WaitSleeps therefore measures from the value it finds.
  long sleeps = 0;
  std::condition_variable slept;
};
ClockState g_clock;

uint32_t ClockTick() { return g_clock.tick.load(); }

void ClockLocalTime(SysTime* now) {
  std::lock_guard<std::mutex> hold(g_clock.mutex);
  *now = g_clock.local;
}

// Returns at once whatever the duration and leaves the tick alone; the yield gives the thread that
// advances the clock a chance to run.
void ClockSleep(uint32_t) {
  {
    std::lock_guard<std::mutex> hold(g_clock.mutex);
    ++g_clock.sleeps;
  }
  g_clock.slept.notify_all();
  std::this_thread::yield();
}

struct FaultState {
  std::mutex mutex;
  std::string path_part;
  // Writes and flushes get a stream and no path, so the streams opened on matching paths are
  // remembered here.
  std::vector<FILE*> tracked;
  long counts[FileFaults::kSteps] = {};
  FileFaults::Step step = FileFaults::kWrite;
  long at = 0;
  bool always = false;
  SysSeam native{};
};
FaultState g_faults;

bool Matches(const char* path) {
  return path != nullptr && std::string(path).find(g_faults.path_part) != std::string::npos;
}

// Counts a step; true when it is to fail. Call with the mutex held.
bool CountAndFail(FileFaults::Step step) {
  // Counted even when no fault is set. With at = 2 the second step fails and the third passes;
  // with always, the third and later ones fail too.
  const long n = ++g_faults.counts[step];
  if (g_faults.at == 0 || g_faults.step != step) return false;
  return g_faults.always ? n >= g_faults.at : n == g_faults.at;
}

bool Tracked(FILE* file) {
  return std::find(g_faults.tracked.begin(), g_faults.tracked.end(), file) !=
         g_faults.tracked.end();
}

FILE* FaultOpen(const char* path, const char* mode) {
  FILE* file = g_faults.native.open_file(path, mode);
  // Taken after the native open, so a slow open does not hold up other threads' file steps.
  std::lock_guard<std::mutex> hold(g_faults.mutex);
  if (file != nullptr && Matches(path)) g_faults.tracked.push_back(file);
  return file;
}

FILE* FaultCreateNew(const char* path) {
  FILE* file = g_faults.native.create_new_file(path);
  std::lock_guard<std::mutex> hold(g_faults.mutex);
  if (file != nullptr && Matches(path)) g_faults.tracked.push_back(file);
  return file;
}

size_t FaultWrite(FILE* file, const void* data, size_t size) {
  {
    std::lock_guard<std::mutex> hold(g_faults.mutex);
    // A failed write reports 0 bytes and never reaches the native function, so the file gets none
    // of the data.
    if (Tracked(file) && CountAndFail(FileFaults::kWrite)) return 0;
  }
  return g_faults.native.write_file(file, data, size);
}

int32_t FaultFlush(FILE* file) {
  {
    std::lock_guard<std::mutex> hold(g_faults.mutex);
    if (Tracked(file)) {
      // A stream is flushed once, right before it is closed: a later
      // stream may reuse its address.
      std::erase(g_faults.tracked, file);
      if (CountAndFail(FileFaults::kFlush)) return -1;
    }
  }
  return g_faults.native.flush_file(file);
}

int32_t FaultRename(const char* from, const char* to) {
  {
    std::lock_guard<std::mutex> hold(g_faults.mutex);
    // A rename counts once even if both names match.
    if ((Matches(from) || Matches(to)) && CountAndFail(FileFaults::kRename)) return -1;
  }
  return g_faults.native.replace_file(from, to);
}

}  // namespace

SysTime LocalAt(int year, int month, int day, int hour, int minute, int second) {
  std::tm date{};
  date.tm_year = year - 1900;
  date.tm_mon = month - 1;
  date.tm_mday = day;
  // Noon keeps a daylight saving change from moving the date, and with it the weekday; the hour
  // asked for goes into the result as given.
  date.tm_hour = 12;
  date.tm_isdst = -1;
  std::mktime(&date);  // fills tm_wday
  return SysTime{static_cast<uint16_t>(year),         static_cast<uint16_t>(month),
                 static_cast<uint16_t>(date.tm_wday), static_cast<uint16_t>(day),
                 static_cast<uint16_t>(hour),         static_cast<uint16_t>(minute),
                 static_cast<uint16_t>(second),       0};
}

namespace {
SysTime RealLocalTime() {
  SysSeam native{};
  sys_GetNativeSeam(&native);
  SysTime now{};
  native.get_local_time(&now);
  return now;
}
}  // namespace

ManualClock::ManualClock(uint32_t tick) : ManualClock(tick, RealLocalTime()) {}

ManualClock::ManualClock(uint32_t tick, SysTime local) {
  // The state is complete before the seam is installed, so no caller reads a leftover tick or
  // time.
  g_clock.tick.store(tick);
  {
    std::lock_guard<std::mutex> hold(g_clock.mutex);
    g_clock.local = local;
  }
  SysSeam seam{};
  seam.get_tick_count = &ClockTick;
  seam.get_local_time = &ClockLocalTime;
  seam.sleep = &ClockSleep;
  sys_SetSeam(&seam);
}

ManualClock::~ManualClock() { sys_SetSeam(nullptr); }

void ManualClock::Advance(uint32_t milliseconds) {
  uint32_t next = g_clock.tick.load() + milliseconds;
  // The sum wraps at 32 bits: from 4294967295 an advance of 1 gives 0, which becomes 1.
  if (next == 0) next = 1;  // the tick skips 0
  g_clock.tick.store(next);
}

void ManualClock::SetLocalTime(const SysTime& local) {
  std::lock_guard<std::mutex> hold(g_clock.mutex);
  g_clock.local = local;
}

uint32_t ManualClock::tick() const { return g_clock.tick.load(); }

// Waits for count more sleeps from now on: with 5 already counted and count 2, it ends at 7. False
// when guard runs out first.
bool ManualClock::WaitSleeps(int count, std::chrono::seconds guard) {
  std::unique_lock<std::mutex> hold(g_clock.mutex);
  const long until = g_clock.sleeps + count;
  return g_clock.slept.wait_for(hold, guard, [&] { return g_clock.sleeps >= until; });
}

FileFaults::FileFaults(std::string path_part) {
  {
    std::lock_guard<std::mutex> hold(g_faults.mutex);
    g_faults.path_part = std::move(path_part);
    g_faults.tracked.clear();
    std::fill(std::begin(g_faults.counts), std::end(g_faults.counts), 0);
    g_faults.at = 0;
    // Fetched before the seam is set, since the replacements call through it from their first use.
    sys_GetNativeSeam(&g_faults.native);
  }
  SysSeam seam{};
  seam.open_file = &FaultOpen;
  seam.create_new_file = &FaultCreateNew;
  seam.write_file = &FaultWrite;
  seam.flush_file = &FaultFlush;
  seam.replace_file = &FaultRename;
  sys_SetSeam(&seam);
}

FileFaults::~FileFaults() { sys_SetSeam(nullptr); }

// Counting starts over, so at is relative to this call; 0 turns failing off while the steps are
// still counted.
void FileFaults::FailAt(Step step, long at, bool always) {
  std::lock_guard<std::mutex> hold(g_faults.mutex);
  g_faults.step = step;
  g_faults.at = at;
  g_faults.always = always;
  std::fill(std::begin(g_faults.counts), std::end(g_faults.counts), 0);
}

long FileFaults::Count(Step step) const {
  std::lock_guard<std::mutex> hold(g_faults.mutex);
  return g_faults.counts[step];
}

void FileFaults::ResetCounts() {
  std::lock_guard<std::mutex> hold(g_faults.mutex);
  std::fill(std::begin(g_faults.counts), std::end(g_faults.counts), 0);
}

}  // namespace vornu_test
