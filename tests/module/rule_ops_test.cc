// Add, update, read, list, enable and delete rules of both kinds.
#include <algorithm>
#include <filesystem>

#include "host_fixture.h"

namespace vornu_test {
namespace {

// Exercises the exported rule calls against a module that is already initialised, checking return
// codes, stored records, messages, the rule file and the trace. The add helpers return the
// identifier the module wrote into the record, and tests pass it on to later get, update, enable
// and delete calls. Both kinds draw from one identifier sequence, so expected numbers depend on
// the order of adds within a test. Tests that need a reload or another configuration call Deinit
// and Init again themselves.
class RuleOps : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    Init();
  }

  // Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
  // function that returns one; a failed add still returns rule.id.
  int32_t AddClear(const std::string& desc = "tidy") {
    ClearRule rule = MakeClearRule();
    SetText(rule.desc, desc);
    EXPECT_EQ(vornu_add_clear(&rule), VORNU_OK);
    return rule.id;
  }
  int32_t AddBackup(const std::string& desc = "logs") {
    BackupRule rule = MakeBackupRule(desc);
    EXPECT_EQ(vornu_add_backup(&rule), VORNU_OK);
    return rule.id;
  }
  // The call with null yields only the count, which sizes the buffer for the second call. The
  // rules must not change between the two, or the buffer no longer fits.
  std::vector<int32_t> ClearIds() {
    std::vector<ClearRule> rules(static_cast<size_t>(vornu_get_clear_list(nullptr)));
    EXPECT_EQ(vornu_get_clear_list(rules.data()), static_cast<int32_t>(rules.size()));
    std::vector<int32_t> ids;
    for (const ClearRule& r : rules) ids.push_back(r.id);
    return ids;
  }
};

// A new identifier is the highest one in use plus one, over both kinds. With 1 to 5 left after
// deleting 6, the next is 6 again; with 2 deleted and 6 still present, the next is 7.
TEST_F(RuleOps, IdentifiersAreSharedByBothKindsAndReusedOnlyFromTheTop) {
  EXPECT_EQ(AddBackup(), 1);
  for (int i = 2; i <= 5; ++i) EXPECT_EQ(AddBackup(), i);
  EXPECT_EQ(AddClear(), 6);
  ASSERT_EQ(vornu_del_rule(6), VORNU_OK);
  EXPECT_EQ(AddClear(), 6) << "the highest identifier is given again";
  ASSERT_EQ(vornu_del_rule(2), VORNU_OK);
  EXPECT_EQ(AddClear(), 7) << "a gap below the highest is not filled";
}

TEST_F(RuleOps, AddWritesTheIdentifierBackAndStoresTheWholeRecord) {
  ClearRule rule = MakeClearRule();
  rule.id = 99;
  rule.enable = 7;
  rule.desc[20] = 'Z';  // bytes after the terminator travel with the record
  ASSERT_EQ(vornu_add_clear(&rule), VORNU_OK);
  EXPECT_EQ(rule.id, 1);
  ClearRule stored{};
  ASSERT_EQ(vornu_get_clear(1, &stored), VORNU_OK);
  // Compared after the add, so both sides carry the identifier 1 that replaced the caller's 99.
  EXPECT_EQ(std::memcmp(&stored, &rule, sizeof rule), 0);
  // A null record turns the read into a test for existence.
  EXPECT_EQ(vornu_get_clear(1, nullptr), VORNU_OK);
  EXPECT_EQ(vornu_get_clear(2, nullptr), VORNU_NO_RULE);
  EXPECT_EQ(vornu_get_backup(1, nullptr), VORNU_NO_RULE) << "a cleanup id is no backup rule";
}

TEST_F(RuleOps, ListsKeepTheOrderOfAddingAcrossDeletes) {
  for (int i = 0; i < 5; ++i) AddClear();
  ASSERT_EQ(vornu_del_rule(2), VORNU_OK);
  ASSERT_EQ(vornu_del_rule(4), VORNU_OK);
  EXPECT_EQ(ClearIds(), (std::vector<int32_t>{1, 3, 5}));
  EXPECT_EQ(AddClear(), 6);
  EXPECT_EQ(ClearIds(), (std::vector<int32_t>{1, 3, 5, 6}));
  EXPECT_EQ(vornu_del_rule(42), VORNU_NO_RULE);
}

