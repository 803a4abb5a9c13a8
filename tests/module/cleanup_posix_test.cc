// Cleanup execution where POSIX parts are needed: links, permission bits and
// another user, paths beyond 255 bytes, and a real small tmpfs.
#include <sys/wait.h>
#include <unistd.h>

#include "cleanup_fixture.h"
#include "small_tmpfs.h"

namespace vornu_test {
namespace {

// The module's GBK messages land in the trace log as UTF-8, so a plain byte
// search finds the words and the name the user sees on disk.
TEST_F(CleanupTest, MessagesReachTheTraceLogAsUtf8) {
  Deinit();
  WriteConfig("1");
  Init();
  MakeFile(Dir() / "旧记录.log", 10, NoonDaysAgo(30));
  ClearRule rule = Rule();
  rule.keep_days = 5;
  RunByHand(rule);
  EXPECT_TRUE(Left().empty());
  const std::string log = ReadFileBytes(work_->path() / "log" / "vornu.log");
  const std::string deleting = "正在清理 1/1 " + (Dir() / "旧记录.log").string() + "\n";
  EXPECT_NE(log.find(deleting), std::string::npos) << log;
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
