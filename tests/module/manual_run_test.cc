// The manual run through the exports.
#include "task_fixture.h"

namespace vornu_test {
namespace {

using ManualRunTest = TaskTest;

TEST_F(ManualRunTest, ADisabledRuleRunsWhenNamed) {
  // Ten days old against the rule's keep_days of 7, so the age condition selects it.
  MakeFile(Dir() / "old.log", 10, NoonDaysAgo(10));
  ClearRule rule = MakeClearRule();
  rule.enable = 0;
  rule.schedule.time = 300;  // not now, most likely; a manual run ignores it
  const std::vector<std::string> messages = RunByHand(rule);
  EXPECT_FALSE(fs::exists(Dir() / "old.log"));
  EXPECT_EQ(messages.front(), Utf8ToGbk("手动执行 ID:1"));
  EXPECT_TRUE(Contains(messages, Utf8ToGbk("执行清理规则:1(tidy)")));
  EXPECT_EQ(messages.back(), Utf8ToGbk("手动执行完成."));
}

TEST_F(ManualRunTest, UnknownIdIsRefusedSilently) {
  EXPECT_EQ(vornu_man_run(7), VORNU_NO_RULE);
  ClearRule rule = MakeClearRule();
  ASSERT_EQ(vornu_add_clear(&rule), VORNU_OK);
  // Drops what adding the rule reported, so that the check for silence below concerns the refused
  // run alone.
  Messages();
  EXPECT_EQ(vornu_man_run(rule.id + 1), VORNU_NO_RULE);
  EXPECT_EQ(vornu_is_run(), 0);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(ManualRunTest, RefusedWhileAWorkerRuns) {
  ClearRule rule = MakeClearRule();
  rule.schedule.interval = 60;
  ASSERT_EQ(vornu_add_clear(&rule), VORNU_OK);
  ASSERT_EQ(vornu_auto_run(), VORNU_OK);
  EXPECT_EQ(vornu_man_run(rule.id), VORNU_BUSY);
  // No rule has id 99, yet the answer is VORNU_BUSY: a running worker is noticed before the id is
  // looked up.
  EXPECT_EQ(vornu_man_run(99), VORNU_BUSY);
  EXPECT_EQ(vornu_stop_run(), VORNU_OK);
  EXPECT_EQ(vornu_man_run(rule.id), VORNU_OK);
  // Waits for the run to finish, so that the test does not end in the middle of it.
  MessagesUntil("手动执行完成.");
}

TEST_F(ManualRunTest, RunsBackToBack) {
  ClearRule rule = MakeClearRule();
  ASSERT_EQ(vornu_add_clear(&rule), VORNU_OK);
  for (int i = 0; i < 20; ++i) {
    MakeFile(Dir() / "old.log", 10, NoonDaysAgo(10));
    Messages();
    ASSERT_EQ(vornu_man_run(rule.id), VORNU_OK);
    MessagesUntil("手动执行完成.");
    // The closing message comes from the run itself, so the worker may still be busy when it
    // arrives; without this wait the next vornu_man_run could answer VORNU_BUSY.
    ASSERT_TRUE(WaitIdle());
    EXPECT_FALSE(fs::exists(Dir() / "old.log"));
  }
}

}  // namespace
}  // namespace vornu_test
