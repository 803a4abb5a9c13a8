// Validation of both rule kinds: each refusal reports the reason of the
// first failing test and changes nothing.
#include <functional>

#include "host_fixture.h"

namespace vornu_test {
namespace {

// Checks what the add and update exports do with good and bad rule records. A case starts from a
// record the fixture's makers fill in, changes a field or a few, and passes it to an export. The
// return code is then compared, along with the messages the module sent and the level-2 trace
// entries it wrote. Reading the messages also uses them up, so a later case sees only its own,
// while the trace grows until ForgetTrace is called.
class RuleCheck : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    Init();
    // Has to follow Init, because the start itself writes the entry; left in place, it could upset
    // the tests below that count trace entries exactly.
    ForgetTrace();  // the first start's missing rule file
  }
};

struct ScheduleCase {
  // The four values are, in order, the interval, the day, the wkday and the time as HHMM, so {0,
  // 31, 0, 930} is day 31 at 09:30.
  VornuSchedule schedule;
  const char* message;  // UTF-8; null when accepted
};

// The order shows where two tests fail at once: {10, 5, 1, 0} breaks the interval rule too but
// reports day against wkday, and {0, 5, 1, 9999} reports the same pair before its bad time. Limits
// are tried on both sides: 1440 passes and 1441 fails, 2359 passes, while 2360 fails on its
// minutes and 2400 on its hour.
TEST_F(RuleCheck, ScheduleTestsRunInOrderAndReportTheFirstFailure) {
  const ScheduleCase cases[] = {
      {{0, 0, 0, 0}, nullptr},
      {{1440, 0, 0, 0}, nullptr},
      {{1441, 0, 0, 0}, "interval:1441 最大不能超过一天."},
      {{10, 0, 0, 800}, "interval不能与其它参数同时设置"},
      {{10, 3, 0, 0}, "interval不能与其它参数同时设置"},
      {{10, 5, 1, 0}, "day不能与wkday同时设置"},
      {{0, 5, 1, 9999}, "day不能与wkday同时设置"},
      {{0, 31, 0, 930}, nullptr},
      {{0, 32, 0, 0}, "day:32 must <= 31 ."},
      {{0, 0, 254, 0}, nullptr},
      {{0, 0, 255, 0}, "wkday:255 must < 255 ."},
      {{0, 0, 0, 2359}, nullptr},
      {{0, 0, 0, 2360}, "时间设置错误:2360 格式: HHMM (HH<24 MM<60)"},
      {{0, 0, 0, 1960}, "时间设置错误:1960 格式: HHMM (HH<24 MM<60)"},
      {{0, 0, 0, 2400}, "时间设置错误:2400 格式: HHMM (HH<24 MM<60)"},
  };
  for (const ScheduleCase& c : cases) {
    SCOPED_TRACE(c.message != nullptr ? c.message : "accepted");
    ClearRule clear = MakeClearRule();
    clear.schedule = c.schedule;
    BackupRule backup = MakeBackupRule();
    backup.schedule = c.schedule;
    const int32_t expected = c.message == nullptr ? VORNU_OK : VORNU_FAIL;
    // Both rule kinds get the same schedule and must give the same verdict.
    EXPECT_EQ(vornu_add_clear(&clear), expected);
    EXPECT_EQ(vornu_add_backup(&backup), expected);
    const std::vector<std::string> messages = Messages();
    if (c.message == nullptr) {
      EXPECT_TRUE(messages.empty());
    } else {
      // Two equal texts, one from each of the two calls above. The module sends GBK, so the UTF-8
      // literal is converted before comparing.
      EXPECT_EQ(messages, std::vector<std::string>(2, Utf8ToGbk(c.message)));
    }
  }
}

struct ClearCase {
  const char* name;
  // Edits a record made afresh for the case, so no change carries over to the next one.
  std::function<void(ClearRule&)> change;
  const char* message;  // UTF-8, "%s" stands for the rule's path; null when accepted
};

