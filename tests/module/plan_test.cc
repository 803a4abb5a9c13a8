// Plans (vornux_plan): the run's own selection, reported instead of done. A
// plan changes nothing, and its list is, item for item and in order, what
// the real run then deletes or archives.
#include <algorithm>
#include <map>

#include "cleanup_fixture.h"
#include "small_tmpfs.h"
#include "vornu_ext.h"

namespace vornu_test {
namespace {

// One reported item. The whole item is copied beside the converted path, so that its disk figures
// can be checked after the callback has returned.
struct PlanRow {
  uint32_t action;
  uint32_t reasons;
  std::string path;  // UTF-8
  uint64_t bytes;
  VornuxPlanItem item;
};

struct Plan {
  int32_t result;
  std::vector<PlanRow> rows;
  VornuxPlanTotals totals{};
};

void VORNU_CALL CollectRow(const VornuxPlanItem* item, const char* path, void* context) {
  auto* rows = static_cast<std::vector<PlanRow>*>(context);
  EXPECT_EQ(item->size, sizeof *item);
  // Items are numbered from 1 without gaps: with three rows collected, the next must carry index
  // 4. A skipped, repeated or reordered item fails here.
  EXPECT_EQ(item->index, static_cast<int64_t>(rows->size() + 1));
  rows->push_back(PlanRow{item->action, item->reasons, GbkToUtf8(path), item->bytes, *item});
}

Plan PlanOf(int32_t id) {
  Plan plan;
  // The plan is made within the call: the rows are complete on return, unlike a manual run, which
  // goes on in a worker and has to be waited for. The callback's context is the row list, not the
  // Plan.
  plan.result = vornux_plan(id, &CollectRow, &plan.rows, &plan.totals);
  return plan;
}

std::vector<std::string> Paths(const std::vector<PlanRow>& rows) {
  std::vector<std::string> paths;
  for (const PlanRow& row : rows) paths.push_back(row.path);
  return paths;
}

// What a tree holds: every name with its size and write time.
std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> Snapshot(const fs::path& dir) {
  std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> all;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::end(it); ++it) {
    // Directories are entered with size 0, as file_size is meant for files. Their write times are
    // compared too, so an entry added to or removed from a subdirectory shows even there.
    const uintmax_t size = it->is_regular_file() ? it->file_size() : 0;
    all[it->path().string()] = {size, fs::last_write_time(it->path())};
  }
  return all;
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The paths that a run's messages say it deleted, in order: each
// "正在清理 i/n PATH" whose deletion did not fail afterwards (with a pool
// the failure may come some items later).
std::vector<std::string> DeletedByRun(const std::vector<std::string>& messages) {
  const std::string cleaning = Utf8ToGbk("正在清理 ");
  const std::string failed = Utf8ToGbk("清理失败:");
  std::vector<std::string> deleted;
  for (const std::string& text : messages) {
    if (text.starts_with(cleaning)) {
      const size_t space = text.find(' ', cleaning.size());
      deleted.push_back(GbkToUtf8(text.substr(space + 1)));
    } else if (text.starts_with(failed)) {
      const std::string path = GbkToUtf8(text.substr(failed.size()));
      const auto at = std::find(deleted.rbegin(), deleted.rend(), path);
      if (at != deleted.rend()) deleted.erase(std::next(at).base());
    }
  }
  return deleted;
}

class PlanTest : public CleanupTest {
 protected:
  // A tree that every filter kind selects from differently.
  void MakeTree(const fs::path& dir) {
    const time_t old = NoonDaysAgo(10);
    const time_t now = NoonDaysAgo(0);
    MakeFile(dir / "old_big.log", 4096, old);
    MakeFile(dir / "old_small.log", 10, old);
    MakeFile(dir / "new_big.log", 4096, now);
    // An hour older than the other old files, and the file in sub a minute newer, so that
    // oldest-first order has something to decide across directories.
    MakeFile(dir / "old_big.txt", 4096, old - 3600);
    MakeFile(dir / "sub" / "deep_old_big.log", 4096, old + 60);
    MakeFile(dir / "zero" / "keep.txt", 0, now);
    MakeFile(dir / "zero_log" / "gone.log", 0, now);
    // One minute before the 800 at which the time filter of the test below starts, while march.txt
    // lies exactly on that bound. Both dates fall within its date filter, 20240301 to 20240331.
    MakeFile(dir / "early.log", 100, LocalAt(2024, 3, 9, 7, 59));
    MakeFile(dir / "march.txt", 3000, LocalAt(2024, 3, 20, 8, 0));
    fs::create_directories(dir / "empty");
    // A chain of directories with no file in it: "a" holds only "b" and still counts as empty.
    fs::create_directories(dir / "nested" / "a" / "b");
  }
};

TEST_F(PlanTest, APlanChangesNothingAndListsWhatTheRunThenDeletesInOrder) {
  struct Case {
    const char* name;
    void (*set)(ClearRule&);
  };
  const Case cases[] = {
      {"ext", [](ClearRule& r) { SetText(r.ext, ".log"); }},
      {"age", [](ClearRule& r) { r.keep_days = 5; }},
      {"size", [](ClearRule& r) { SetText(r.size_filter, "2,100"); }},
      {"date", [](ClearRule& r) { SetText(r.date_filter, "20240301,20240331"); }},
      {"time", [](ClearRule& r) { SetText(r.time_filter, "800,1200"); }},
      {"all",
       [](ClearRule& r) {
         SetText(r.ext, ".log");
         r.keep_days = 5;
         SetText(r.size_filter, "2,100");
       }},
      {"nothing matches", [](ClearRule& r) { SetText(r.ext, ".none"); }},
  };
  // One thread, and a pool of several helpers (the host's setting starts
  // one even for a tree this small).
  for (const int threads : {1, 4})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      RestartWithThreads(threads);
      const std::string dir_name = std::string("tree_") + c.name + std::to_string(threads);
      ClearRule rule = MakeClearRule(dir_name);
      rule.keep_days = 0;
      c.set(rule);
      MakeTree(Dir(dir_name));
      ASSERT_EQ(vornu_add_clear(&rule), VORNU_OK);
      // The rule file as the add wrote it: a plan must leave it as it is.
      vornu_deinit();
      Init();
      const std::string rule_file = FileBytes(RuleFile());
      const auto before = Snapshot(Dir(dir_name));
      Messages();

      const Plan plan = PlanOf(rule.id);
      ASSERT_EQ(plan.result, VORNU_OK);
      EXPECT_EQ(Snapshot(Dir(dir_name)), before);
      EXPECT_EQ(FileBytes(RuleFile()), rule_file);
      EXPECT_TRUE(Messages().empty()) << "a plan reports only to its callback";
      EXPECT_EQ(vornu_is_run(), 0);
      EXPECT_FALSE(plan.rows.empty());
      uint64_t files = 0, dirs = 0, bytes = 0;
      for (const PlanRow& row : plan.rows) {
        files += row.action == VORNUX_PLAN_DELETE_FILE ? 1 : 0;
        dirs += row.action == VORNUX_PLAN_DELETE_DIR ? 1 : 0;
        bytes += row.bytes;
        EXPECT_NE(row.reasons, 0u) << row.path;
      }
      EXPECT_EQ(plan.totals.files, files);
      EXPECT_EQ(plan.totals.dirs, dirs);
      EXPECT_EQ(plan.totals.bytes_freed, bytes);

      Messages();
      ASSERT_EQ(vornu_man_run(rule.id), VORNU_OK);
      const std::vector<std::string> run = MessagesUntil("手动执行完成.");
      ASSERT_TRUE(WaitIdle());
      EXPECT_EQ(Paths(plan.rows), DeletedByRun(run));
      for (const PlanRow& row : plan.rows) EXPECT_FALSE(fs::exists(row.path)) << row.path;
    }
}

// Files of one moment (the order knows minutes and milliseconds) go
// directory by directory, in the plan as in the run, between the older and
// the newer ones.
TEST_F(PlanTest, FilesOfOneMomentGoDirectoryByDirectory) {
  constexpr int kDirs = 6;
  constexpr int kPerDir = 20;
  const time_t moment = NoonDaysAgo(20);
  for (int d = 0; d < kDirs; ++d) {
    for (int f = 0; f < kPerDir; ++f) {
      MakeFile(Dir() / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), 1, moment);
    }
  }
  // The oldest and the newest file lie in directories that also belong to the group of equal
  // times. They must still come first and last, so time decides before the directory does.
  MakeFile(Dir() / "d0" / "older", 1, moment - 3600);
  MakeFile(Dir() / "d5" / "newer", 1, moment + 3600);
  ClearRule rule = Rule();
  rule.keep_days = 5;
  ASSERT_EQ(vornu_add_clear(&rule), VORNU_OK);
  const Plan plan = PlanOf(rule.id);
  ASSERT_EQ(plan.result, VORNU_OK);
  const std::vector<std::string> paths = Paths(plan.rows);
  // 6 * 20 files of one moment plus these two make 122 rows: the older file at index 0, the group
  // at 1 to 120, the newer at 121.
  ASSERT_EQ(paths.size(), static_cast<size_t>(kDirs * kPerDir + 2));
  EXPECT_EQ(paths.front(), (Dir() / "d0" / "older").string());
  EXPECT_EQ(paths[kDirs * kPerDir + 1], (Dir() / "d5" / "newer").string());
  std::vector<std::string> runs;  // the directory of each run of one directory's files
  for (size_t i = 1; i <= kDirs * kPerDir; ++i) {
    const std::string dir = fs::path(paths[i]).parent_path().string();
    // A new entry starts whenever the directory changes. Six entries for six directories therefore
    // mean that no directory is returned to; d0, d1, d0 would already count as three.
    if (runs.empty() || runs.back() != dir) runs.push_back(dir);
  }
  EXPECT_EQ(runs.size(), static_cast<size_t>(kDirs));
  Messages();
  ASSERT_EQ(vornu_man_run(rule.id), VORNU_OK);
  const std::vector<std::string> run = MessagesUntil("手动执行完成.");
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(paths, DeletedByRun(run));
  // The emptied directories stay. They are not among the 122 planned rows, and is_empty would
  // throw if one were gone.
  for (int d = 0; d < kDirs; ++d) EXPECT_TRUE(fs::is_empty(Dir() / ("d" + std::to_string(d))));
}

