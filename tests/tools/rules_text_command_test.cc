// Rules as text through the command: `vornu export`, `vornu apply` and the
// service's rules directory at start and on SIGHUP; and each rule's last run
// as list and status show it across a restart.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "command_fixture.h"

namespace vornu_test {
namespace {

namespace fs = std::filesystem;

// Runs the vornu command against a service and checks that rules pass through text and back
// unharmed. The tests lay out folders and rules files, call the command through Vornu, and compare
// its output, exit code and the resulting list. Rules made by `add` and rules from text live side
// by side: an apply removes only the latter, and takes over one of the former when its text was
// changed. Tests that compare the stored bytes through RuleFiles pause the service first, since a
// run would change them.
void Write(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the whole text is in the file
  // before anything reads it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  // Set outright, because the mode of a new file depends on the umask and one test needs exactly
  // 0666.
  fs::permissions(path, mode);
}

class RulesTextTest : public CommandTest {
 protected:
  // Both files in one string, so that a single comparison catches a change to either.
  std::string RuleFiles() const {
    return ReadFileBytes(fs::path(ServiceDir()) / "data" / "vornu.dat") + "\n--\n" +
           ReadFileBytes(fs::path(ServiceDir()) / "data" / "vornu.ext");
  }
  std::string Rule(const std::string& kind, const std::string& name, const std::string& body) {
    return "[[" + kind + "]]\nname = \"" + name + "\"\n" + body + "\n";
  }
  nlohmann::json List() {
    const CommandResult list = Vornu({"list", "--json"});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    return nlohmann::json::parse(list.out);
  }
};

TEST_F(RulesTextTest, ExportThenApplyOfItsOutputChangesNothing) {
  fs::create_directories(Path("logs"));
  fs::create_directories(Path("archives"));
  StartService();
  ASSERT_EQ(Vornu({"pause"}).exit_code, 0);  // no run changes the files meanwhile
  // Many settings at once, so that one lost or altered on the way through export and apply shows
  // up as a change.
  ASSERT_EQ(Vornu({"add",          "clean",        "--path",
                   Path("logs"),   "--ext",        ".log,.tmp",
                   "--older-than", "2w",           "--size",
                   "10K..20M",     "--modified",   "2024-01-01..",
                   "--time",       "08:00..18:00", "--min-free",
                   "10%:20%",      "--exclude",    "keep",
                   "--exclude",    "sub/*.db",     "--keep-empty-dirs",
                   "--at",         "03:00",        "--weekdays",
                   "mon,fri",      "--desc",       "tidy"})
                .exit_code,
            0);
  ASSERT_EQ(Vornu({"add", "backup", "--desc", "nightly", "--source", Path("logs"), "--target",
                   Path("archives"), "--keep-days", "30", "--keep-last", "3", "--day", "5", "--at",
                   "1:30", "--disabled"})
                .exit_code,
            0);
  // Here older_than and every are bare numbers, without the units a flag may carry.
  Write(Path("mine.toml"),
        Rule("clean", "from-text",
             "path = \"" + Path("logs") + "\"\nolder_than = 3\nfree_scope = \"any\"\nevery = 90"));
  ASSERT_EQ(Vornu({"apply", Path("mine.toml")}).exit_code, 0);

  const CommandResult exported = Vornu({"export", "--output", Path("all.toml")});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  const std::string text = ReadFileBytes(Path("all.toml"));
  EXPECT_NE(text.find("name = 'from-text'"), std::string::npos) << text;
  EXPECT_NE(text.find("exclude = [ 'keep', 'sub/*.db' ]"), std::string::npos) << text;
  // Taken before the apply, so that a rewrite with other bytes is noticed even if the command
  // reports no change.
  const std::string files = RuleFiles();
  const CommandResult applied = Vornu({"apply", Path("all.toml")});
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  EXPECT_EQ(applied.out, "nothing to change\n");
  EXPECT_EQ(RuleFiles(), files) << "the rule file and the side file are as they were";

  // The names stay across a restart: the same text again.
  ASSERT_EQ(StopService(), 0);
  StartService();
  EXPECT_EQ(Vornu({"export"}).out, text);

  // A command's rule whose text is changed is taken over under its name.
  std::string edited = text;
  // 11 is the length of '.log,.tmp' with its two quotes. If the text were not found, replace would
  // throw and the test would fail.
  edited.replace(edited.find("'.log,.tmp'"), 11, "'.log'");
  Write(Path("edited.toml"), edited);
  const CommandResult taken = Vornu({"apply", Path("edited.toml")});
  ASSERT_EQ(taken.exit_code, 0) << taken.err;
  EXPECT_EQ(taken.out, "~ clean rule-1, rule 1 (" + Path("edited.toml") +
                           ":4)\n    ext: '.log,.tmp' -> '.log'\napplied 1 change\n");
  const std::string now = Vornu({"export"}).out;
  EXPECT_NE(now.find("name = 'rule-1'\ndesc"), std::string::npos) << "no id: it came from text";
  // rule-2 was in the applied file as well, but unchanged, so it keeps its id line and remains the
  // command's own rule.
  EXPECT_NE(now.find("name = 'rule-2'\nid = 2\n"), std::string::npos) << now;
}

TEST_F(RulesTextTest, ApplyAddsUpdatesAndRemovesOnlyTheRulesThatCameFromText) {
  fs::create_directories(Path("logs"));
  fs::create_directories(Path("other"));
  StartService();
  ASSERT_EQ(Vornu({"pause"}).exit_code, 0);
  ASSERT_EQ(Vornu({"add", "clean", "--path", Path("logs"), "--older-than", "7d"}).exit_code, 0);
  const std::string logs = "path = \"" + Path("logs") + "\"\nolder_than = 7\n";
  Write(Path("rules/a.toml"), Rule("clean", "x", logs + "ext = \".x\"") +
                                  Rule("clean", "y", logs + "exclude = [\"keep\"]"));
  Write(Path("rules/b.toml"), Rule("backup", "z",
                                   "desc = \"z\"\nsource = \"" + Path("logs") + "\"\ntarget = \"" +
                                       Path("other") + "\"\nevery = \"1h\""));
  // This is not valid TOML, so the apply would be refused if the file were read along with the
  // others.
  Write(Path("rules/notes.txt"), "not a rules file");

  const CommandResult dry = Vornu({"apply", Path("rules"), "--dry-run"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.out, "+ clean x (" + Path("rules/a.toml") + ":1)\n+ clean y (" +
                         Path("rules/a.toml") + ":6)\n+ backup z (" + Path("rules/b.toml") +
                         ":1)\n");
  EXPECT_EQ(List().size(), 1u) << "a dry run changes nothing";
  const CommandResult applied = Vornu({"apply", Path("rules")});
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  ASSERT_EQ(List().size(), 4u);

  Write(Path("rules/a.toml"),
        Rule("clean", "y", "path = \"" + Path("other") + "\"\nolder_than = 7\n") +
            Rule("clean", "w", logs));
  fs::remove(Path("rules/b.toml"));
  const CommandResult changed = Vornu({"apply", Path("rules")});
  ASSERT_EQ(changed.exit_code, 0) << changed.err;
  EXPECT_EQ(changed.out, "~ clean y, rule 3 (" + Path("rules/a.toml") + ":1)\n    path: '" +
                             Path("logs") + "' -> '" + Path("other") +
                             "'\n    exclude: [ 'keep' ] -> (none)\n+ clean w (" +
                             Path("rules/a.toml") + ":6)\n- clean x, rule 2\n- backup z, rule 4\n" +
                             "applied 4 changes\n");
  const nlohmann::json rules = List();
  ASSERT_EQ(rules.size(), 3u) << rules.dump();
  EXPECT_EQ(rules[0]["id"], 1) << "the command's own rule stays";
  EXPECT_EQ(rules[0]["path"], Path("logs"));
  EXPECT_EQ(rules[1]["id"], 3);
  EXPECT_EQ(rules[1]["path"], Path("other"));
  EXPECT_EQ(Vornu({"apply", Path("rules")}).out, "nothing to change\n");
}

TEST_F(RulesTextTest, AMalformedRulesFileChangesNothingAndNamesItsLine) {
  fs::create_directories(Path("logs"));
  StartService();
  ASSERT_EQ(Vornu({"pause"}).exit_code, 0);
  const std::string path = "path = \"" + Path("logs") + "\"\nolder_than = 7\n";
  // Many of the bad files below reuse this rule's name, so one that was applied in part would
  // alter a rule that exists.
  Write(Path("good.toml"), Rule("clean", "kept", path));
  ASSERT_EQ(Vornu({"apply", Path("good.toml")}).exit_code, 0);
  const std::string files = RuleFiles();
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // after "FILE:"
  } cases[] = {
      {"a syntax error", Rule("clean", "kept", path + "every = \n"), "5: "},
      {"an unknown key", Rule("clean", "kept", path + "colour = \"red\""), "5: colour: no such"},
      {"a bad value", Rule("clean", "kept", path + "every = \"99h\""), "5: --every: '99h'"},
      {"a relative path", Rule("clean", "kept", "path = \"logs\""), "3: path: 'logs' is not abs"},
      {"a setting of the other kind", Rule("clean", "kept", path + "keep_last = 2"),
       "5: --keep-last and --own-archives belong to backup rules"},
      {"no path", Rule("clean", "kept", "ext = \".log\""), "1: a cleanup rule needs a path"},
      {"a bad name", Rule("clean", "a b", path), "2: name: 'a b' must be"},
      {"no name", "[[clean]]\n" + path, "1: the rule has no name"},
      {"two rules of one name", Rule("clean", "kept", path) + Rule("clean", "kept", path),
       "6: a rule named 'kept' is already at "},
      {"another table", "[clean]\n" + path, "1: 'clean' is neither [[clean]] nor [[backup]]"},
      {"a backup source that is missing",
       Rule("backup", "b",
            "desc = \"b\"\nsource = \"" + Path("gone") + "\"\ntarget = \"" + Path("logs") + "\""),
       "1: --source: " + Path("gone") + " does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(Path("bad.toml"), c.text);
    const CommandResult result = Vornu({"apply", Path("bad.toml")});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.err.find(Path("bad.toml") + ":" + c.error), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "") << "no diff for a file that is not applied";
    // Compared in every round, so a change is pinned to the case that caused it.
    EXPECT_EQ(RuleFiles(), files);
  }
}

TEST_F(RulesTextTest, TheServiceAppliesItsRulesDirectoryAtStartAndOnSighup) {
  fs::create_directories(Path("logs"));
  const fs::path dir = fs::path(ServiceDir()) / "rules.d";
  const std::string logs = "path = \"" + Path("logs") + "\"\nolder_than = 7\n";
  // Written before the service starts and with no apply command, so the rule can only come from
  // the service reading its directory.
  Write(dir / "a.toml",
        Rule("clean", "a", logs + "ext = \".log\"\nevery = \"1h\"\nenabled = false"));
  // create_directories leaves the folder's mode to the umask; this fixes it.
  fs::permissions(dir, fs::perms(0755));
  StartService();
  EXPECT_TRUE(ServiceSaid("rules " + dir.string() + ": applied"));
  nlohmann::json rules = List();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["ext"], ".log");

