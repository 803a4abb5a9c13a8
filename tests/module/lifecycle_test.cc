// Module life cycle, the guard codes of every export, the configuration
// value and the log switch read from the real host configuration.
#include <algorithm>
#include <filesystem>
#include <functional>

#include "host_fixture.h"

namespace vornu_test {
namespace {

using Lifecycle = HostTest;

// One export with harmless arguments and the code it must answer while the module is not
// initialised, whether that is before the first init or after a deinit.
struct GuardCase {
  const char* name;
  std::function<int32_t()> call;
  int32_t before_init;
};

std::vector<GuardCase> GuardCases() {
  // Static, because the lambdas capture nothing and run after this function has returned; the
  // pointers they pass must still be valid then.
  static ClearRule clear{};
  static BackupRule backup{};
  static int32_t value = 0;
  // Not every export says VORNU_NOT_INIT: deinit answers VORNU_BUSY, while is_run and the two list
  // calls return 0, which looks the same as "not running" or "no rules".
  return {
      {"deinit", [] { return vornu_deinit(); }, VORNU_BUSY},
      {"set_cfg", [] { return vornu_set_cfg(&value); }, VORNU_NOT_INIT},
      {"get_cfg", [] { return vornu_get_cfg(&value); }, VORNU_NOT_INIT},
      {"regist_msg", [] { return vornu_regist_msg(nullptr, nullptr); }, VORNU_NOT_INIT},
      {"auto_run", [] { return vornu_auto_run(); }, VORNU_NOT_INIT},
      {"stop_run", [] { return vornu_stop_run(); }, VORNU_NOT_INIT},
      {"is_run", [] { return vornu_is_run(); }, 0},
      {"man_run", [] { return vornu_man_run(1); }, VORNU_NOT_INIT},
      {"backup", [] { return vornu_backup("a", "b"); }, VORNU_NOT_INIT},
      {"restore", [] { return vornu_restore("a", "b"); }, VORNU_NOT_INIT},
      {"del_rule", [] { return vornu_del_rule(1); }, VORNU_NOT_INIT},
      {"enable_rule", [] { return vornu_enable_rule(1, 1); }, VORNU_NOT_INIT},
      {"add_clear", [] { return vornu_add_clear(&clear); }, VORNU_NOT_INIT},
      {"update_clear", [] { return vornu_update_clear(&clear); }, VORNU_NOT_INIT},
      {"get_clear", [] { return vornu_get_clear(1, &clear); }, VORNU_NOT_INIT},
      {"get_clear_list", [] { return vornu_get_clear_list(nullptr); }, 0},
      {"add_backup", [] { return vornu_add_backup(&backup); }, VORNU_NOT_INIT},
      {"update_backup", [] { return vornu_update_backup(&backup); }, VORNU_NOT_INIT},
      {"get_backup", [] { return vornu_get_backup(1, &backup); }, VORNU_NOT_INIT},
      {"get_backup_list", [] { return vornu_get_backup_list(nullptr); }, 0},
  };
}

TEST_F(Lifecycle, EveryExportAnswersItsGuardBeforeInitAndAfterDeinit) {
  for (const GuardCase& c : GuardCases()) EXPECT_EQ(c.call(), c.before_init) << c.name;
  Init();
  Deinit();
  for (const GuardCase& c : GuardCases()) EXPECT_EQ(c.call(), c.before_init) << c.name;
}

TEST_F(Lifecycle, InitTwiceChangesNothingAndDeinitTwiceIsRefused) {
  Init();
  ClearRule rule = MakeClearRule();
  ASSERT_EQ(vornu_add_clear(&rule), VORNU_OK);
  EXPECT_EQ(vornu_init(), VORNU_OK);
  // The rule added between the two inits is still there, and there once.
  EXPECT_EQ(vornu_get_clear_list(nullptr), 1);
  // Inits are not counted: one deinit ends both, and the next is refused.
  Deinit();
  EXPECT_EQ(vornu_deinit(), VORNU_BUSY);
}

TEST_F(Lifecycle, WorkerOperationsAnswerTheirGuardsWhileNothingRuns) {
  Init();
  EXPECT_EQ(vornu_is_run(), 0);
  EXPECT_EQ(vornu_stop_run(), VORNU_OK);
  // The same code as for a worker that is already running, so a caller cannot tell the two cases
  // apart by it.
  EXPECT_EQ(vornu_auto_run(), VORNU_BUSY) << "no rule at all";
  EXPECT_TRUE(Messages().empty());
}

TEST_F(Lifecycle, ConfigurationValueIsAlwaysZeroAndNullIsRefusedWithATrace) {
  Init();
  ForgetTrace();
  // Any value but zero will do: it shows that get_cfg really writes its result and that the 42
  // passed to set_cfg is not kept.
  int32_t value = 42;
  EXPECT_EQ(vornu_set_cfg(&value), VORNU_OK);
  EXPECT_EQ(vornu_get_cfg(&value), VORNU_OK);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(vornu_set_cfg(nullptr), VORNU_FAIL);
  EXPECT_EQ(vornu_get_cfg(nullptr), VORNU_FAIL);
  const std::vector<std::string> errors = TraceTexts(2);
  ASSERT_EQ(errors.size(), 2u);
  // The source line is left out of the comparison, so that edits to the module which move the
  // statement do not break the test.
  EXPECT_TRUE(errors[0].starts_with("File:manage CFileManage::SetConfig(Line:")) << errors[0];
  EXPECT_TRUE(errors[0].ends_with(") return:-1000")) << errors[0];
  EXPECT_TRUE(errors[1].starts_with("File:manage CFileManage::GetConfig(Line:")) << errors[1];
}

// The log switch decides whether information lines (and so every message)
// reach the trace log.
TEST_F(Lifecycle, LogSwitchFollowsTheLeadingNumberOfTheConfiguredText) {
  // Text without a leading number counts as off, like a missing file. A blank before the number is
  // skipped (" 7"), and any number other than zero switches on, even a negative one.
  const struct {
    const char* text;
    bool on;
  } cases[] = {{"0", false}, {"abc", false}, {"", false}, {nullptr, false},
               {"1", true},  {" 7", true},   {"-1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(no configuration file)");
    ForgetTrace();
    WriteConfig(c.text);
    Init();
    ClearRule rule = MakeClearRule();
    ASSERT_EQ(vornu_add_clear(&rule), VORNU_OK);
    ASSERT_EQ(vornu_enable_rule(rule.id, 0), VORNU_OK);
    // Removing the rule leaves the next pass an empty list, so its rule gets id 1 again, which the
    // expected message text contains.
    ASSERT_EQ(vornu_del_rule(rule.id), VORNU_OK);
    Deinit();
    const std::vector<std::string> info = TraceTexts(4);
    const bool message_traced =
        std::count(info.begin(), info.end(), Utf8ToGbk("禁用清理规则:1(tidy)")) == 1;
    const bool read_traced = std::count(info.begin(), info.end(), "CFileManage::ReadConfig()") == 1;
    EXPECT_EQ(message_traced, c.on);
    EXPECT_EQ(read_traced, c.on);
    // Switched off means no level 4 line at all, not just the absence of the two looked for.
    if (!c.on) {
      EXPECT_TRUE(info.empty());
    }
  }
}

TEST_F(Lifecycle, ReinitBindsTheHostLibrariesAgain) {
  WriteConfig("0");
  Init();
  Deinit();
  WriteConfig("1");  // read again only if the configuration library is loaded anew
  Init();
  Deinit();
  const std::vector<std::string> info = TraceTexts(4);
  // The first init ran with the switch at 0 and traced nothing at this level, so the single line
  // comes from the second. A configuration kept from before would give none.
  EXPECT_EQ(std::count(info.begin(), info.end(), "CFileManage::ReadConfig()"), 1);
}

}  // namespace
}  // namespace vornu_test