TEST_F(PlanTest, EachItemSaysWhySelectedIt) {
  MakeTree(Dir());
  ClearRule rule = Rule();
  SetText(rule.ext, ".log");
  rule.keep_days = 5;
  ASSERT_EQ(vornu_add_clear(&rule), VORNU_OK);
  const Plan plan = PlanOf(rule.id);
  ASSERT_EQ(plan.result, VORNU_OK);
  std::map<std::string, std::pair<uint32_t, uint32_t>> by_name;
  for (const PlanRow& row : plan.rows) {
    by_name[fs::path(row.path).lexically_relative(Dir()).generic_string()] = {row.action,
                                                                              row.reasons};
  }
  using Why = std::pair<uint32_t, uint32_t>;
  // With two filters set a file has to pass both, and its reasons name both and nothing else; the
  // comparison is for equality, not for a contained bit.
  const uint32_t filters = VORNUX_REASON_NAME | VORNUX_REASON_AGE;
  EXPECT_EQ(by_name["old_big.log"], Why(VORNUX_PLAN_DELETE_FILE, filters));
  EXPECT_EQ(by_name["early.log"], Why(VORNUX_PLAN_DELETE_FILE, filters));
  EXPECT_EQ(by_name["empty"], Why(VORNUX_PLAN_DELETE_DIR, VORNUX_REASON_EMPTY_DIR));
  EXPECT_EQ(by_name["nested/a"], Why(VORNUX_PLAN_DELETE_DIR, VORNUX_REASON_EMPTY_DIR));
  // Kept: too new, not a .log, or a directory that keeps a file.
  for (const char* kept : {"new_big.log", "old_big.txt", "zero", "zero/keep.txt", "sub"}) {
    // Looked up with count, because operator[] would insert an entry for a name that is missing.
    EXPECT_EQ(by_name.count(kept), 0u) << kept;
  }
  // sub/ has size, zero_log/ holds a new file: both stay.
  EXPECT_EQ(by_name.count("zero_log"), 0u);
}

