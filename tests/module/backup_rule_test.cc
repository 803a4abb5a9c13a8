// Backup rules run by hand: the archive named after the local time, the
// retention of old archives in the target, a source that has vanished.
#include <chrono>
#include <ctime>
#include <regex>
#include <set>

#include "archive_fixture.h"
#include "small_tmpfs.h"

namespace vornu_test {
namespace {

// The clock the module names archives by: time() may lag it by a tick, so
// near a second's end an archive could be named after "after".
time_t Now() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

class BackupRuleTest : public ArchiveTest {
 protected:
  std::vector<std::string> RunRule(BackupRule& rule) {
    if (rule.id == 0) {
      EXPECT_EQ(vornu_add_backup(&rule), VORNU_OK);
    }
    Messages();
    EXPECT_EQ(vornu_man_run(rule.id), VORNU_OK);
    std::vector<std::string> all = MessagesUntil("手动执行完成.");
    EXPECT_TRUE(WaitIdle());
    return all;
  }
  std::set<std::string> Archives() const {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(Work() / "target")) {
      names.insert(item.path().filename().string());
    }
    return names;
  }
  static std::string Stamp(time_t when) {
    char text[16];
    const tm local = LocalTime(when);
    std::strftime(text, sizeof(text), "%Y%m%d%H%M%S", &local);
    return text;
  }
};

TEST_F(BackupRuleTest, ManualRunWritesAnArchiveNamedAfterTheLocalTime) {
  BackupRule rule = MakeBackupRule("daily");
  rule.schedule.time = 300;  // 03:00, whatever the clock says now
  MakeFile(Work() / "source" / "a.txt", 12, NoonDaysAgo(1));
  MakeFile(Work() / "target" / "daily_20000101000000.bkp", 1, NoonDaysAgo(400));

  const time_t before = Now();
  const std::vector<std::string> all = RunRule(rule);
  const time_t after = Now();
  const std::string id = std::to_string(rule.id);
  EXPECT_TRUE(Contains(all, Gbk("执行备份规则:" + id + "(daily)")));
  EXPECT_TRUE(Contains(all, Gbk("备份规则:" + id + "(daily) 执行完成.")));

  // keep_days 0 keeps every archive; the new one is desc_YYYYMMDDhhmmss.bkp.
  std::set<std::string> names = Archives();
  ASSERT_EQ(names.size(), 2u);
  ASSERT_EQ(names.erase("daily_20000101000000.bkp"), 1u);
  const std::string name = *names.begin();
  ASSERT_TRUE(std::regex_match(name, std::regex("daily_[0-9]{14}\\.bkp"))) << name;
  const std::string stamp = name.substr(6, 14);
  EXPECT_GE(stamp, Stamp(before));
  EXPECT_LE(stamp, Stamp(after));

  Restore(Work() / "target" / name, Dir("back"));
  EXPECT_EQ(TreeOf(Dir("back") / "source"), TreeOf(Work() / "source"));
}

// Two runs within one second write one name: the second rewrites the first.
TEST_F(BackupRuleTest, TwoRunsWithinOneSecondRewriteOneArchive) {
  BackupRule rule = MakeBackupRule("twice");
  ASSERT_EQ(vornu_add_backup(&rule), VORNU_OK);
  WriteFileBytes(Work() / "source" / "f", "first");
  // Start right after a second begins, so that both runs share it.
  const time_t start = Now();
  while (Now() == start) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const time_t first = Now();
  RunRule(rule);
  WriteFileBytes(Work() / "source" / "f", "second!");
  RunRule(rule);
  if (Now() != first) GTEST_SKIP() << "the two runs took more than a second";
  ASSERT_EQ(Archives(), (std::set<std::string>{"twice_" + Stamp(first) + ".bkp"}));
  const ReadArchive read =
      ParseArchive(ReadFileBytes(Work() / "target" / ("twice_" + Stamp(first) + ".bkp")));
  ASSERT_EQ(read.entries.size(), 2u);
  EXPECT_EQ(read.entries[1].data, "second!");
  EXPECT_EQ(read.end, fs::file_size(Work() / "target" / ("twice_" + Stamp(first) + ".bkp")));
}

// keep_days 3: an archive of 3 days ago stays, older ones go, another
// rule's archives in the shared target too; other files stay.
TEST_F(BackupRuleTest, RetentionDeletesEveryOldArchiveInTheTarget) {
  BackupRule rule = MakeBackupRule("daily");
  rule.keep_days = 3;
  MakeFile(Work() / "source" / "a.txt", 1, NoonDaysAgo(0));
  const fs::path target = Work() / "target";
  MakeFile(target / "daily_3.bkp", 1, NoonDaysAgo(3));
  MakeFile(target / "daily_4.bkp", 1, NoonDaysAgo(4));
  MakeFile(target / "weekly_5.bkp", 1, NoonDaysAgo(5));
  MakeFile(target / "old" / "nested_9.bkp", 1, NoonDaysAgo(9));
  MakeFile(target / "notes.txt", 1, NoonDaysAgo(10));

  const std::vector<std::string> all = RunRule(rule);
  EXPECT_TRUE(Contains(all, Gbk("执行清理规则:0(daily)")));
  std::set<std::string> names = Archives();
  EXPECT_EQ(names.erase("daily_3.bkp"), 1u);
  EXPECT_EQ(names.erase("notes.txt"), 1u);
  EXPECT_FALSE(fs::exists(target / "old" / "nested_9.bkp"));
  names.erase("old");           // whether an emptied directory goes is cleanup's own rule
  ASSERT_EQ(names.size(), 1u);  // the new archive
  EXPECT_TRUE(std::regex_match(*names.begin(), std::regex("daily_[0-9]{14}\\.bkp")));
}

// A crash leaves a temporary file; the next backup of that rule removes
// it, another rule's stays.
TEST_F(BackupRuleTest, NextBackupRemovesTheRulesStaleTemporaryArchive) {
  BackupRule rule = MakeBackupRule("daily");
  MakeFile(Work() / "source" / "a.txt", 1, NoonDaysAgo(0));
  WriteFileBytes(Work() / "target" / "daily_20000101000000.bkp.tmp", "cut");
  WriteFileBytes(Work() / "target" / "weekly_20000101000000.bkp.tmp", "theirs");
  RunRule(rule);
  std::set<std::string> names = Archives();
  EXPECT_EQ(names.erase("weekly_20000101000000.bkp.tmp"), 1u);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(*names.begin(), std::regex("daily_[0-9]{14}\\.bkp")));
}

