// Stops and starts from two host threads at once: every started run ends
// exactly once (done or interrupted) before the next one begins, and a
// stopped run reports no more work once its stop has returned.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "task_fixture.h"

namespace vornu_test {
namespace {

constexpr int kStarts = 2000;
constexpr int kFiles = 40;

constexpr char kStopReturned[] = "<stop returned>";

// The messages in arrival order, with the stopper's own marks among them.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> entries;
  void Add(std::string text) {
    std::lock_guard<std::mutex> hold(mutex);
    // A stop with nothing to stop returns at once, again and again: one
    // mark stands for a row of them.
    if (!entries.empty() && entries.back() == text && text == kStopReturned) return;
    entries.push_back(std::move(text));
  }
  static void VORNU_CALL Callback(const char* text, void* context) {
    static_cast<Journal*>(context)->Add(text);
    // A slow host widens every window between a stop and the next start.
    std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
};

class WorkerSlotRaceTest : public TaskTest {};

TEST_F(WorkerSlotRaceTest, EveryRunEndsOnceAndAStoppedRunDoesNothingAfterItsStopReturned) {
  for (int i = 0; i < kFiles; ++i) {
    MakeFile(Dir() / ("kept" + std::to_string(i)), 1, NoonDaysAgo(0));
  }
  ClearRule rule = MakeClearRule();  // keep_days 7: every file stays, each is scanned
  ASSERT_EQ(vornu_add_clear(&rule), VORNU_OK);
  Journal journal;
  ASSERT_EQ(vornu_regist_msg(&Journal::Callback, &journal), VORNU_OK);

  std::atomic<bool> starting{true};
  int started = 0;
  std::thread stopper([&] {
    while (starting.load()) {
      vornu_stop_run();
      journal.Add(kStopReturned);
    }
  });
  while (started < kStarts) {
    if (vornu_man_run(rule.id) == VORNU_OK) ++started;
  }
  starting.store(false);
  stopper.join();
  vornu_stop_run();
  ASSERT_TRUE(WaitIdle());

  const std::string start = Utf8ToGbk("手动执行 ID:" + std::to_string(rule.id));
  const std::string done = Utf8ToGbk("手动执行完成.");
  const std::string interrupted = Utf8ToGbk("手动中断执行.");
  const std::string scanning = Utf8ToGbk("正在扫描:");
  std::lock_guard<std::mutex> hold(journal.mutex);
  int starts = 0;
  int ends = 0;
  int completed = 0;
  bool open = false;           // a run has started and not yet ended
  bool stop_returned = false;  // since the last end
  for (size_t i = 0; i < journal.entries.size(); ++i) {
    const std::string& entry = journal.entries[i];
    if (entry == start) {
      ASSERT_FALSE(open) << "a run began before the previous one ended, entry " << i;
      open = true;
      stop_returned = false;
      ++starts;
    } else if (entry == done || entry == interrupted) {
      ASSERT_TRUE(open) << "an end without a run, entry " << i;
      open = false;
      ++ends;
      completed += entry == done ? 1 : 0;
    } else if (entry == kStopReturned) {
      stop_returned = stop_returned || !open;
    } else if (entry.starts_with(scanning)) {
      // A stopped worker may still be winding down until its stop returns.
      ASSERT_FALSE(stop_returned) << "work after the stop returned, entry " << i;
    }
  }
  EXPECT_FALSE(open);
  EXPECT_EQ(starts, started);
  EXPECT_EQ(ends, started);
  std::printf(
      "[figure] %d starts against a stopping thread: %d completed, %d interrupted, "
      "each ended once\n",
      started, completed, ends - completed);
}

}  // namespace
}  // namespace vornu_test