TEST_F(PlanTest, RefusalsAndRulesNotStored) {
  EXPECT_EQ(PlanOf(77).result, VORNU_NO_RULE);

  // A rule not stored: refused by the add's checks, with their message.
  ClearRule bad = MakeClearRule();
  // Takes away the one condition the fixture sets, which leaves the rule with none.
  bad.keep_days = 0;
  Messages();
  EXPECT_EQ(vornux_plan_clear(&bad, nullptr, nullptr, nullptr, nullptr, nullptr), VORNU_FAIL);
  EXPECT_TRUE(Contains(Messages(), Utf8ToGbk("必须至少设置一个清理条件.")));

  MakeFile(Dir() / "a.log", 1, NoonDaysAgo(0));
  ClearRule good = Rule();
  SetText(good.ext, ".log");
  std::vector<PlanRow> rows;
  VornuxPlanTotals totals{};
  // The rule is planned straight from the caller's record, without an id or an add; the empty list
  // checked at the end confirms that none was made.
  EXPECT_EQ(vornux_plan_clear(&good, nullptr, nullptr, &CollectRow, &rows, &totals), VORNU_OK);
  EXPECT_EQ(Paths(rows), std::vector<std::string>{(Dir() / "a.log").string()});
  // The structure went in zeroed, so the size found here was filled in by the call.
  EXPECT_EQ(totals.size, sizeof totals);
  EXPECT_EQ(totals.files, 1u);
  EXPECT_TRUE(fs::exists(Dir() / "a.log"));
  EXPECT_EQ(vornu_get_clear_list(nullptr), 0) << "nothing stored";
}