// Retention runs before the backup. On a disk too small for the new
// archive the newest whole old archive survives; while the rule's last
// backup has failed nothing is pruned; once one has succeeded the rest go.
TEST_F(BackupRuleTest, RetentionNeverRemovesTheNewestWholeArchive) {
  const SmallTmpfs tmpfs(Work() / "target", "1m");
  if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.why_not();
  const fs::path target = tmpfs.path();
  BackupRule rule = MakeBackupRule("daily");
  rule.keep_days = 1;
  WriteFileBytes(Work() / "source" / "big", std::string(2 << 20, 'b'));
  const auto old_archive = [&](const std::string& stamp, int days) {
    const fs::path path = target / ("daily_" + stamp + ".bkp");
    WriteFileBytes(path, Archive({{"\\source", 0x10, ""}, {"\\source\\big", 0, stamp}}));
    SetMtime(path, NoonDaysAgo(days));
    return path;
  };
  const auto whole = [](const fs::path& path) {
    const std::string bytes = ReadFileBytes(path);
    const ReadArchive read = ParseArchive(bytes);
    return read.count == static_cast<int32_t>(read.entries.size()) && read.end == bytes.size();
  };
  old_archive("20000101000000", 10);
  old_archive("20000102000000", 9);
  const fs::path newest = old_archive("20000103000000", 8);
  // Newer by name but cut: not whole, so not the one kept.
  WriteFileBytes(target / "daily_20000104000000.bkp", Archive({{"\\source", 0x10, ""}}, 2));
  SetMtime(target / "daily_20000104000000.bkp", NoonDaysAgo(7));

  const std::vector<std::string> failed = RunRule(rule);
  EXPECT_GE(CountStartingWith(failed, Gbk("写入待备份文件:")), 1);
  EXPECT_TRUE(Contains(failed, Gbk("保留最新的完整备份:" + newest.string())));
  ASSERT_TRUE(fs::exists(newest));
  EXPECT_TRUE(whole(newest));
  EXPECT_FALSE(fs::exists(target / "daily_20000101000000.bkp"));
  EXPECT_FALSE(fs::exists(target / "daily_20000104000000.bkp"));

  // The last backup failed: no pruning, not even of what is not kept.
  const fs::path older = old_archive("19990101000000", 30);
  const std::string id = std::to_string(rule.id);
  const std::vector<std::string> paused = RunRule(rule);
  EXPECT_TRUE(Contains(paused, Gbk("备份规则:" + id + "(daily) 上次备份失败, 暂不清理旧备份.")));
  EXPECT_TRUE(fs::exists(older));

  // A backup that succeeds ends the pause; the next run prunes.
  for (const auto& item : fs::directory_iterator(target)) {
    if (item.path() != newest && item.path() != older) fs::remove(item.path());
  }
  WriteFileBytes(Work() / "source" / "big", "small now");
  RunRule(rule);
  RunRule(rule);
  EXPECT_FALSE(fs::exists(older));
  EXPECT_FALSE(fs::exists(newest));
  std::set<std::string> names = Archives();
  ASSERT_GE(names.size(), 1u);
  for (const std::string& name : names) {
    EXPECT_TRUE(std::regex_match(name, std::regex("daily_[0-9]{14}\\.bkp"))) << name;
  }
}