TEST_F(RuleOps, UpdateReplacesTheWholeRecordOfAKnownRuleOnly) {
  const int32_t id = AddClear();
  ClearRule changed = MakeClearRule("other");
  changed.id = id;
  changed.enable = 0;
  SetText(changed.ext, ".tmp");
  EXPECT_EQ(vornu_update_clear(&changed), VORNU_OK);
  ClearRule stored{};
  ASSERT_EQ(vornu_get_clear(id, &stored), VORNU_OK);
  EXPECT_EQ(std::memcmp(&stored, &changed, sizeof stored), 0) << "enable is replaced too";

  changed.id = 77;
  EXPECT_EQ(vornu_update_clear(&changed), VORNU_NO_RULE);
  // The identifier 77 is still unknown here, so VORNU_FAIL instead of VORNU_NO_RULE shows which
  // check ran first.
  changed.keep_days = 0;
  changed.ext[0] = '\0';
  EXPECT_EQ(vornu_update_clear(&changed), VORNU_FAIL) << "validation comes before the search";

  const int32_t backup_id = AddBackup();
  BackupRule backup = MakeBackupRule("renamed");
  backup.id = backup_id;
  EXPECT_EQ(vornu_update_backup(&backup), VORNU_OK);
  backup.id = id;  // a cleanup rule's id
  EXPECT_EQ(vornu_update_backup(&backup), VORNU_NO_RULE);
  BackupRule stored_backup{};
  ASSERT_EQ(vornu_get_backup(backup_id, &stored_backup), VORNU_OK);
  EXPECT_STREQ(stored_backup.desc, "renamed");
}

TEST_F(RuleOps, DeleteAndEnableReportEachChangeOnce) {
  const int32_t clear = AddClear("tidy");
  const int32_t backup = AddBackup("logs");
  // Drops the messages gathered so far, so the final list holds only the five changes below.
  Messages();
  EXPECT_EQ(vornu_enable_rule(clear, 1), VORNU_OK);
  EXPECT_TRUE(Messages().empty()) << "same value: no change, no message";
  // 5 differs from the stored 1, so it counts as a change and is reported as enabling.
  EXPECT_EQ(vornu_enable_rule(clear, 5), VORNU_OK);
  EXPECT_EQ(vornu_enable_rule(clear, 0), VORNU_OK);
  EXPECT_EQ(vornu_enable_rule(backup, 0), VORNU_OK);
  EXPECT_EQ(vornu_enable_rule(99, 0), VORNU_NO_RULE);
  EXPECT_EQ(vornu_del_rule(backup), VORNU_OK);
  EXPECT_EQ(vornu_del_rule(clear), VORNU_OK);
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            Utf8ToGbk("启用清理规则:1(tidy)"), Utf8ToGbk("禁用清理规则:1(tidy)"),
                            Utf8ToGbk("禁用备份规则:2(logs)"), Utf8ToGbk("删除备份规则:2(logs)"),
                            Utf8ToGbk("删除清理规则:1(tidy)")}));
}

TEST_F(RuleOps, EnableWithTheStoredValueLeavesTheRulesUnchanged) {
  const int32_t id = AddClear();
  Deinit();  // writes the rule file
  Init();
  // Written after Init, which would otherwise load the marker as a rule file; the enable below
  // works on the rules already in memory.
  WriteFileBytes(RuleFile(), "marker");  // a rewrite would replace this
  ASSERT_EQ(vornu_enable_rule(id, 1), VORNU_OK);
  Deinit();
  EXPECT_EQ(ReadFileBytes(RuleFile()), "marker") << "nothing changed, nothing written";
}

TEST_F(RuleOps, BackupAddAndUpdateAreTracedWhileTheLogSwitchIsOn) {
  // SetUp has already initialised the module, so it is restarted to pick up the log switch.
  Deinit();
  WriteConfig("1");
  Init();
  BackupRule rule = MakeBackupRule();
  ASSERT_EQ(vornu_add_backup(&rule), VORNU_OK);
  // Only rule 1 exists; the refused update must still leave a trace line, with its result at the
  // end.
  rule.id = 5;
  ASSERT_EQ(vornu_update_backup(&rule), VORNU_NO_RULE);
  const std::string source = (work_->path() / "source").string();
  const std::string target = (work_->path() / "target").string();
  const std::vector<std::string> info = TraceTexts(4);
  EXPECT_NE(
      std::find(info.begin(), info.end(), "add backup rule:logs backup " + source + "->" + target),
      info.end());
  EXPECT_NE(std::find(info.begin(), info.end(),
                      "update backup rule:logs backup " + source + "->" + target + " ret=-988"),
            info.end());
}

}  // namespace
}  // namespace vornu_test