TEST_F(PlanTest, APlanRunsBesideTheSchedulerWithoutItsSlot) {
  MakeFile(Dir() / "a.log", 1, NoonDaysAgo(0));
  ClearRule rule = Rule();
  SetText(rule.ext, ".log");
  // Due twelve hours from now: never while the test runs.
  const tm local = LocalTime(time(nullptr));
  // Hours times 100 is the HHMM form with minutes zero: at 15:20 this gives (15 + 12) % 24 * 100 =
  // 300, that is 03:00.
  rule.schedule.time = static_cast<uint16_t>((local.tm_hour + 12) % 24 * 100);
  ASSERT_EQ(vornu_add_clear(&rule), VORNU_OK);
  ASSERT_EQ(vornu_auto_run(), VORNU_OK);
  // A manual run would be refused with VORNU_BUSY at this point, since the scheduler is running; a
  // plan is answered all the same.
  const Plan plan = PlanOf(rule.id);
  EXPECT_EQ(plan.result, VORNU_OK);
  EXPECT_EQ(plan.rows.size(), 1u);
  EXPECT_EQ(vornu_is_run(), 1) << "the scheduler runs on";
  EXPECT_EQ(vornu_stop_run(), VORNU_OK);
  EXPECT_TRUE(fs::exists(Dir() / "a.log"));
}

TEST_F(PlanTest, ABackupPlanListsPrunesThenTheArchiveAsTheRunDoes) {
  BackupRule rule = MakeBackupRule("logs");
  rule.keep_days = 3;
  rule.schedule.interval = 60;
  MakeFile(Dir("source") / "a.txt", 100, NoonDaysAgo(0));
  MakeFile(Dir("source") / "inner" / "b.txt", 50, NoonDaysAgo(0));
  // Ten bytes under an archive's name, thirty days old by both name and write time, against a
  // keep_days of 3.
  MakeFile(Dir("target") / "logs_20200101000000.bkp", 10, NoonDaysAgo(30));
  ASSERT_EQ(vornu_add_backup(&rule), VORNU_OK);
  const auto before = Snapshot(work_->path() / "target");

  const Plan plan = PlanOf(rule.id);
  ASSERT_EQ(plan.result, VORNU_OK);
  EXPECT_EQ(Snapshot(work_->path() / "target"), before);
  // A broken old archive is no whole one: retention prunes it.
  ASSERT_EQ(plan.rows.size(), 5u);  // the source directory is an item too
  EXPECT_EQ(plan.rows[0].action, VORNUX_PLAN_PRUNE);
  EXPECT_NE(plan.rows[0].reasons & VORNUX_REASON_RETENTION, 0u);
  EXPECT_EQ(plan.rows[0].path, (Dir("target") / "logs_20200101000000.bkp").string());
  // Directories first, then files, as the archive holds them.
  std::vector<std::string> archived;
  for (size_t i = 1; i < plan.rows.size(); ++i) {
    EXPECT_EQ(plan.rows[i].action, VORNUX_PLAN_ARCHIVE);
    archived.push_back(plan.rows[i].path);
  }
  EXPECT_EQ(plan.totals.pruned, 1u);
  EXPECT_EQ(plan.totals.archived, 4u);
  // 100 + 50 bytes from the two files; the directories add nothing.
  EXPECT_EQ(plan.totals.bytes_archived, 150u);

  Messages();
  ASSERT_EQ(vornu_man_run(rule.id), VORNU_OK);
  const std::vector<std::string> run = MessagesUntil("手动执行完成.");
  ASSERT_TRUE(WaitIdle());
  // The run announces a pruned archive with the same words as a cleaned file, so the same helper
  // finds it.
  EXPECT_EQ(DeletedByRun(run), std::vector<std::string>{plan.rows[0].path});
  std::vector<std::string> backed_up;
  const std::string backing = Utf8ToGbk("正在备份 ");
  for (const std::string& text : run) {
    if (!text.starts_with(backing)) continue;
    // Cuts off the counter as DeletedByRun does: the path begins after the first space behind the
    // fixed words.
    backed_up.push_back(GbkToUtf8(text.substr(text.find(' ', backing.size()) + 1)));
  }
  EXPECT_EQ(backed_up, archived);
}

