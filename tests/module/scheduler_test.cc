// The scheduler service through the exports: start, passes,
// rebuilds, the periodic rule-file write, and every way of stopping.
#include <atomic>

#include "seam_clock.h"
#include "task_fixture.h"

namespace vornu_test {
namespace {

class SchedulerTest : public TaskTest {
 protected:
  // A cleanup rule that runs every minute, with old files to delete.
  ClearRule IntervalRule(const std::string& dir = "clean") {
    ClearRule rule = MakeClearRule(dir);
    rule.keep_days = 1;
    rule.schedule.interval = 1;
    return rule;
  }
};

// A service that stops the scheduler for each manual job and starts it
// again, with rule changes in between: a daily backup rule still writes one
// archive. A changed schedule is due at once again.
TEST_F(SchedulerTest, ADailyRuleRunsOnceAcrossRuleChangesAndManualJobs) {
  ManualClock clock;
  BackupRule daily = MakeBackupRule("daily");
  daily.schedule.interval = 1440;
  ASSERT_EQ(vornu_add_backup(&daily), VORNU_OK);
  ClearRule job = IntervalRule();
  job.enable = 0;  // run by hand only
  ASSERT_EQ(vornu_add_clear(&job), VORNU_OK);
  ASSERT_EQ(vornu_auto_run(), VORNU_OK);
  std::vector<std::string> all = MessagesUntil("备份规则:1(daily) 执行完成.");
  for (int round = 0; round < 10; ++round) {
    for (int change = 0; change < 2; ++change) {
      SetText(job.desc, "job" + std::to_string(round * 2 + change));
      ASSERT_EQ(vornu_update_clear(&job), VORNU_OK);
      ASSERT_TRUE(clock.WaitSleeps(2));  // a whole pass saw the rebuilt lists
    }
    ASSERT_EQ(vornu_stop_run(), VORNU_OK);
    ASSERT_EQ(vornu_man_run(job.id), VORNU_OK);
    for (std::string& text : MessagesUntil("手动执行完成.")) all.push_back(std::move(text));
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(vornu_auto_run(), VORNU_OK);
    ASSERT_TRUE(clock.WaitSleeps(2));
  }
  for (std::string& text : Messages()) all.push_back(std::move(text));
  EXPECT_EQ(CountStartingWith(all, Utf8ToGbk("执行备份规则:1(daily)")), 1);
  // Its schedule changed: due at the next pass.
  daily.schedule.interval = 720;
  ASSERT_EQ(vornu_update_backup(&daily), VORNU_OK);
  MessagesUntil("备份规则:1(daily) 执行完成.");
  EXPECT_EQ(vornu_stop_run(), VORNU_OK);
}

TEST_F(SchedulerTest, NoRuleAtAllIsRefused) {
  EXPECT_EQ(vornu_auto_run(), VORNU_BUSY);
  EXPECT_EQ(vornu_is_run(), 0);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(SchedulerTest, OnlyDisabledRulesEndsByItself) {
  ClearRule rule = MakeClearRule();
  rule.enable = 0;
  ASSERT_EQ(vornu_add_clear(&rule), VORNU_OK);
  ASSERT_EQ(vornu_auto_run(), VORNU_OK);
  const std::vector<std::string> messages = MessagesUntil("无可执行规则，自动退出.");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], Utf8ToGbk("文件监控服务已启动."));
  EXPECT_TRUE(WaitIdle());
  // The slot is free again.
  ASSERT_EQ(vornu_auto_run(), VORNU_OK);
  MessagesUntil("无可执行规则，自动退出.");
  EXPECT_TRUE(WaitIdle());
  EXPECT_EQ(vornu_stop_run(), VORNU_OK);
  EXPECT_TRUE(Messages().empty());  // nothing ran: no interruption message
}

TEST_F(SchedulerTest, IntervalRuleRunsAtOnceAgainAfterItsIntervalAndAfterARuleChange) {
  ManualClock clock;
  MakeFile(Dir() / "old.log", 10, NoonDaysAgo(3));
  ClearRule rule = IntervalRule();
  ASSERT_EQ(vornu_add_clear(&rule), VORNU_OK);
  Messages();
  ASSERT_EQ(vornu_auto_run(), VORNU_OK);
  EXPECT_EQ(vornu_is_run(), 1);
  MessagesUntil("清理规则:1(tidy) 执行完成.");
  EXPECT_FALSE(fs::exists(Dir() / "old.log"));

  // Busy while it runs.
  EXPECT_EQ(vornu_auto_run(), VORNU_BUSY);
  EXPECT_EQ(vornu_man_run(rule.id), VORNU_BUSY);
  EXPECT_EQ(vornu_regist_msg(&MessageLog::Callback, &messages_), VORNU_BUSY);

  // Not again within the minute, at once when it is over...
  clock.Advance(59999);
  ASSERT_TRUE(clock.WaitSleeps(2));
  EXPECT_FALSE(Contains(Messages(), Utf8ToGbk("执行清理规则:1(tidy)")));
  clock.Advance(1);
  MessagesUntil("清理规则:1(tidy) 执行完成.");
  // A change rebuilds the lists: the new rule runs at once, the unchanged
  // one keeps its slot.
  MakeFile(Dir("second") / "old2.log", 10, NoonDaysAgo(3));
  ClearRule second = IntervalRule("second");
  ASSERT_EQ(vornu_add_clear(&second), VORNU_OK);
  const std::vector<std::string> after = MessagesUntil("清理规则:2(tidy) 执行完成.");
  EXPECT_FALSE(Contains(after, Utf8ToGbk("执行清理规则:1(tidy)")));
  EXPECT_FALSE(fs::exists(Dir("second") / "old2.log"));

  EXPECT_EQ(vornu_stop_run(), VORNU_OK);
  EXPECT_EQ(vornu_is_run(), 0);
  EXPECT_EQ(Messages(), std::vector<std::string>{Utf8ToGbk("手动中断执行.")});
  EXPECT_EQ(vornu_stop_run(), VORNU_OK);
  EXPECT_TRUE(Messages().empty());
}

// Time-of-day rules run once in their minute of each matching day.
TEST_F(SchedulerTest, TimeOfDayRuleRunsOnceInItsMinuteOfEachMatchingDay) {
  ManualClock clock(1000000, LocalAt(2024, 3, 4, 2, 59, 30));  // a Monday
  ClearRule rule = MakeClearRule();
  rule.schedule.time = 300;
  rule.schedule.wkday = 1 | 4;  // Monday and Wednesday
  ASSERT_EQ(vornu_add_clear(&rule), VORNU_OK);
  ASSERT_EQ(vornu_auto_run(), VORNU_OK);
  Messages();
  const std::string start = Utf8ToGbk("执行清理规则:1(tidy)");
  struct Step {
    SysTime local;
    int runs;
  };
  const Step steps[] = {
      {LocalAt(2024, 3, 4, 2, 59, 59), 0}, {LocalAt(2024, 3, 4, 3, 0, 0), 1},
      {LocalAt(2024, 3, 4, 3, 0, 59), 0},  {LocalAt(2024, 3, 4, 3, 1, 0), 0},
      {LocalAt(2024, 3, 5, 3, 0, 0), 0},  // Tuesday
      {LocalAt(2024, 3, 5, 3, 1, 0), 0},   {LocalAt(2024, 3, 6, 3, 0, 0), 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.local.day) + " " + std::to_string(step.local.hour) + ":" +
                 std::to_string(step.local.minute) + ":" + std::to_string(step.local.second));
    clock.SetLocalTime(step.local);
    clock.Advance(1000);
    ASSERT_TRUE(clock.WaitSleeps(2));
    if (step.runs == 1) MessagesUntil("清理规则:1(tidy) 执行完成.");
    ASSERT_TRUE(clock.WaitSleeps(2));
    EXPECT_EQ(CountStartingWith(Messages(), start), 0) << "no run but the one awaited";
  }
  EXPECT_EQ(vornu_stop_run(), VORNU_OK);
}