TEST_F(RuleCheck, CleanupRuleRefusalsCarryTheirReason) {
  // A size filter needs two numbers, the first not above the second: 7,7 passes and 20,10 fails.
  // The comparison is signed, as -5,0 passes where 5,0 does not. Empty fields are skipped, so
  // ,,10,20 reads as 10,20, but ,,, leaves no numbers at all. 4294967296 is 2^32, one more than 32
  // bits can hold. A free share alone is no cleanup condition, while an extension alone is.
  const ClearCase cases[] = {
      {"only keep_days", [](ClearRule&) {}, nullptr},
      {"only disk_free", [](ClearRule& r) { r.keep_days = 0, r.disk_free = 50; },
       "必须至少设置一个清理条件."},
      {"ext alone", [](ClearRule& r) { r.keep_days = 0, SetText(r.ext, ".log"); }, nullptr},
      {"disk_free 4", [](ClearRule& r) { r.disk_free = 4; }, "磁盘剩余空间:4 范围[5,95]."},
      {"disk_free 96", [](ClearRule& r) { r.disk_free = 96; }, "磁盘剩余空间:96 范围[5,95]."},
      {"disk_free 5", [](ClearRule& r) { r.disk_free = 5; }, nullptr},
      {"disk_free 95", [](ClearRule& r) { r.disk_free = 95; }, nullptr},
      {"missing path", [](ClearRule& r) { SetText(r.path, "nowhere/at/all"); },
       "'nowhere/at/all' 不是一个目录."},
      {"path is a file", [](ClearRule& r) { SetText(r.path, "vornu-file"); },
       "'vornu-file' 不是一个目录."},
      {"size abc", [](ClearRule& r) { SetText(r.size_filter, "abc"); }, "'abc'按大小过滤格式错误."},
      {"size 5,0", [](ClearRule& r) { SetText(r.size_filter, "5,0"); }, "'5,0'按大小过滤格式错误."},
      {"size 20,10", [](ClearRule& r) { SetText(r.size_filter, "20,10"); },
       "'20,10'按大小过滤格式错误."},
      {"size 1,0", [](ClearRule& r) { SetText(r.size_filter, "1,0"); }, "'1,0'按大小过滤格式错误."},
      {"size ,,,", [](ClearRule& r) { SetText(r.size_filter, ",,,"); }, "',,,'按大小过滤格式错误."},
      {"size 10", [](ClearRule& r) { SetText(r.size_filter, "10"); }, "'10'按大小过滤格式错误."},
      {"size 1,2,3", [](ClearRule& r) { SetText(r.size_filter, "1,2,3"); },
       "'1,2,3'按大小过滤格式错误."},
      {"size beyond 32 bits", [](ClearRule& r) { SetText(r.size_filter, "1,4294967296"); },
       "'1,4294967296'按大小过滤格式错误."},
      {"size 0,0", [](ClearRule& r) { SetText(r.size_filter, "0,0"); }, nullptr},
      {"size 7,7", [](ClearRule& r) { SetText(r.size_filter, "7,7"); }, nullptr},
      {"size ,,10,20", [](ClearRule& r) { SetText(r.size_filter, ",,10,20"); }, nullptr},
      {"size -5,0", [](ClearRule& r) { SetText(r.size_filter, "-5,0"); }, nullptr},
      {"date", [](ClearRule& r) { SetText(r.date_filter, "20240101,20241231"); }, nullptr},
      {"date x", [](ClearRule& r) { SetText(r.date_filter, "2024,x"); },
       "'2024,x'按日期过滤格式错误."},
      {"time", [](ClearRule& r) { SetText(r.time_filter, "800,1800"); }, nullptr},
      {"time reversed", [](ClearRule& r) { SetText(r.time_filter, "1800,800"); },
       "'1800,800'按时间过滤格式错误."},
      // The size test comes before the date test.
      {"size and date bad",
       [](ClearRule& r) { SetText(r.size_filter, "b"), SetText(r.date_filter, "c"); },
       "'b'按大小过滤格式错误."},
  };
  // Makes the "path is a file" case a real one. Without it the path would merely be missing, which
  // gives the same message, and the case would pass without testing anything new.
  WriteFileBytes(work_->path() / "vornu-file", "x");
  for (const ClearCase& c : cases) {
    SCOPED_TRACE(c.name);
    ClearRule rule = MakeClearRule();
    c.change(rule);
    EXPECT_EQ(vornu_add_clear(&rule), c.message == nullptr ? VORNU_OK : VORNU_FAIL);
    const std::vector<std::string> messages = Messages();
    if (c.message == nullptr) {
      EXPECT_TRUE(messages.empty());
    } else {
      // Exactly one message: checking stops at the first failure, so the case with a bad size and
      // a bad date reports the size only.
      EXPECT_EQ(messages, std::vector<std::string>{Utf8ToGbk(c.message)});
    }
  }
}