TEST_F(PlanTest, FreeSpaceItemsCarryTheDiskFiguresAndMatchTheRun) {
  const SmallTmpfs tmpfs(Dir("disk"), "4m");
  // Without the mount there is no disk small enough to fill, so the test is skipped rather than
  // failed.
  if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.why_not();
  const time_t base = NoonDaysAgo(0) - 3600;
  for (int i = 0; i < 12; ++i) {
    // Twelve files of 256 KiB take 3 of the 4 MiB, each a minute newer than the one before. Only
    // f3 has the extension the rule asks for, so it alone can be chosen for two reasons.
    MakeFile(tmpfs.path() / ("f" + std::to_string(i) + (i == 3 ? ".log" : ".db")), 256 * 1024,
             base + 60 * i);
  }
  MakeFile(tmpfs.path() / "new.log", 1024, base + 3000);
  ClearRule rule = MakeClearRule("disk");
  rule.keep_days = 0;
  SetText(rule.ext, ".log");
  rule.disk_free = 50;  // 2 MiB free wanted: the 4 oldest go whatever their names
  ASSERT_EQ(vornu_add_clear(&rule), VORNU_OK);
  std::vector<PlanRow> rows;
  VornuxPlanTotals totals{};
  ASSERT_EQ(vornux_plan(rule.id, &CollectRow, &rows, &totals), VORNU_OK);
  std::vector<VornuxPlanItem> items;
  for (const PlanRow& row : rows) items.push_back(row.item);
  EXPECT_EQ(totals.disk_total, 4u << 20);
  // Oldest first while the disk is short, whatever their names; each item's
  // figures follow from the one before.
  size_t short_of_space = 0;
  // Counts the leading items chosen to free space. Each must start with too little room and pick
  // up the free figure where the one before left it.
  while (short_of_space < items.size() &&
         (items[short_of_space].reasons & VORNUX_REASON_FREE_SPACE) != 0) {
    const VornuxPlanItem& item = items[short_of_space];
    SCOPED_TRACE(rows[short_of_space].path);
    EXPECT_EQ(item.free_wanted, 2u << 20);
    EXPECT_LT(item.free_before, item.free_wanted);
    EXPECT_EQ(item.free_after, item.free_before + item.bytes);
    if (short_of_space > 0) {
      EXPECT_EQ(item.free_before, items[short_of_space - 1].free_after);
    }
    ++short_of_space;
  }
  // About 1 MiB is free and 2 are wanted, so at least four files of 256 KiB must go. The exact
  // number is left open, as it depends on what else takes up room on the disk.
  ASSERT_GE(short_of_space, 4u);
  ASSERT_LT(short_of_space, 12u);
  EXPECT_GE(items[short_of_space - 1].free_after, 2u << 20);
  EXPECT_EQ(rows[3].path, (tmpfs.path() / "f3.log").string());
  EXPECT_EQ(items[3].reasons, VORNUX_REASON_FREE_SPACE | VORNUX_REASON_NAME);
  // Once the disk has room, only what the filters select: the new .log.
  ASSERT_EQ(items.size(), short_of_space + 1);
  EXPECT_EQ(rows.back().path, (tmpfs.path() / "new.log").string());
  EXPECT_EQ(items.back().reasons, VORNUX_REASON_NAME);

  Messages();
  ASSERT_EQ(vornu_man_run(rule.id), VORNU_OK);
  const std::vector<std::string> run = MessagesUntil("手动执行完成.");
  ASSERT_TRUE(WaitIdle());
  // The run has to stop freeing space at the same file as the plan did, although the plan worked
  // with calculated figures and deleted nothing.
  EXPECT_EQ(Paths(rows), DeletedByRun(run));
}

}  // namespace
}  // namespace vornu_test
