// Cleanup stays inside its rule's tree: a link on the way to the rule
// directory that another user controls refuses the run, and file systems
// mounted below the rule directory are neither entered nor counted.
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "small_tmpfs.h"
#include "task_fixture.h"

namespace vornu_test {
namespace {

constexpr uid_t kOtherUser = 65534;

class CleanupTrustTest : public TaskTest {
 protected:
  ClearRule RuleOn(const fs::path& dir) {
    ClearRule rule = MakeClearRule();
    rule.keep_days = 5;
    SetText(rule.path, dir.string());
    return rule;
  }
  static bool AnyContains(const std::vector<std::string>& texts, const std::string& part) {
    for (const std::string& text : texts) {
      if (text.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

// /P/ua/log with ua swapped for a link to outside/: by the owner of /P (a
// root-owned link in their directory) or by the owner of the link itself.
TEST_F(CleanupTrustTest, ALinkInTheMiddleThatAnotherUserControlsRefusesTheRun) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  struct Form {
    const char* name;
    bool directory_theirs;
    bool link_theirs;
  };
  for (const Form form : {Form{"their directory", true, false}, Form{"their link", false, true},
                          Form{"both theirs", true, true}}) {
    SCOPED_TRACE(form.name);
    const fs::path p =
        Dir(std::string("P_") + (form.directory_theirs ? "d" : "") + (form.link_theirs ? "l" : ""));
    fs::create_directories(p / "ua" / "log");
    ClearRule rule = RuleOn(p / "ua" / "log");
    ASSERT_EQ(vornu_add_clear(&rule), VORNU_OK);
    // The swap, after the rule was accepted.
    const fs::path outside = p.string() + "_outside";
    MakeFile(outside / "log" / "victim.log", 10, NoonDaysAgo(30));
    fs::remove_all(p / "ua");
    fs::create_directory_symlink(outside, p / "ua");
    if (form.link_theirs) {
      ASSERT_EQ(lchown((p / "ua").c_str(), kOtherUser, -1), 0);
    }
    if (form.directory_theirs) {
      ASSERT_EQ(chown(p.c_str(), kOtherUser, -1), 0);
    }
    Messages();
    ForgetTrace();
    ASSERT_EQ(vornu_man_run(rule.id), VORNU_OK);
    const std::vector<std::string> messages = MessagesUntil("手动执行完成.");
    ASSERT_TRUE(WaitIdle());
    EXPECT_TRUE(fs::exists(outside / "log" / "victim.log"));
    const std::string component = (p / "ua").string();
    EXPECT_TRUE(Contains(messages, Utf8ToGbk("'" + component + "' 是他人可控制的链接, 拒绝执行.")));
    EXPECT_TRUE(Contains(messages,
                         Utf8ToGbk("清理规则:" + std::to_string(rule.id) + "(tidy) 执行未完成.")));
    EXPECT_TRUE(AnyContains(TraceTexts(2), component));
  }
}

// The same walk guards the backup source, the archive's directory and the
// restore target: each refused before the job starts, nothing written.
TEST_F(CleanupTrustTest, BackupAndRestorePathsThroughAnotherUsersLinkAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  MakeFile(Dir("real") / "src" / "a.txt", 10, NoonDaysAgo(1));
  fs::create_directories(Dir("real") / "out");
  fs::create_directory_symlink(Dir("real"), Dir("foreign"));
  ASSERT_EQ(lchown(Dir("foreign").c_str(), kOtherUser, -1), 0);
  const std::string good_archive = (Dir("real") / "out" / "good.bkp").string();
  ASSERT_EQ(vornu_backup((Dir("real") / "src").c_str(), good_archive.c_str()), VORNU_OK);
  ASSERT_TRUE(WaitIdle());
  Messages();
  struct Job {
    const char* name;
    bool backup;
    std::string first;
    std::string second;
  };
  const std::string via = Dir("foreign").string();
  const std::vector<Job> jobs = {
      {"backup source", true, via + "/src", (Dir("real") / "out" / "a.bkp").string()},
      {"archive directory", true, (Dir("real") / "src").string(), via + "/out/b.bkp"},
      {"restore target", false, good_archive, via + "/restored"},
  };
  for (const Job& job : jobs) {
    SCOPED_TRACE(job.name);
    const int32_t result = job.backup ? vornu_backup(job.first.c_str(), job.second.c_str())
                                      : vornu_restore(job.first.c_str(), job.second.c_str());
    EXPECT_EQ(result, VORNU_FAIL);
    ASSERT_TRUE(WaitIdle());
    EXPECT_TRUE(Contains(Messages(), Utf8ToGbk("'" + via + "' 是他人可控制的链接, 拒绝执行.")));
  }
  EXPECT_FALSE(fs::exists(Dir("real") / "out" / "a.bkp"));
  EXPECT_FALSE(fs::exists(Dir("real") / "out" / "b.bkp"));
  EXPECT_FALSE(fs::exists(Dir("real") / "restored"));
}

TEST_F(CleanupTrustTest, ALinkThatRootOrTheModulesUserControlsStillWorks) {
  MakeFile(Dir("real") / "log" / "old.log", 10, NoonDaysAgo(30));
  fs::create_directories(Dir());
  fs::create_directory_symlink(Dir("real"), Dir() / "ua");
  ClearRule rule = RuleOn(Dir() / "ua" / "log");
  const std::vector<std::string> messages = RunByHand(rule);
  EXPECT_FALSE(fs::exists(Dir("real") / "log" / "old.log"));
  EXPECT_TRUE(Contains(messages, Utf8ToGbk("清理规则:1(tidy) 执行完成.")));
}

// As find -xdev: a tmpfs mounted below the rule directory keeps its files,
// and free-space cleanup judges only the rule's own disk.
TEST_F(CleanupTrustTest, FileSystemsMountedBelowTheRuleDirectoryAreLeftAlone) {
  const SmallTmpfs own(Dir("disk"), "4m");
  if (!own.mounted()) GTEST_SKIP() << own.why_not();
  const SmallTmpfs other(Dir("disk") / "mounted", "4m");
  ASSERT_TRUE(other.mounted()) << other.why_not();
  const time_t old = NoonDaysAgo(30);
  for (int i = 0; i < 4; ++i) {
    MakeFile(own.path() / ("own" + std::to_string(i)), 512 * 1024, old + 60 * i);
    MakeFile(other.path() / "deep" / ("other" + std::to_string(i)), 512 * 1024, old - 600 + 60 * i);
  }
  ClearRule rule = RuleOn(own.path());
  rule.keep_days = 30;
  rule.disk_free = 75;  // 3 MiB of the own 4 MiB free wanted: the two oldest of its own go
  RunByHand(rule);
  std::set<std::string> left;
  for (auto it = fs::recursive_directory_iterator(own.path()); it != fs::end(it); ++it) {
    left.insert(it->path().lexically_relative(own.path()).generic_string());
  }
  EXPECT_EQ(left, (std::set<std::string>{"own2", "own3", "mounted", "mounted/deep",
                                         "mounted/deep/other0", "mounted/deep/other1",
                                         "mounted/deep/other2", "mounted/deep/other3"}));
}

// An item announced as being cleaned that is then not removed gets its own
// message, and the rule's end says the run was incomplete: a directory that
// still holds a name the module cannot express, and a file on a file system
// that was made read-only (root only).
TEST_F(CleanupTrustTest, AnItemThatIsNotRemovedIsReportedAndTheRunEndsIncomplete) {
  MakeFile(Dir() / "gone.log", 1, NoonDaysAgo(30));
  fs::create_directories(Dir() / "held");
  WriteFileBytes(Dir() / "held" / "bad\xff\xfename", "x");             // not UTF-8
  MakeFile(Dir() / "keeps" / "inner" / "new.log", 0, NoonDaysAgo(0));  // the rule keeps it
  ClearRule rule = RuleOn(Dir());
  std::vector<std::string> messages = RunByHand(rule);
  const std::string held = (Dir() / "held").string();
  // A directory that keeps what the rule keeps is no failure, nor announced.
  for (const char* keeps : {"keeps", "keeps/inner"}) {
    const std::string path = (Dir() / keeps).string();
    EXPECT_FALSE(Contains(messages, Utf8ToGbk("清理失败:" + path))) << keeps;
    for (const std::string& text : messages) {
      EXPECT_FALSE(text.starts_with(Utf8ToGbk("正在清理 ")) && text.ends_with(" " + path)) << keeps;
    }
  }
  EXPECT_TRUE(Contains(messages, Utf8ToGbk("清理失败:" + held)));
  EXPECT_TRUE(Contains(messages, Utf8ToGbk("清理规则:1(tidy) 执行未完成.")));
  EXPECT_FALSE(Contains(messages, Utf8ToGbk("清理规则:1(tidy) 执行完成.")));
  EXPECT_FALSE(fs::exists(Dir() / "gone.log"));

  const SmallTmpfs disk(Dir("ro"), "1m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  MakeFile(disk.path() / "stuck.log", 1, NoonDaysAgo(30));
  ASSERT_EQ(mount(nullptr, disk.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  ClearRule stuck = RuleOn(disk.path());
  messages = RunByHand(stuck);
  EXPECT_TRUE(Contains(messages, Utf8ToGbk("清理失败:" + (disk.path() / "stuck.log").string())));
  EXPECT_TRUE(Contains(messages, Utf8ToGbk("清理规则:2(tidy) 执行未完成.")));
  EXPECT_TRUE(fs::exists(disk.path() / "stuck.log"));
}

// A directory of the tree bound read-only onto itself: the same file
// system (so the scan enters it), but no deletion in it succeeds (root only).
class ReadOnlyBind {
 public:
  explicit ReadOnlyBind(const fs::path& dir) : dir_(dir) {
    bound_ = mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0;
    read_only_ = bound_ && mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                                 nullptr) == 0;
  }
  ~ReadOnlyBind() {
    if (bound_) umount2(dir_.c_str(), MNT_DETACH);
  }
  ReadOnlyBind(const ReadOnlyBind&) = delete;
  ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;
  bool ready() const { return read_only_; }

 private:
  fs::path dir_;
  bool bound_ = false;
  bool read_only_ = false;
};

// With helpers deleting, each file that stays is still reported, after its
// announcement and before the rule's end, and keeps its directory; the
// rest of the tree goes.
TEST_F(CleanupTrustTest, APooledRunReportsEveryFileThatStays) {
  RestartWithThreads(4);
  const time_t old = NoonDaysAgo(30);
  for (int d = 0; d < 8; ++d) {
    for (int f = 0; f < 20; ++f) {
      MakeFile(Dir() / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), 1,
               old + 60 * (f * 8 + d));
    }
  }
  fs::create_directories(Dir() / "d3" / "empty");
  const ReadOnlyBind stuck(Dir() / "d3");
  if (!stuck.ready()) GTEST_SKIP() << "cannot bind a directory read-only (root only)";
  ClearRule rule = RuleOn(Dir());
  const std::vector<std::string> messages = RunByHand(rule);
  const std::string end = Utf8ToGbk("清理规则:1(tidy) 执行未完成.");
  const auto at = [&](const std::string& text) {
    return std::find(messages.begin(), messages.end(), text) - messages.begin();
  };
  ASSERT_TRUE(Contains(messages, end));
  for (int f = 0; f < 20; ++f) {
    const std::string path = (Dir() / "d3" / ("f" + std::to_string(f))).string();
    const std::string failed = Utf8ToGbk("清理失败:" + path);
    ASSERT_TRUE(Contains(messages, failed)) << path;
    const std::string announced = Utf8ToGbk("正在清理 " + std::to_string(f * 8 + 4) + "/");
    const auto announcement = std::find_if(messages.begin(), messages.end(), [&](auto& text) {
      return text.starts_with(announced) && text.ends_with(" " + path);
    });
    EXPECT_LT(announcement - messages.begin(), at(failed)) << path;
    EXPECT_LT(at(failed), at(end)) << path;
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_EQ(CountStartingWith(messages, Utf8ToGbk("清理失败:")), 21);  // and d3/empty
  for (const std::string& text : messages) {
    EXPECT_FALSE(text.ends_with(" " + (Dir() / "d3").string())) << "d3 is held";
  }
  for (int d = 0; d < 8; ++d) {
    if (d == 3) continue;
    EXPECT_FALSE(fs::exists(Dir() / ("d" + std::to_string(d)) / "f0")) << d;
  }
}

// A backup leaves out a name it cannot express (not valid UTF-8) with a
// message of its own, and its end says it was incomplete.
TEST_F(CleanupTrustTest, ABackupSaysWhichNamesItCouldNotStoreAndEndsIncomplete) {
  MakeFile(Dir("src") / "kept.txt", 3, NoonDaysAgo(1));
  WriteFileBytes(Dir("src") / "bad\xff\xfename", "x");
  const std::string archive = (Dir() / "a.bkp").string();
  fs::create_directories(Dir());
  ASSERT_EQ(vornu_backup(Dir("src").c_str(), archive.c_str()), VORNU_OK);
  const std::vector<std::string> messages = MessagesUntil("备份未完成.");
  EXPECT_TRUE(Contains(messages, Utf8ToGbk("名称无法用GBK表示, 跳过:" + Dir("src").string() +
                                           "/bad\\xFF\\xFEname")));
  EXPECT_FALSE(Contains(messages, Utf8ToGbk("备份完成.")));
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(fs::exists(archive));
}

}  // namespace
}  // namespace vornu_test