struct BackupCase {
  const char* name;
  std::function<void(BackupRule&)> change;
  const char* trace;  // the level-2 text behind the location; null when accepted
};

TEST_F(RuleCheck, BackupRuleRefusalsAreTracedWithTheirReason) {
  // A desc may not read as a number, signed or not, nor hold a separator or be a dot name. The
  // target must be an existing directory, but the source need only exist, so a plain file is
  // accepted.
  const BackupCase cases[] = {
      {"plain", [](BackupRule&) {}, nullptr},
      {"numeric desc", [](BackupRule& r) { SetText(r.desc, "2024"); },
       "desc:2024 must is string ."},
      {"signed numeric desc", [](BackupRule& r) { SetText(r.desc, "-7"); },
       "desc:-7 must is string ."},
      {"desc with separator", [](BackupRule& r) { SetText(r.desc, "../x"); },
       "desc:../x must be a plain file name ."},
      {"desc with backslash", [](BackupRule& r) { SetText(r.desc, "a\\b"); },
       "desc:a\\b must be a plain file name ."},
      {"desc dot", [](BackupRule& r) { SetText(r.desc, "."); },
       "desc:. must be a plain file name ."},
      {"desc dot dot", [](BackupRule& r) { SetText(r.desc, ".."); },
       "desc:.. must be a plain file name ."},
      {"missing target", [](BackupRule& r) { SetText(r.target, "no-target"); },
       "no-target not is path..."},
      {"missing source", [](BackupRule& r) { SetText(r.source, "no-source"); },
       "no-source no exist..."},
      {"source is a file", [](BackupRule& r) { SetText(r.source, "vornu-file"); }, nullptr},
  };
  WriteFileBytes(work_->path() / "vornu-file", "x");
  for (const BackupCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Entries of earlier cases must go, or the count of two below would include them.
    ForgetTrace();
    BackupRule rule = MakeBackupRule();
    c.change(rule);
    EXPECT_EQ(vornu_add_backup(&rule), c.trace == nullptr ? VORNU_OK : VORNU_FAIL);
    // Holds for refusals as well: these reasons go to the trace and not to the message sink,
    // unlike a schedule failure.
    EXPECT_TRUE(Messages().empty());
    const std::vector<std::string> errors = TraceTexts(2);
    if (c.trace == nullptr) {
      EXPECT_TRUE(errors.empty());
      continue;
    }
    // One entry comes from the check and one from the add that called it. The assertion ends the
    // test on a wrong count, before errors[0] and errors[1] are indexed.
    ASSERT_EQ(errors.size(), 2u);
    // Only the text around the line number is compared, so moving code in the module does not
    // break the test.
    EXPECT_TRUE(errors[0].starts_with("File:backup CFileManage::ChkBkupParam(Line:")) << errors[0];
    EXPECT_TRUE(errors[0].ends_with(std::string(") ") + c.trace)) << errors[0];
    EXPECT_TRUE(errors[1].starts_with("File:backup CFileManage::AddBackup(Line:")) << errors[1];
    EXPECT_TRUE(errors[1].ends_with(") return:-1000")) << errors[1];
  }
  EXPECT_FALSE(std::filesystem::exists(work_->path() / "no-target"))
      << "validation creates nothing";
}

