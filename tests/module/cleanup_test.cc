// Cleanup execution end to end: real trees with set modification
// times, each rule run by hand through the exports.
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "small_tmpfs.h"
#include "task_fixture.h"

namespace vornu_test {
namespace {

class CleanupTest : public TaskTest {
 protected:
  ClearRule Rule() {
    ClearRule rule = MakeClearRule();
    rule.keep_days = 0;
    return rule;
  }
  // Names of what is left below the rule directory, relative, '/'-separated.
  std::set<std::string> Left(const std::string& dir = "clean") const {
    std::set<std::string> left;
    for (auto it = fs::recursive_directory_iterator(Dir(dir)); it != fs::end(it); ++it) {
      left.insert(it->path().lexically_relative(Dir(dir)).generic_string());
    }
    return left;
  }
};

TEST_F(CleanupTest, KeepDaysOneKeepsYesterdayAndDeletesTwoDaysAgo) {
  MakeFile(Dir() / "today.log", 10, NoonDaysAgo(0));
  MakeFile(Dir() / "yesterday.log", 10, NoonDaysAgo(1));
  MakeFile(Dir() / "two_days.log", 10, NoonDaysAgo(2));
  MakeFile(Dir() / "old.log", 10, NoonDaysAgo(400));
  ClearRule rule = Rule();
  rule.keep_days = 1;
  const std::vector<std::string> messages = RunByHand(rule);
  EXPECT_EQ(Left(), (std::set<std::string>{"today.log", "yesterday.log"}));

  const std::string path = Dir().string();
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages.front(), Utf8ToGbk("手动执行 ID:1"));
  EXPECT_EQ(messages[1], Utf8ToGbk("执行清理规则:1(tidy)"));
  EXPECT_EQ(messages[2], Utf8ToGbk("正在扫描:" + path));
  EXPECT_TRUE(Contains(messages, Utf8ToGbk("正在清理 1/4 " + path + "/old.log")));
  EXPECT_TRUE(Contains(messages, Utf8ToGbk("正在清理 2/4 " + path + "/two_days.log")));
  EXPECT_TRUE(Contains(messages, Utf8ToGbk("正在扫描:" + path + "/today.log")));
  EXPECT_EQ(messages[messages.size() - 2], Utf8ToGbk("清理规则:1(tidy) 执行完成."));
  EXPECT_EQ(messages.back(), Utf8ToGbk("手动执行完成."));
}

TEST_F(CleanupTest, KeepDaysOfTwoToThe31OrMoreSelectsEverythingBeforeToday) {
  MakeFile(Dir() / "today", 1, NoonDaysAgo(0));
  MakeFile(Dir() / "yesterday", 1, NoonDaysAgo(1));
  ClearRule rule = Rule();
  rule.keep_days = 0xFFFFFFFFu;  // a host passing -1
  RunByHand(rule);
  EXPECT_EQ(Left(), (std::set<std::string>{"today"}));
}

TEST_F(CleanupTest, ExtIsACaseSensitiveSubstringOfTheName) {
  const time_t now = NoonDaysAgo(0);
  for (const char* name : {"a.log.1", "A.LOG", "b.tmp", "c.txt", "x.logger", "tmp"}) {
    MakeFile(Dir() / name, 5, now);
  }
  MakeFile(Dir() / "dir.log" / "inner.txt", 5, now);  // a directory name never matches
  ClearRule rule = Rule();
  SetText(rule.ext, ",.log,,.tmp,");
  RunByHand(rule);
  EXPECT_EQ(Left(),
            (std::set<std::string>{"A.LOG", "c.txt", "tmp", "dir.log", "dir.log/inner.txt"}));
}

TEST_F(CleanupTest, SizeFilterIsInclusiveInKilobytes) {
  const time_t now = NoonDaysAgo(0);
  MakeFile(Dir() / "s1023", 1023, now);
  MakeFile(Dir() / "s1024", 1024, now);
  MakeFile(Dir() / "s2048", 2048, now);
  MakeFile(Dir() / "s2049", 2049, now);
  ClearRule rule = Rule();
  SetText(rule.size_filter, "1,2");
  RunByHand(rule);
  EXPECT_EQ(Left(), (std::set<std::string>{"s1023", "s2049"}));
}

TEST_F(CleanupTest, DateAndTimeFiltersAreInclusive) {
  auto at = [](int year, int month, int day, int hour, int minute) {
    tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_isdst = -1;
    return mktime(&local);
  };
  MakeFile(Dir() / "d0309", 1, at(2024, 3, 9, 10, 0));
  MakeFile(Dir() / "d0310", 1, at(2024, 3, 10, 10, 0));
  MakeFile(Dir() / "d0312", 1, at(2024, 3, 12, 10, 0));
  MakeFile(Dir() / "d0313", 1, at(2024, 3, 13, 10, 0));
  ClearRule by_date = Rule();
  SetText(by_date.date_filter, "20240310,20240312");
  RunByHand(by_date);
  EXPECT_EQ(Left(), (std::set<std::string>{"d0309", "d0313"}));

  MakeFile(Dir("times") / "t0759", 1, at(2024, 3, 9, 7, 59));
  MakeFile(Dir("times") / "t0800", 1, at(2024, 3, 9, 8, 0));
  MakeFile(Dir("times") / "t1730", 1, at(2024, 3, 9, 17, 30));
  MakeFile(Dir("times") / "t1731", 1, at(2024, 3, 9, 17, 31));
  ClearRule by_time = MakeClearRule("times");
  by_time.keep_days = 0;
  SetText(by_time.time_filter, "800,1730");
  RunByHand(by_time);
  EXPECT_EQ(Left("times"), (std::set<std::string>{"t0759", "t1731"}));
}

TEST_F(CleanupTest, EveryFilterMustSelect) {
  const time_t old = NoonDaysAgo(10);
  const time_t recent = NoonDaysAgo(0);
  MakeFile(Dir() / "old_big.log", 4096, old);     // all pass
  MakeFile(Dir() / "old_small.log", 10, old);     // size fails
  MakeFile(Dir() / "new_big.log", 4096, recent);  // age fails
  MakeFile(Dir() / "old_big.txt", 4096, old);     // ext fails
  MakeFile(Dir() / "sub" / "deep_old_big.log", 4096, old);
  ClearRule rule = Rule();
  rule.keep_days = 5;
  SetText(rule.ext, ".log");
  SetText(rule.size_filter, "2,100");
  RunByHand(rule);
  EXPECT_EQ(Left(), (std::set<std::string>{"old_small.log", "new_big.log", "old_big.txt", "sub"}));
}

TEST_F(CleanupTest, EmptyDirectoriesGoZeroByteFilesTheFiltersRejectStay) {
  const time_t now = NoonDaysAgo(0);
  fs::create_directories(Dir() / "empty");
  fs::create_directories(Dir() / "nested" / "a" / "b");
  MakeFile(Dir() / "zero" / "keep.txt", 0, now);      // rejected: stays, and so does zero/
  MakeFile(Dir() / "zero_log" / "gone.log", 0, now);  // selected: goes, then its directory
  MakeFile(Dir() / "full" / "gone.log", 100, now);    // selected; full/ had size: kept
  ClearRule rule = Rule();
  SetText(rule.ext, ".log");
  RunByHand(rule);
  EXPECT_EQ(Left(), (std::set<std::string>{"zero", "zero/keep.txt", "full"}));
}

TEST_F(CleanupTest, ALinkIsRemovedItselfAndNeverEntered) {
  const time_t old = NoonDaysAgo(30);
  MakeFile(Dir("outside") / "precious.log", 100, old);
  fs::create_directories(Dir("outside") / "empty_inside");
  fs::create_directories(Dir());
  fs::create_directory_symlink(Dir("outside"), Dir() / "old_link");
  SetMtime(Dir() / "old_link", old);
  fs::create_directory_symlink(Dir("outside"), Dir() / "new_link");
  fs::create_symlink(Dir("outside") / "precious.log", Dir() / "file_link.log");
  SetMtime(Dir() / "file_link.log", NoonDaysAgo(0));
  ClearRule rule = Rule();
  rule.keep_days = 5;
  RunByHand(rule);
  EXPECT_EQ(Left(), (std::set<std::string>{"new_link", "file_link.log"}));
  EXPECT_TRUE(fs::exists(Dir("outside") / "precious.log"));
  EXPECT_TRUE(fs::exists(Dir("outside") / "empty_inside"));

  // An ext rule selects the file link by its own name; its target stays.
  ClearRule by_name = Rule();
  SetText(by_name.ext, "file_link");
  RunByHand(by_name);
  EXPECT_EQ(Left(), (std::set<std::string>{"new_link"}));
  EXPECT_TRUE(fs::exists(Dir("outside") / "precious.log"));
}

TEST_F(CleanupTest, PathsLongerThan255BytesAreScannedAndDeleted) {
  fs::path deep = Dir();
  for (int i = 0; i < 12; ++i) deep /= std::string(60, static_cast<char>('a' + i));
  ASSERT_GT(deep.string().size(), 700u);
  MakeFile(deep / "old.log", 10, NoonDaysAgo(10));
  MakeFile(deep / "new.log", 10, NoonDaysAgo(0));
  fs::path deeper = deep;
  for (int i = 0; i < 6; ++i) deeper /= std::string(60, 'z');  // past 1,023 bytes
  ASSERT_GT(deeper.string().size(), 1023u);
  MakeFile(deeper / "old.log", 0, NoonDaysAgo(10));  // its directories have size 0
  ClearRule rule = Rule();
  rule.keep_days = 5;
  const std::vector<std::string> messages = RunByHand(rule);
  EXPECT_FALSE(fs::exists(deep / "old.log"));
  EXPECT_TRUE(fs::exists(deep / "new.log"));
  EXPECT_FALSE(fs::exists(deeper / "old.log"));
  EXPECT_FALSE(fs::exists(deep / std::string(60, 'z')));  // emptied, of size 0: gone
  for (const std::string& text : messages) EXPECT_LE(text.size(), 1023u);
  EXPECT_TRUE(Contains(messages, Utf8ToGbk("正在扫描:" + (deep / "old.log").string())));
}

// A directory that cannot be searched is never removed, and nothing in it
// is touched. Root searches everything, so as root the run happens in a
// child process that has become "nobody".
TEST_F(CleanupTest, ADirectoryThatCannotBeSearchedIsKept) {
  MakeFile(Dir() / "locked" / "hidden.log", 0, NoonDaysAgo(10));
  MakeFile(Dir() / "open.log", 0, NoonDaysAgo(10));
  ClearRule rule = Rule();
  rule.keep_days = 5;
  ASSERT_EQ(vornu_add_clear(&rule), VORNU_OK);
  const bool root = geteuid() == 0;
  const uid_t nobody = 65534;
  if (root) {
    for (auto it = fs::recursive_directory_iterator(Dir()); it != fs::end(it); ++it) {
      ASSERT_EQ(lchown(it->path().c_str(), nobody, nobody), 0);
    }
    ASSERT_EQ(lchown(Dir().c_str(), nobody, nobody), 0);
  }
  fs::permissions(Dir() / "locked", fs::perms::none);
  if (root) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(2);
      if (vornu_man_run(rule.id) != 0) _exit(3);
      _exit(WaitIdle() ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  } else {
    ASSERT_EQ(vornu_man_run(rule.id), VORNU_OK);
    MessagesUntil("手动执行完成.");
  }
  fs::permissions(Dir() / "locked", fs::perms::owner_all);
  EXPECT_EQ(Left(), (std::set<std::string>{"locked", "locked/hidden.log"}));
}

// Free-space cleanup on a real small file system: oldest first, whatever
// the filters say, until the share is reached.
TEST_F(CleanupTest, FreeSpaceCleanupDeletesOldestFirstUntilTheShareIsReached) {
  const SmallTmpfs tmpfs(Dir("disk"), "4m");
  if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.why_not();
  const fs::path disk = tmpfs.path();

  // 12 files of 256 KiB, all of today (keep_days 30 selects none), written
  // a minute apart: 3 of the 4 MiB used, 25 % free.
  const time_t base = NoonDaysAgo(0) - 3600;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "f" + std::to_string(i);
    MakeFile(disk / (i % 2 == 0 ? "a" : "b") / name, 256 * 1024, base + 60 * (11 - i));
  }
  ClearRule rule = MakeClearRule("disk");
  rule.keep_days = 30;
  rule.disk_free = 50;  // 2 MiB free wanted: the 4 oldest go
  RunByHand(rule);
  std::set<std::string> expected{"a", "b"};
  for (int i = 0; i < 8; ++i) {
    expected.insert(std::string(i % 2 == 0 ? "a/" : "b/") + "f" + std::to_string(i));
  }
  EXPECT_EQ(Left("disk"), expected);
}

}  // namespace
}  // namespace vornu_test