  Write(dir / "a.toml",
        Rule("clean", "a", logs + "ext = \".tmp\"\nevery = \"1h\"\nenabled = false"));
  service_->Signal(SIGHUP);
  EXPECT_TRUE(ServiceSaid("    ext: '.log' -> '.tmp'"));
  EXPECT_TRUE(ServiceSaid("SIGHUP: configuration re-read"));
  rules = List();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["ext"], ".tmp");

  // A file others may write steers nothing.
  Write(dir / "b.toml", Rule("clean", "b", logs), fs::perms(0666));
  service_->Signal(SIGHUP);
  // The rule in b.toml is well formed, so the mode 0666 is what gets it refused. Rule a, applied
  // earlier, must stay in place.
  EXPECT_TRUE(ServiceSaid("not applied, " + (dir / "b.toml").string() +
                          " may be written by its group or others"));
  EXPECT_EQ(List().size(), 1u);
}

TEST_F(RulesTextTest, ListAndStatusShowEachRulesLastRunAcrossARestart) {
  fs::create_directories(Path("logs"));
  StartService();
  // A disabled rule can still be run by its id. That run is the one whose time and outcome are
  // looked for below.
  ASSERT_EQ(Vornu({"add", "clean", "--path", Path("logs"), "--older-than", "7d", "--at", "03:00",
                   "--disabled"})
                .exit_code,
            0);
  ASSERT_EQ(Vornu({"run", "1"}).exit_code, 0);
  ASSERT_EQ(StopService(), 0);
  StartService();
  // This asks the restarted service, so the last run has to come from what was stored before the
  // stop.
  const nlohmann::json status = nlohmann::json::parse(Vornu({"status", "--json"}).out);
  ASSERT_EQ(status["rules"].size(), 1u);
  EXPECT_TRUE(status["rules"][0]["last_run"].is_string()) << status.dump();
  EXPECT_EQ(status["rules"][0]["last_outcome"], "done");
  const nlohmann::json rules = List();
  EXPECT_EQ(rules[0]["last_run"], status["rules"][0]["last_run"]);
  EXPECT_EQ(rules[0]["last_outcome"], "done");
  EXPECT_NE(Vornu({"list"}).out.find(" done"), std::string::npos);
}

}  // namespace
}  // namespace vornu_test