TEST_F(RuleCheck, ScheduleRefusalOfABackupRuleIsAMessageAndATrace) {
  BackupRule rule = MakeBackupRule();
  rule.schedule.day = 40;
  EXPECT_EQ(vornu_add_backup(&rule), VORNU_FAIL);
  // The text is plain ASCII, which is the same in GBK, so it needs no conversion.
  EXPECT_EQ(Messages(), std::vector<std::string>{"day:40 must <= 31 ."});
  const std::vector<std::string> errors = TraceTexts(2);
  ASSERT_EQ(errors.size(), 2u);
  // The reason is in the message; the check's own trace entry gives just its return value, 0.
  EXPECT_TRUE(errors[0].ends_with(") return:0")) << errors[0];
}

// Records come from remote peers too: a text field without its terminator
// is refused before any code reads it.
TEST_F(RuleCheck, TextFieldWithoutTerminatorIsRefused) {
  ClearRule clear = MakeClearRule();
  // Fills the whole array, leaving no room for a terminating zero.
  std::memset(clear.time_filter, '7', sizeof clear.time_filter);
  EXPECT_EQ(vornu_add_clear(&clear), VORNU_FAIL);
  BackupRule backup = MakeBackupRule();
  std::memset(backup.target, 'x', sizeof backup.target);
  EXPECT_EQ(vornu_add_backup(&backup), VORNU_FAIL);
  EXPECT_EQ(vornu_update_backup(&backup), VORNU_FAIL);
  // With a null buffer the lists return just their counts, which shows that none of the three
  // refused calls stored a rule.
  EXPECT_EQ(vornu_get_clear_list(nullptr) + vornu_get_backup_list(nullptr), 0);
  const std::vector<std::string> errors = TraceTexts(2);
  // Three refused calls with two entries each, so index 0 is the check of the cleanup add and
  // index 2 that of the backup add.
  ASSERT_EQ(errors.size(), 6u);
  EXPECT_NE(errors[0].find("CFileManage::ChkRuleParam"), std::string::npos);
  EXPECT_NE(errors[2].find("CFileManage::ChkBkupParam"), std::string::npos);
}

TEST_F(RuleCheck, NullRecordIsRefused) {
  EXPECT_EQ(vornu_add_clear(nullptr), VORNU_FAIL);
  EXPECT_EQ(vornu_update_clear(nullptr), VORNU_FAIL);
  EXPECT_EQ(vornu_add_backup(nullptr), VORNU_FAIL);
  EXPECT_EQ(vornu_update_backup(nullptr), VORNU_FAIL);
  const std::vector<std::string> errors = TraceTexts(2);
  // Four calls with two entries each: the check sits at the even index and the add or update that
  // called it at the odd one after it. Index 3 therefore belongs to the cleanup update and index 7
  // to the backup update.
  ASSERT_EQ(errors.size(), 8u);
  EXPECT_TRUE(errors[0].starts_with("File:manage CFileManage::ChkRuleParam(Line:"));
  EXPECT_TRUE(errors[0].ends_with(") return:0"));
  EXPECT_TRUE(errors[1].starts_with("File:manage CFileManage::AddRule(Line:"));
  EXPECT_TRUE(errors[3].starts_with("File:manage CFileManage::UpdateRule(Line:"));
  EXPECT_TRUE(errors[7].starts_with("File:backup CFileManage::UpdateBackup(Line:"));
}

}  // namespace
}  // namespace vornu_test
