// Dry runs through the command: `vornu plan`, `vornu run --dry-run` and
// `vornu add ... --dry-run` show what would go and change nothing.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "command_fixture.h"

namespace vornu_test {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, closed at the end of its statement, so the write is finished before
// AgeFile sets the time; a later flush would make the file new again. Zero days leaves the fresh
// time alone.
void MakeFile(const fs::path& path, size_t bytes, int days_old) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
  if (days_old > 0) AgeFile(path, days_old);
}

// Collects files and directories as relative names with forward slashes. The set makes comparisons
// independent of the order in which the directory is walked. Sizes, contents and times are not
// compared, and a missing directory throws.
std::set<std::string> Tree(const fs::path& dir) {
  std::set<std::string> names;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::end(it); ++it) {
    names.insert(it->path().lexically_relative(dir).generic_string());
  }
  return names;
}

TEST_F(CommandTest, PlanShowsWhatTheRunThenDeletesAndChangesNothing) {
  StartService();
  // One file meets both conditions; the next is too new and the third has the wrong extension.
  // With the empty directory, that makes two expected items.
  MakeFile(Path("logs/old.log"), 2048, 30);
  MakeFile(Path("logs/new.log"), 10, 0);
  MakeFile(Path("logs/old.txt"), 10, 30);
  fs::create_directories(Path("logs/empty"));
  // The rule is stored disabled, yet the plain run further down still deletes, so an explicit run
  // does not need an enabled rule.
  ASSERT_EQ(Vornu({"add", "clean", "--path", Path("logs"), "--ext", ".log", "--older-than", "7d",
                   "--every", "1h", "--disabled"})
                .exit_code,
            0);
  // Taken before the first dry run and compared after the second, so one check covers both
  // commands.
  const std::set<std::string> before = Tree(Path("logs"));

  const CommandResult json = Vornu({"plan", "1", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const nlohmann::json plan = nlohmann::json::parse(json.out);
  // Must stop the test on a mismatch: plan is const, and indexing a const JSON array past its end
  // is undefined.
  ASSERT_EQ(plan["items"].size(), 2u) << json.out;
  EXPECT_EQ(plan["items"][0]["path"], Path("logs/old.log"));
  EXPECT_EQ(plan["items"][0]["action"], "delete");
  // JSON arrays compare in order, so the name reason has to come before the age.
  EXPECT_EQ(plan["items"][0]["reasons"], nlohmann::json({"name", "age"}));
  EXPECT_EQ(plan["items"][1]["path"], Path("logs/empty"));
  EXPECT_EQ(plan["items"][1]["reasons"], nlohmann::json({"empty_dir"}));
  // The directory is an item but not a file, hence 1 here against two items. The 2048 bytes are
  // those of old.log alone.
  EXPECT_EQ(plan["totals"]["files"], 1);
  EXPECT_EQ(plan["totals"]["bytes_freed"], 2048);

  const CommandResult text = Vornu({"run", "--dry-run", "1"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("name, older than keep days"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("rule 1 would delete 1 files and 1 directories (2.0 KiB); nothing was "
                          "changed"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(Tree(Path("logs")), before);

  // The real run comes last, since it removes what the dry runs had to find. What remains is
  // exactly what the plan left out.
  EXPECT_EQ(Vornu({"run", "1"}).exit_code, 0);
  EXPECT_EQ(Tree(Path("logs")), (std::set<std::string>{"new.log", "old.txt"}));
  EXPECT_EQ(Vornu({"plan", "7"}).exit_code, 1) << "no such rule";
}

TEST_F(CommandTest, AddWithDryRunShowsThePlanAndStoresNothing) {
  StartService();
  MakeFile(Path("logs/old.log"), 10, 30);
  const CommandResult shown = Vornu({"add", "clean", "--path", Path("logs"), "--older-than", "7d",
                                     "--every", "1h", "--dry-run", "--json"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(nlohmann::json::parse(shown.out)["items"][0]["path"], Path("logs/old.log"));
  // An empty list shows that the dry run did not store the rule it planned with.
  EXPECT_EQ(Vornu({"list"}).out, "no rules\n");
  EXPECT_TRUE(fs::exists(Path("logs/old.log")));

  // Refused as the add would be, with the module's reason.
  const CommandResult refused =
      Vornu({"add", "clean", "--path", Path("logs"), "--every", "1h", "--dry-run"});
  // A path and a schedule alone select nothing to clean, so the rule is refused with exit code 1
  // even though it would not be stored.
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("必须至少设置一个清理条件."), std::string::npos) << refused.err;
}

TEST_F(CommandTest, ExclusionsAndRetentionFlagsReachTheRun) {
  StartService();
  // All three files are old enough to go, so whatever survives the run was kept by an exclusion.
  MakeFile(Path("logs/old.log"), 10, 30);
  MakeFile(Path("logs/old.keep"), 10, 30);
  MakeFile(Path("logs/cache/old.log"), 10, 30);
  ASSERT_EQ(Vornu({"add", "clean", "--path", Path("logs"), "--older-than", "7d", "--every", "1h",
                   "--exclude", "*.keep", "--disabled"})
                .exit_code,
            0);
  // An update adds to the exclusions instead of replacing them: old.keep survives the run and the
  // list shows both patterns. Excluding the name of a directory also protects the files below it.
  CommandResult updated = Vornu({"update", "1", "--exclude", "cache"});
  ASSERT_EQ(updated.exit_code, 0) << updated.err;
  ASSERT_EQ(Vornu({"run", "1"}).exit_code, 0);
  EXPECT_EQ(Tree(Path("logs")), (std::set<std::string>{"old.keep", "cache", "cache/old.log"}));
  EXPECT_NE(Vornu({"list"}).out.find("exclude *.keep,cache"), std::string::npos);

  // The command's own rules free only filtered files; list says which applies.
  ASSERT_EQ(Vornu({"add", "clean", "--path", Path("logs"), "--ext", ".log", "--every", "1h",
                   "--min-free", "10%:20%", "--disabled"})
                .exit_code,
            0);
  // Differs from the rule before it in two ways: a single mark instead of a pair, and a scope
  // given explicitly. The earlier rule shows the default scope, "filtered".
  ASSERT_EQ(Vornu({"add", "clean", "--path", Path("logs"), "--ext", ".log", "--every", "1h",
                   "--min-free", "10%", "--free-scope", "any", "--disabled"})
                .exit_code,
            0);
  const std::string listed = Vornu({"list"}).out;
  // The second mark of 10%:20% is where freeing ends, so the list names 20%.
  EXPECT_NE(listed.find("freeing up to 20%, frees filtered files only"), std::string::npos)
      << listed;
  EXPECT_NE(listed.find("frees any file"), std::string::npos) << listed;
  const nlohmann::json shown = nlohmann::json::parse(Vornu({"show", "2", "--json"}).out);
  EXPECT_EQ(shown["min_free"], "10%:20%");
  EXPECT_EQ(shown["free_scope"], "filtered");

  // Exit code 2 marks a wrong use of flags, unlike the 1 given above for a rule without a cleanup
  // condition.
  EXPECT_EQ(Vornu({"add", "clean", "--path", Path("logs"), "--older-than", "7d", "--every", "1h",
                   "--keep-last", "2"})
                .exit_code,
            2)
      << "a backup flag on a cleanup rule";
  // The marks are reversed: freeing would end at 10%, below the 20% at which it starts, so the
  // pair is rejected.
  const CommandResult marks = Vornu({"add", "clean", "--path", Path("logs"), "--older-than", "7d",
                                     "--every", "1h", "--min-free", "20%:10%"});
  EXPECT_EQ(marks.exit_code, 2) << marks.err;
}

}  // namespace
}  // namespace vornu_test