TEST_F(SchedulerTest, DisablingTheLastRuleEndsTheScheduler) {
  ClearRule rule = IntervalRule();
  ASSERT_EQ(vornu_add_clear(&rule), VORNU_OK);
  ASSERT_EQ(vornu_auto_run(), VORNU_OK);
  MessagesUntil("清理规则:1(tidy) 执行完成.");
  ASSERT_EQ(vornu_enable_rule(rule.id, 0), VORNU_OK);
  MessagesUntil("无可执行规则，自动退出.");
  EXPECT_TRUE(WaitIdle());
}

// A change is on disk before its call returns; a write that failed is
// retried by the scheduler every 20 s.
TEST_F(SchedulerTest, AFailedRuleFileWriteIsRetriedEvery20SecondsWhileItRuns) {
  ManualClock clock;
  ClearRule rule = IntervalRule();
  ASSERT_EQ(vornu_add_clear(&rule), VORNU_OK);
  const size_t one_rule = 12 + sizeof(ClearRule);
  EXPECT_EQ(ReadFileBytes(RuleFile()).size(), one_rule) << "written before the add returned";
  ASSERT_EQ(vornu_auto_run(), VORNU_OK);
  MessagesUntil("清理规则:1(tidy) 执行完成.");
  // 20 s later a pass looks for unsaved rules: the period starts there.
  clock.Advance(20000);
  ASSERT_TRUE(clock.WaitSleeps(2));
  fs::create_directory(RuleFile() + ".tmp");  // the next write cannot start
  ClearRule second = IntervalRule("second");
  EXPECT_EQ(vornu_add_clear(&second), VORNU_FAIL) << "not on disk, not acknowledged";
  fs::remove(RuleFile() + ".tmp");
  for (uint32_t step : {0u, 19999u}) {
    clock.Advance(step);
    ASSERT_TRUE(clock.WaitSleeps(2));
    EXPECT_EQ(ReadFileBytes(RuleFile()).size(), one_rule) << "not yet, " << step;
  }
  clock.Advance(1);
  ASSERT_TRUE(clock.WaitSleeps(2));
  EXPECT_EQ(ReadFileBytes(RuleFile()).size(), 12 + 2 * sizeof(ClearRule));
  EXPECT_EQ(vornu_is_run(), 1);
}

