// Rule extensions through the exports: exclusions, kept empty directories,
// the free-space scope and upper mark, keep-last and own archives, and the
// side file that keeps them beside the unchanged rule file.
#include "cleanup_fixture.h"
#include "file_times.h"
#include "small_tmpfs.h"
#include "vornu_ext.h"

namespace vornu_test {
namespace {

VornuxRuleExt Ext(uint32_t flags = 0, uint32_t keep_last = 0, uint32_t free_high = 0) {
  VornuxRuleExt ext{};
  ext.size = sizeof ext;
  ext.flags = flags;
  ext.keep_last = keep_last;
  ext.free_high = free_high;
  return ext;
}

std::string SideFile(const fs::path& work) { return (work / "data" / "vornu.ext").string(); }

using RuleExtTest = CleanupTest;

TEST_F(RuleExtTest, ExcludedItemsAndAllBelowAnExcludedDirectoryStay) {
  const time_t old = NoonDaysAgo(30);
  MakeFile(Dir() / "a.log", 10, old);
  MakeFile(Dir() / "b.keep", 10, old);
  MakeFile(Dir() / "cache" / "deep" / "c.log", 10, old);
  MakeFile(Dir() / "sub" / "precious.log", 0, old);  // its directory is kept for it
  MakeFile(Dir() / "sub" / "other.log", 10, old);
  MakeFile(Dir() / "other" / "precious.log", 10, old);  // the path glob does not match here
  ClearRule rule = Rule();
  rule.keep_days = 5;
  const VornuxRuleExt ext = Ext();
  ASSERT_EQ(vornux_add_clear_ext(&rule, &ext, "*.keep\ncache\nsub/precious*"), VORNU_OK);
  Messages();
  ASSERT_EQ(vornu_man_run(rule.id), VORNU_OK);
  const std::vector<std::string> run = MessagesUntil("手动执行完成.");
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(Left(), (std::set<std::string>{"b.keep", "cache", "cache/deep", "cache/deep/c.log",
                                           "other", "sub", "sub/precious.log"}));
  EXPECT_TRUE(Contains(run, Utf8ToGbk("清理规则:1(tidy) 执行完成."))) << "nothing failed";
  EXPECT_EQ(CountStartingWith(run, Utf8ToGbk("正在扫描:" + (Dir() / "cache" / "deep").string())), 0)
      << "an excluded directory is never entered";
}

TEST_F(RuleExtTest, KeepEmptyDirectories) {
  fs::create_directories(Dir() / "empty");
  MakeFile(Dir() / "full" / "a.log", 10, NoonDaysAgo(30));
  ClearRule rule = Rule();
  rule.keep_days = 5;
  const VornuxRuleExt ext = Ext(VORNUX_EXT_KEEP_EMPTY_DIRS);
  ASSERT_EQ(vornux_add_clear_ext(&rule, &ext, nullptr), VORNU_OK);
  ASSERT_EQ(vornu_man_run(rule.id), VORNU_OK);
  MessagesUntil("手动执行完成.");
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(Left(), (std::set<std::string>{"empty", "full"}));
}

// Rules added between the count and the copy must not be written past the
// caller's room: the bounded lists copy at most what fits and return the count.
TEST_F(RuleExtTest, BoundedListsNeverWritePastTheirRoom) {
  for (int i = 0; i < 3; ++i) {
    ClearRule clear = Rule();
    clear.keep_days = 5;
    ASSERT_EQ(vornu_add_clear(&clear), VORNU_OK);
    BackupRule backup = MakeBackupRule("logs" + std::to_string(i));
    ASSERT_EQ(vornu_add_backup(&backup), VORNU_OK);
  }
  struct Case {
    int32_t capacity;
    int32_t copied;
  };
  for (const Case c : {Case{0, 0}, Case{-1, 0}, Case{2, 2}, Case{3, 3}, Case{5, 3}}) {
    SCOPED_TRACE(c.capacity);
    std::vector<ClearRule> clear(6);
    std::vector<BackupRule> backup(6);
    for (ClearRule& r : clear) r.id = -7;
    for (BackupRule& r : backup) r.id = -7;
    EXPECT_EQ(vornux_get_clear_list_n(clear.data(), c.capacity), 3);
    EXPECT_EQ(vornux_get_backup_list_n(backup.data(), c.capacity), 3);
    for (int32_t i = 0; i < 6; ++i) {
      EXPECT_EQ(clear[i].id != -7, i < c.copied) << i;
      EXPECT_EQ(backup[i].id != -7, i < c.copied) << i;
    }
  }
  EXPECT_EQ(vornux_get_clear_list_n(nullptr, 4), 3);
}

TEST_F(RuleExtTest, ExtensionsAreCheckedAgainstTheirRule) {
  ClearRule clean = Rule();
  clean.keep_days = 5;
  clean.disk_free = 20;
  struct Case {
    const char* what;
    VornuxRuleExt ext;
    std::string excludes;
    const char* message;
  };
  const std::string long_glob(256, 'x');
  const Case cases[] = {
      {"an upper mark below the lower", Ext(0, 0, 15), "",
       "释放空间上限:15 须大于下限:20 且不超过95."},
      {"an upper mark past 95", Ext(0, 0, 96), "", "释放空间上限:96 须大于下限:20 且不超过95."},
      {"keep-last on a cleanup rule", Ext(0, 2), "", "该规则扩展不适用于此类规则."},
      {"own archives on a cleanup rule", Ext(VORNUX_EXT_OWN_ARCHIVES), "",
       "该规则扩展不适用于此类规则."},
      {"a glob past 255 bytes", Ext(), long_glob, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Messages();
    EXPECT_EQ(vornux_add_clear_ext(&clean, &c.ext, c.excludes.c_str()), VORNU_FAIL);
    const std::vector<std::string> said = Messages();
    if (c.message != nullptr) {
      EXPECT_TRUE(Contains(said, Utf8ToGbk(c.message)));
    }
    EXPECT_FALSE(said.empty());
  }
  EXPECT_EQ(vornu_get_clear_list(nullptr), 0);
  BackupRule backup = MakeBackupRule();
  const VornuxRuleExt for_cleanup = Ext(VORNUX_EXT_FREE_FILTERED);
  EXPECT_EQ(vornux_add_backup_ext(&backup, &for_cleanup, nullptr), VORNU_FAIL);
}

TEST_F(RuleExtTest, TheSideFileKeepsExtensionsAcrossRestartsAndDropsThemWithTheirRule) {
  // A host of the original exports never gets the side file.
  ClearRule plain = Rule();
  plain.keep_days = 5;
  ASSERT_EQ(vornu_add_clear(&plain), VORNU_OK);
  EXPECT_FALSE(fs::exists(SideFile(work_->path())));

  ClearRule rule = Rule();
  rule.keep_days = 5;
  rule.disk_free = 10;
  const VornuxRuleExt ext = Ext(VORNUX_EXT_FREE_FILTERED, 0, 20);
  ASSERT_EQ(vornux_add_clear_ext(&rule, &ext, "*.keep\ncache"), VORNU_OK);
  EXPECT_TRUE(fs::exists(SideFile(work_->path())));
  Deinit();
  Init();
  VornuxRuleExt read{};
  char excludes[64] = {};
  EXPECT_EQ(vornux_get_rule_ext(rule.id, &read, excludes, sizeof excludes), 12);
  EXPECT_EQ(read.flags, ext.flags);
  EXPECT_EQ(read.free_high, 20u);
  EXPECT_STREQ(excludes, "*.keep\ncache");
  // The plain rule's record is as the original exports stored it.
  ClearRule plain_read{};
  ASSERT_EQ(vornu_get_clear(plain.id, &plain_read), VORNU_OK);
  EXPECT_EQ(std::memcmp(&plain_read, &plain, sizeof plain), 0);
  EXPECT_EQ(vornux_get_rule_ext(plain.id, &read, nullptr, 0), 0);
  EXPECT_EQ(read.flags, 0u);

  // An update through the original export keeps the extension; one with an
  // extension replaces it.
  rule.keep_days = 6;
  ASSERT_EQ(vornu_update_clear(&rule), VORNU_OK);
  EXPECT_EQ(vornux_get_rule_ext(rule.id, nullptr, nullptr, 0), 12);
  const VornuxRuleExt none = Ext();
  ASSERT_EQ(vornux_update_clear_ext(&rule, &none, nullptr), VORNU_OK);
  EXPECT_EQ(vornux_get_rule_ext(rule.id, &read, nullptr, 0), 0);
  EXPECT_EQ(read.flags, 0u);

  // Deleted with its rule: a later rule with the same id starts without it.
  ASSERT_EQ(vornux_update_clear_ext(&rule, &ext, "x"), VORNU_OK);
  ASSERT_EQ(vornu_del_rule(rule.id), VORNU_OK);
  EXPECT_EQ(vornux_get_rule_ext(rule.id, nullptr, nullptr, 0), VORNU_NO_RULE);
  Deinit();
  Init();
  ClearRule again = Rule();
  again.keep_days = 5;
  ASSERT_EQ(vornu_add_clear(&again), VORNU_OK);
  ASSERT_EQ(again.id, rule.id);
  EXPECT_EQ(vornux_get_rule_ext(again.id, &read, nullptr, 0), 0);
  EXPECT_EQ(read.flags, 0u);
  Deinit();
  Init();
  EXPECT_EQ(vornux_get_rule_ext(again.id, &read, nullptr, 0), 0);
  EXPECT_EQ(read.flags, 0u);
}

TEST_F(RuleExtTest, RetentionKeepsTheNewestAndOnlyPrunesOwnArchives) {
  BackupRule rule = MakeBackupRule("logs");
  rule.keep_days = 1;
  rule.schedule.interval = 60;
  MakeFile(Dir("source") / "a.txt", 10, NoonDaysAgo(0));
  const time_t old = NoonDaysAgo(30);
  for (const char* name : {"logs_20200101000000.bkp", "logs_20200102000000.bkp",
                           "logs_20200103000000.bkp", "README.bkp.txt", "other.bkp"}) {
    MakeFile(Dir("target") / name, 10, old);
  }
  const VornuxRuleExt ext = Ext(VORNUX_EXT_OWN_ARCHIVES, 2);
  ASSERT_EQ(vornux_add_backup_ext(&rule, &ext, nullptr), VORNU_OK);
  ASSERT_EQ(vornu_man_run(rule.id), VORNU_OK);
  MessagesUntil("手动执行完成.");
  ASSERT_TRUE(WaitIdle());
  std::set<std::string> left = Left("target");
  for (auto it = left.begin(); it != left.end();) {
    it = it->starts_with("logs_2026") || it->starts_with("logs_2027") ? left.erase(it) : ++it;
  }
  EXPECT_EQ(left, (std::set<std::string>{"logs_20200102000000.bkp", "logs_20200103000000.bkp",
                                         "README.bkp.txt", "other.bkp"}));
}

// A .log rule with a free share: with the filtered scope only .log files go
// for space, and freeing goes on up to the upper mark.
TEST_F(RuleExtTest, FreeingSpaceKeepsToTheFiltersAndGoesOnToTheUpperMark) {
  const SmallTmpfs tmpfs(Dir("disk"), "4m");
  if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.why_not();
  const time_t base = NoonDaysAgo(0) - 3600;
  // 13 files of 256 KiB: 3.25 of 4 MiB used, under 20 % free.
  for (int i = 0; i < 13; ++i) {
    MakeFile(tmpfs.path() / ("f" + std::to_string(i) + (i % 2 == 0 ? ".log" : ".db")), 256 * 1024,
             base + 60 * i);
  }
  ClearRule rule = MakeClearRule("disk");
  rule.keep_days = 0;
  SetText(rule.ext, ".log");
  rule.keep_days = 30;  // no .log file is that old: only freeing deletes
  rule.disk_free = 20;
  const VornuxRuleExt ext = Ext(VORNUX_EXT_FREE_FILTERED, 0, 40);
  ASSERT_EQ(vornux_add_clear_ext(&rule, &ext, nullptr), VORNU_OK);
  ASSERT_EQ(vornu_man_run(rule.id), VORNU_OK);
  MessagesUntil("手动执行完成.");
  ASSERT_TRUE(WaitIdle());
  const std::set<std::string> left = Left("disk");
  int logs_left = 0;
  for (int i = 0; i < 13; ++i) {
    const std::string name = "f" + std::to_string(i) + (i % 2 == 0 ? ".log" : ".db");
    if (i % 2 == 1) {
      EXPECT_EQ(left.count(name), 1u) << name << ": not a .log";
    }
    if (i % 2 == 0 && left.count(name) != 0) ++logs_left;
  }
  // Up to 40 % free (1.6 MiB) takes more than the 20 % mark would (0.8 MiB):
  // from about 0.75 MiB free, 4 files at least, oldest first.
  EXPECT_LE(logs_left, 7 - 4);
  EXPECT_EQ(left.count("f0.log"), 0u);
  EXPECT_EQ(left.count("f12.log"), logs_left > 0 ? 1u : 0u);
}

// The scheduler's last run of an interval rule is kept in the side file: after
// a restart the rule is not due again until its interval has passed. A rule
// added after the restart marks the end of the first pass (entries run in
// stored order within a pass).
TEST_F(RuleExtTest, AnIntervalRuleIsDueByItsLastRunAcrossRestarts) {
  MakeFile(Dir() / "a.log", 10, NoonDaysAgo(30));
  ClearRule rule = Rule();
  rule.keep_days = 5;
  rule.schedule.interval = 600;
  ASSERT_EQ(vornu_add_clear(&rule), VORNU_OK);
  Messages();
  ASSERT_EQ(vornu_auto_run(), VORNU_OK);
  MessagesUntil("清理规则:1(tidy) 执行完成.");
  EXPECT_EQ(vornu_stop_run(), VORNU_OK);
  Deinit();
  {
    std::ifstream in(SideFile(work_->path()));
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("rule 1\nlast_run "), std::string::npos) << text;
  }
  MakeFile(Dir() / "b.log", 10, NoonDaysAgo(30));
  Init();
  ClearRule marker = MakeClearRule("marker");
  marker.keep_days = 5;
  marker.schedule.interval = 600;
  ASSERT_EQ(vornu_add_clear(&marker), VORNU_OK);
  Messages();
  ASSERT_EQ(vornu_auto_run(), VORNU_OK);
  const std::vector<std::string> pass = MessagesUntil("清理规则:2(tidy) 执行完成.");
  EXPECT_EQ(vornu_stop_run(), VORNU_OK);
  EXPECT_FALSE(Contains(pass, Utf8ToGbk("执行清理规则:1(tidy)"))) << "ran again at the restart";
  EXPECT_TRUE(fs::exists(Dir() / "b.log"));
}

// The name of the rules-file entry a rule came from, and the end of its last
// run with its outcome: both in the side file, both across a restart.
TEST_F(RuleExtTest, TheSourceNameAndTheLastRunsEndAreKeptAcrossRestarts) {
  MakeFile(Dir() / "a.log", 10, NoonDaysAgo(30));
  ClearRule rule = Rule();
  rule.keep_days = 5;
  VornuxRuleExt ext = Ext(VORNUX_EXT_FREE_FILTERED);
  std::strcpy(ext.origin, "logs.tidy");
  ASSERT_EQ(vornux_add_clear_ext(&rule, &ext, nullptr), VORNU_OK);
  VornuxRuleExt read{};
  ASSERT_EQ(vornux_get_rule_ext(rule.id, &read, nullptr, 0), 0);
  EXPECT_EQ(read.last_date, 0u) << "not run yet";
  const auto today = [] {
    const std::tm now = LocalTime(std::time(nullptr));
    return static_cast<uint32_t>((now.tm_year + 1900) * 10000 + (now.tm_mon + 1) * 100 +
                                 now.tm_mday);
  };
  const uint32_t before = today();
  Messages();
  ASSERT_EQ(vornu_man_run(rule.id), VORNU_OK);
  MessagesUntil("手动执行完成.");
  ASSERT_TRUE(WaitIdle());
  const uint32_t after = today();
  // An update through the original export keeps both.
  rule.keep_days = 6;
  ASSERT_EQ(vornu_update_clear(&rule), VORNU_OK);
  Deinit();
  Init();
  ASSERT_EQ(vornux_get_rule_ext(rule.id, &read, nullptr, 0), 0);
  EXPECT_STREQ(read.origin, "logs.tidy");
  EXPECT_TRUE(read.last_date == before || read.last_date == after) << read.last_date;
  EXPECT_LE(read.last_time, 235959u);
  EXPECT_EQ(read.last_outcome, static_cast<uint32_t>(VORNUX_OUTCOME_DONE));

  // A name that would break the side file's lines is refused.
  for (const char* bad : {"two\nlines", "tab\there", ""}) {
    SCOPED_TRACE(bad);
    VornuxRuleExt named = Ext(VORNUX_EXT_FREE_FILTERED);
    std::strcpy(named.origin, bad);
    if (*bad == '\0') named.origin[0] = '\x7f';
    ClearRule other = Rule();
    other.keep_days = 5;
    EXPECT_EQ(vornux_add_clear_ext(&other, &named, nullptr), VORNU_FAIL);
  }
}

}  // namespace
}  // namespace vornu_test