// A target inside the source: its archives are never packed again, so
// each archive holds the source alone and does not grow with every run.
TEST_F(BackupRuleTest, ATargetInsideTheSourceIsLeftOutOfIt) {
  BackupRule rule = MakeBackupRule("inner");
  const fs::path target = Work() / "source" / "bk";
  fs::create_directories(target);
  SetText(rule.target, target.string());
  MakeFile(Work() / "source" / "a.txt", 100, NoonDaysAgo(0));
  for (int run = 0; run < 3; ++run) {
    const std::vector<std::string> all = RunRule(rule);
    EXPECT_EQ(CountStartingWith(all, Gbk("备份目标位于源目录中, 跳过:" + target.string())), 1);
    // Runs within one second share a name: wait for the next one.
    const time_t now = time(nullptr);
    while (time(nullptr) == now) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int archives = 0;
  for (const auto& item : fs::directory_iterator(target)) {
    ++archives;
    const ReadArchive read = ParseArchive(ReadFileBytes(item.path()));
    ASSERT_EQ(read.entries.size(), 2u) << item.path();
    EXPECT_EQ(read.entries[1].path, "\\source\\a.txt");
  }
  EXPECT_EQ(archives, 3);
}

TEST_F(BackupRuleTest, AVanishedSourceLeavesTheRuleOutSilently) {
  BackupRule rule = MakeBackupRule("gone");
  ASSERT_EQ(vornu_add_backup(&rule), VORNU_OK);
  fs::remove_all(Work() / "source");
  fs::remove_all(Work() / "target");
  Messages();
  EXPECT_EQ(vornu_man_run(rule.id), VORNU_NO_RULE);
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(Messages().empty());
  EXPECT_FALSE(fs::exists(Work() / "target"));
}

}  // namespace
}  // namespace vornu_test