TEST_F(SchedulerTest, DeinitWhileItRunsInterruptsAndWritesTheRules) {
  ClearRule rule = IntervalRule();
  ASSERT_EQ(vornu_add_clear(&rule), VORNU_OK);
  ASSERT_EQ(vornu_auto_run(), VORNU_OK);
  MessagesUntil("清理规则:1(tidy) 执行完成.");
  Deinit();
  EXPECT_TRUE(Contains(Messages(), Utf8ToGbk("手动中断执行.")));
  EXPECT_EQ(ReadFileBytes(RuleFile()).size(), 12 + sizeof(ClearRule));
  EXPECT_EQ(vornu_is_run(), 0);
}

// A callback that holds the worker at its n-th deletion until the test has
// asked for a stop (or, in own-thread mode, stops the run itself).
struct Holder {
  std::atomic<int> deletions{0};
  std::atomic<bool> reached{false};
  bool stop_on_own_thread = false;
  std::atomic<int> own_stop_result{1};
  std::atomic<int> own_start_result{1};
  std::atomic<int> interrupted{0};
  std::atomic<int> finished{0};
  std::atomic<int> ended{0};
  static void VORNU_CALL Callback(const char* text, void* context) {
    auto* self = static_cast<Holder*>(context);
    const std::string message = text;
    if (message == Utf8ToGbk("手动中断执行.")) ++self->interrupted;
    if (message == Utf8ToGbk("清理规则:1(tidy) 执行完成.")) ++self->finished;
    if (message == Utf8ToGbk("手动执行完成.") || message == Utf8ToGbk("无可执行规则，自动退出.")) {
      ++self->ended;
    }
    if (message.rfind(Utf8ToGbk("正在清理 "), 0) != 0) return;
    if (++self->deletions != 5) return;
    if (self->stop_on_own_thread) {
      self->own_start_result = vornu_man_run(1);
      self->own_stop_result = vornu_stop_run();  // must not wait for itself
      return;
    }
    self->reached = true;
    while (vornu_is_run() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

class StopTest : public SchedulerTest {
 protected:
  void MakeTree() {
    for (int i = 0; i < 200; ++i) {
      MakeFile(Dir() / ("f" + std::to_string(i)), 1, NoonDaysAgo(3));
    }
  }
  size_t FilesLeft() const {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(Dir()), fs::directory_iterator()));
  }
};

TEST_F(StopTest, StopDuringARunEndsItAtTheNextItem) {
  for (bool manual : {false, true}) {
    SCOPED_TRACE(manual ? "manual run" : "scheduler");
    MakeTree();
    Holder holder;
    ASSERT_EQ(vornu_regist_msg(&Holder::Callback, &holder), VORNU_OK);
    ClearRule rule = IntervalRule();
    if (!manual) {
      ASSERT_EQ(vornu_add_clear(&rule), VORNU_OK);
    }
    ASSERT_EQ(manual ? vornu_man_run(1) : vornu_auto_run(), VORNU_OK);
    while (!holder.reached) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(vornu_stop_run(), VORNU_OK);  // returns once the worker has ended
    EXPECT_EQ(vornu_is_run(), 0);
    EXPECT_EQ(holder.interrupted, 1);
    EXPECT_EQ(holder.finished, 1);  // the end message follows a stop too
    EXPECT_EQ(holder.ended, 0);     // the worker ends silently
    EXPECT_EQ(FilesLeft(), 195u);
  }
}

TEST_F(StopTest, StopFromTheCallbackOnTheWorkerThreadDoesNotWaitForItself) {
  MakeTree();
  Holder holder;
  holder.stop_on_own_thread = true;
  ASSERT_EQ(vornu_regist_msg(&Holder::Callback, &holder), VORNU_OK);
  ClearRule rule = IntervalRule();
  ASSERT_EQ(vornu_add_clear(&rule), VORNU_OK);
  ASSERT_EQ(vornu_man_run(rule.id), VORNU_OK);
  const auto start = std::chrono::steady_clock::now();
  while (holder.finished == 0 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(holder.finished, 1);
  EXPECT_EQ(holder.own_start_result, VORNU_BUSY);
  EXPECT_EQ(holder.own_stop_result, VORNU_OK);
  EXPECT_EQ(holder.interrupted, 1);
  EXPECT_TRUE(WaitIdle());
  EXPECT_EQ(FilesLeft(), 195u);
  // The slot can be taken again; the stopped worker is reaped first.
  ASSERT_EQ(vornu_regist_msg(&MessageLog::Callback, &messages_), VORNU_OK);
  ASSERT_EQ(vornu_man_run(rule.id), VORNU_OK);
  MessagesUntil("手动执行完成.");
  EXPECT_EQ(FilesLeft(), 0u);
  EXPECT_EQ(holder.ended, 0);
}

}  // namespace
}  // namespace vornu_test
