// The vornu command end to end, as a user drives it: a service in a fresh
// directory, client subcommands against it, the files on disk afterwards.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include "command_fixture.h"

namespace vornu_test {
namespace {

namespace fs = std::filesystem;

// Takes two rules through their whole life. The answers are compared word for word, as scripts may
// read them, and the stored values are checked through --json.
TEST_F(CommandTest, RulesAreAddedListedChangedAndRemovedWithClearAnswers) {
  StartService();
  fs::create_directories(Path("logs"));
  fs::create_directories(Path("archives"));
  CommandResult added =
      Vornu({"add", "clean", "--path", Path("logs"), "--ext", ".log,.tmp", "--older-than", "7d",
             "--size", "10K..20M", "--at", "03:00", "--weekdays", "mon,fri", "--desc", "日志"});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  EXPECT_EQ(added.out, "added cleanup rule 1\n");
  added = Vornu({"add", "backup", "--source", Path("logs"), "--target", Path("archives"), "--every",
                 "2h", "--keep-days", "30", "--desc", "logs", "--disabled"});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  EXPECT_EQ(added.out, "added backup rule 2\n");

  const CommandResult table = Vornu({"list"});
  ASSERT_EQ(table.exit_code, 0);
  // The row is matched with its column spacing, so a change of the table's widths shows up here.
  EXPECT_NE(table.out.find("1   clean   yes      mon,fri 03:00  日志"), std::string::npos)
      << table.out;
  EXPECT_NE(table.out.find("ext .log,.tmp, older than 7d, size 10K..20M"), std::string::npos);
  EXPECT_NE(table.out.find("every 2h"), std::string::npos);

  const nlohmann::json rules = nlohmann::json::parse(Vornu({"list", "--json"}).out);
  ASSERT_EQ(rules.size(), 2u);
  // JSON gives the values in the spelling of the flags, which the round trip below builds on.
  EXPECT_EQ(rules[0]["size"], "10K..20M");
  EXPECT_EQ(rules[0]["weekdays"], "mon,fri");
  EXPECT_EQ(rules[0]["at"], "03:00");
  EXPECT_EQ(rules[1]["kind"], "backup");
  EXPECT_EQ(rules[1]["enabled"], false);

  // Giving --every to a rule that had --at and --weekdays switches its schedule: "mon,fri 03:00"
  // becomes "every 15m".
  ASSERT_EQ(Vornu({"update", "1", "--older-than", "14d", "--every", "15m"}).exit_code, 0);
  const nlohmann::json one = nlohmann::json::parse(Vornu({"show", "1", "--json"}).out);
  EXPECT_EQ(one["older_than"], "14d");
  EXPECT_EQ(one["every"], "15m");
  EXPECT_EQ(one["schedule"], "every 15m");
  EXPECT_EQ(one["ext"], ".log,.tmp") << "flags not given keep their values";

  // What show --json prints is given back as flags: the same rule again.
  std::vector<std::string> again = {"add", "clean"};
  for (const auto& [key, value] : one.items()) {
    // Null values were not set, and id and enabled are not strings; kind is already the word after
    // "add", and schedule only sums up the other fields.
    if (value.is_null() || !value.is_string() || key == "kind" || key == "schedule") continue;
    std::string flag = "--" + key;
    // JSON keys have underscores where flags have hyphens: older_than becomes --older-than.
    std::replace(flag.begin(), flag.end(), '_', '-');
    again.insert(again.end(), {flag, value.get<std::string>()});
  }
  again.push_back("--json");
  const CommandResult added_again = Vornu(again);
  ASSERT_EQ(added_again.exit_code, 0) << added_again.err;
  EXPECT_EQ(nlohmann::json::parse(added_again.out)["id"], 3) << "add --json prints the rule";
  nlohmann::json copy = nlohmann::json::parse(Vornu({"show", "3", "--json"}).out);
  // The ids differ by nature, 3 and 1; once they are equal, the rest of the two objects must match
  // field by field.
  copy["id"] = one["id"];
  EXPECT_EQ(copy, one);
  ASSERT_EQ(Vornu({"rm", "3"}).exit_code, 0);

  EXPECT_EQ(Vornu({"enable", "2"}).out, "enabled rule 2\n");
  EXPECT_EQ(Vornu({"disable", "1"}).out, "disabled rule 1\n");
  EXPECT_EQ(Vornu({"rm", "2"}).out, "removed rule 2\n");
  // Removing the same rule twice tells an unknown id, exit code 1, from a removal that worked.
  const CommandResult gone = Vornu({"rm", "2"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_EQ(gone.err, "vornu: rm 2: no rule has this id (code -988)\n");
}

// Separates two kinds of failure: a refusal of well-formed flags exits with 1 and carries the
// module's reason and code, while bad flags exit with 2 and name the flag.
TEST_F(CommandTest, RefusalsNameTheirReasonAndBadFlagsNeverReachTheService) {
  StartService();
  const CommandResult not_a_dir = Vornu({"add", "clean", "--path", Path("missing"), "--ext", ".x"});
  EXPECT_EQ(not_a_dir.exit_code, 1);
  EXPECT_EQ(not_a_dir.err,
            "vornu: add clean: '" + Path("missing") + "' 不是一个目录. (code -1000)\n");
  // Outside a Chinese locale the table's English text is shown.
  setenv("LANG", "en_GB.UTF-8", 1);
  const CommandResult english = Vornu({"add", "clean", "--path", Path("missing"), "--ext", ".x"});
  setenv("LANG", "zh_CN.UTF-8", 1);
  EXPECT_EQ(english.err,
            "vornu: add clean: '" + Path("missing") + "' is not a directory. (code -1000)\n");
  // The path exists this time, so the missing condition is the one thing left to refuse.
  const CommandResult no_condition = Vornu({"add", "clean", "--path", Path("svc")});
  EXPECT_EQ(no_condition.exit_code, 1);
  EXPECT_NE(no_condition.err.find("必须至少设置一个清理条件."), std::string::npos)
      << no_condition.err;

  // In each row one thing is wrong and the text must name it: the range 20M..10K runs backwards,
  // --every and --at exclude each other, and svc, which exists, stands in where a good folder is
  // needed.
  const struct {
    std::vector<std::string> args;
    const char* error;
  } bad[] = {
      {{"add", "clean", "--path", ".", "--every", "5s"}, "--every"},
      {{"add", "clean", "--path", ".", "--every", "1h", "--at", "03:00"}, "--every cannot"},
      {{"add", "clean", "--path", ".", "--size", "20M..10K"}, "--size"},
      {{"add", "clean", "--path", ".", "--min-free", "99%"}, "--min-free"},
      {{"add", "backup", "--source", Path("svc"), "--target", Path("nowhere"), "--desc", "x"},
       "--target"},
      {{"add", "backup", "--source", Path("svc"), "--target", Path("svc"), "--desc", "2024"},
       "--desc"},
  };
  for (const auto& c : bad) {
    const CommandResult result = Vornu(c.args);
    EXPECT_EQ(result.exit_code, 2) << c.error;
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
  }
  // Nothing was stored by the refused commands, neither those with exit code 1 nor those with 2.
  EXPECT_EQ(nlohmann::json::parse(Vornu({"list", "--json"}).out).size(), 0u);
}

// No service was started, so there is nothing to reach in svc. Exit code 4 keeps this apart from a
// refusal, 1, and from a usage error, 2.
TEST_F(CommandTest, ClientWithoutAServiceSaysSoWithItsOwnExitCode) {
  const CommandResult result = Vornu({"status"});
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_NE(result.err.find("cannot reach a vornu service"), std::string::npos) << result.err;
}

// Checks one manual run from three sides: the files left on disk, the output of the client that
// asked for it, and two watchers that only listen.
TEST_F(CommandTest, RunCleansTheTreeWhileTwoWatchersFollow) {
  fs::create_directories(Path("logs/sub"));
  WriteFileBytes(Path("logs/old.log"), "old");
  WriteFileBytes(Path("logs/sub/old.log"), "old");
  WriteFileBytes(Path("logs/new.log"), "new");
  WriteFileBytes(Path("logs/old.dat"), "keep: not .log");
  // Ten days is past the rule's seven. The files that must stay each miss one condition: new.log
  // is too young, old.dat has another extension.
  for (const char* old : {"logs/old.log", "logs/sub/old.log", "logs/old.dat"})
    AgeFile(Path(old), 10);
  StartService();
  ASSERT_EQ(Vornu({"add", "clean", "--path", Path("logs"), "--ext", ".log", "--older-than", "7d",
                   "--desc", "tidy", "--at", "03:00"})
                .exit_code,
            0);
  Child first({VORNU_COMMAND, "watch", "--dir", ServiceDir()}, Path("watch1"), Path("watch1.err"));
  Child second({VORNU_COMMAND, "watch", "--dir", ServiceDir()}, Path("watch2"), Path("watch2.err"));
  // Both watchers must be attached before the run starts, or they would miss its first messages.
  // The status count tells when they are.
  for (int i = 0; i < 500; ++i) {
    const auto status = nlohmann::json::parse(Vornu({"status", "--json"}).out);
    if (status["watchers"] == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  const CommandResult run = Vornu({"run", "1"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("清理规则:1(tidy) 执行完成."), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("手动执行完成."), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(Path("logs/old.log")));
  EXPECT_FALSE(fs::exists(Path("logs/sub/old.log")));
  EXPECT_TRUE(fs::exists(Path("logs/new.log")));
  EXPECT_TRUE(fs::exists(Path("logs/old.dat")));
  EXPECT_TRUE(fs::exists(Path("logs/sub"))) << "its size was measured before the deletions";
  const nlohmann::json rule = nlohmann::json::parse(Vornu({"status", "--json"}).out)["rules"][0];
  EXPECT_EQ(rule["last_outcome"], "done");
  // The date takes ten characters and the separator one, so the eight from position 11 are the
  // time, which --at fixed to 03:00.
  EXPECT_EQ(rule["next_due"].get<std::string>().substr(11, 8), "03:00:00") << rule;
  EXPECT_NE(Vornu({"status"}).out.find("rule 1    clean   last "), std::string::npos);

  // The run's own client has ended, but the watchers are separate processes and may still be
  // writing, so each is polled for the closing message first.
  for (Child* watcher : {&first, &second}) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (watcher->Out().find("手动执行完成.") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(watcher->Out().find("执行清理规则:1(tidy)"), std::string::npos) << watcher->Out();
    EXPECT_NE(watcher->Out().find("手动执行完成."), std::string::npos);
    // Interrupting a watcher is its normal end and gives 0, unlike an interrupted run, which gives
    // 130.
    watcher->Signal(SIGINT);
    EXPECT_EQ(watcher->Wait(std::chrono::milliseconds(60000)), 0);
  }
  EXPECT_EQ(Vornu({"run", "9"}).err, "vornu: run 9: no rule has this id (code -988)\n");
}

TEST_F(CommandTest, PauseAndResumeTheScheduler) {
  fs::create_directories(Path("logs"));
  StartService();
  ASSERT_EQ(
      Vornu({"add", "clean", "--path", Path("logs"), "--ext", ".tmp", "--every", "1h"}).exit_code,
      0);
  ASSERT_TRUE(ServiceSaid("文件监控服务已启动.")) << "the scheduler starts with the first rule";
  EXPECT_EQ(Vornu({"pause"}).out, "scheduling paused\n");
  nlohmann::json status = nlohmann::json::parse(Vornu({"status", "--json"}).out);
  EXPECT_EQ(status["paused"], true);
  EXPECT_EQ(status["scheduler"], false);
  EXPECT_EQ(Vornu({"resume"}).out, "scheduling resumed\n");
  // "resume" may answer before the scheduler runs again, so the status is asked again, up to 200
  // times. The status from the pause is still in the variable and gets the loop going.
  for (int i = 0; i < 200 && !status["scheduler"].get<bool>(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    status = nlohmann::json::parse(Vornu({"status", "--json"}).out);
  }
  EXPECT_EQ(status["scheduler"], true);
  EXPECT_NE(Vornu({"status"}).out.find("worker:   scheduler running"), std::string::npos);
  // --dir before the command works as well as after it.
  const CommandResult before = Vornu({"--dir", ServiceDir(), "status"}, false);
  EXPECT_EQ(before.exit_code, 0) << before.err;
  EXPECT_NE(before.out.find("worker:   scheduler running"), std::string::npos);
}

TEST_F(CommandTest, RulesSurviveARestartAndASecondServiceIsRefused) {
  fs::create_directories(Path("logs"));
  StartService();
  ASSERT_EQ(Vornu({"add", "clean", "--path", Path("logs"), "--older-than", "3d"}).exit_code, 0);
  // Same directory, so this second service must give up by itself; Vornu would kill it after 30
  // seconds and report -1.
  const CommandResult second = Vornu({"serve"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("already runs"), std::string::npos) << second.err;
  EXPECT_EQ(StopService(), 0);
  // One stored rule makes a file of 452 bytes. The size is read after the stop, when the service
  // no longer writes to it.
  EXPECT_EQ(fs::file_size(Path("svc/data/vornu.dat")), 12u + 440u);
  StartService();
  const nlohmann::json rules = nlohmann::json::parse(Vornu({"list", "--json"}).out);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["older_than"], "3d");
}

// Stops the service in the middle of a run: it must still exit with 0, say that the run was
// interrupted, and leave a complete rule file behind.
TEST_F(CommandTest, SigtermDuringARunStopsCleanly) {
  fs::create_directories(Path("big"));
  // Enough files that the run is still busy when the signal comes.
  for (int i = 0; i < 3000; ++i) WriteFileBytes(Path("big/f" + std::to_string(i) + ".tmp"), "x");
  StartService();
  ASSERT_EQ(Vornu({"add", "clean", "--path", Path("big"), "--ext", ".tmp"}).exit_code, 0);
  // A Child and not Vornu(), which would return only after the run had ended.
  Child run({VORNU_COMMAND, "run", "1", "--dir", ServiceDir()}, Path("run.out"), Path("run.err"));
  // Waits for the run to have begun; a signal before that would test a stop at rest.
  ASSERT_TRUE(ServiceSaid("正在清理"));
  EXPECT_EQ(StopService(), 0);
  EXPECT_NE(ReadFileBytes(Path("service.out")).find("手动中断执行."), std::string::npos);
  // The client must not report success for a run that was cut off.
  EXPECT_NE(run.Wait(std::chrono::milliseconds(60000)), 0) << "the run did not end as asked";
  EXPECT_EQ(fs::file_size(Path("svc/data/vornu.dat")), 12u + 440u) << "the rule file was written";
}

// Makes one archive through the service and restores it, then reads it and damaged copies of it
// with the archive commands, which are called without --dir.
TEST_F(CommandTest, BackupRestoreAndTheOfflineArchiveReader) {
  fs::create_directories(Path("data/sub"));
  WriteFileBytes(Path("data/a.txt"), "alpha");
  // A name outside ASCII and a content of 5000 bytes go through backup, listing and restore.
  WriteFileBytes(Path("data/sub/中文.txt"), std::string(5000, 'z'));
  StartService();
  const CommandResult backup = Vornu({"backup", Path("data"), Path("data.bkp")});
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  EXPECT_NE(backup.out.find("备份完成."), std::string::npos) << backup.out;

  const CommandResult restore = Vornu({"restore", Path("data.bkp"), Path("back")});
  ASSERT_EQ(restore.exit_code, 0) << restore.err;
  EXPECT_NE(restore.out.find("还原完成."), std::string::npos) << restore.out;
  // The source folder's own name is kept, so the files come back below back/data and not directly
  // in back.
  EXPECT_EQ(ReadFileBytes(Path("back/data/a.txt")), "alpha");
  EXPECT_EQ(ReadFileBytes(Path("back/data/sub/中文.txt")), std::string(5000, 'z'));

  const CommandResult listed = Vornu({"archive", "ls", Path("data.bkp")}, false);
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  // Paths inside the archive start at the source folder and use backslashes, on this platform too.
  EXPECT_NE(listed.out.find("\\data\\sub\\中文.txt"), std::string::npos) << listed.out;
  const nlohmann::json entries =
      nlohmann::json::parse(Vornu({"archive", "ls", "--json", Path("data.bkp")}, false).out);
  // Folders count as entries: data, data/sub and the two files make 4.
  EXPECT_EQ(entries["count"], 4);
  EXPECT_EQ(entries["whole"], true);
  EXPECT_EQ(Vornu({"archive", "check", Path("data.bkp")}, false).exit_code, 0);

  const std::string bytes = ReadFileBytes(Path("data.bkp"));
  // One missing byte at the end is enough to fail the check.
  WriteFileBytes(Path("cut.bkp"), bytes.substr(0, bytes.size() - 1));
  const CommandResult cut = Vornu({"archive", "check", Path("cut.bkp")}, false);
  EXPECT_EQ(cut.exit_code, 1);
  EXPECT_NE(cut.err.find("data cut short"), std::string::npos) << cut.err;
  WriteFileBytes(Path("not.bkp"), "hello world");
  EXPECT_EQ(Vornu({"archive", "check", Path("not.bkp")}, false).exit_code, 1);

  // A flipped data byte: the content check (the default) names the file;
  // the headers-only check does not read the data.
  std::string flipped = bytes;
  // The content stands in the archive as it is, so it can be found by its text. 'A' for 'a' keeps
  // the length, and the headers still fit the data.
  const size_t at = flipped.find("alpha");
  ASSERT_NE(at, std::string::npos);
  flipped[at] = 'A';
  WriteFileBytes(Path("flipped.bkp"), flipped);
  // With --data and without it the check must behave the same, since the content check is the
  // default.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"archive", "check", Path("flipped.bkp")},
        std::vector<std::string>{"archive", "check", "--data", Path("flipped.bkp")}}) {
    const CommandResult checked = Vornu(args, false);
    EXPECT_EQ(checked.exit_code, 1);
    EXPECT_NE(checked.err.find("content checksum wrong (\\data\\a.txt)"), std::string::npos)
        << checked.err;
  }
  EXPECT_EQ(Vornu({"archive", "check", "--headers", Path("flipped.bkp")}, false).exit_code, 0);

  const CommandResult missing = Vornu({"restore", Path("nothing.bkp"), Path("back")});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("code -1000"), std::string::npos) << missing.err;
}

// The JSON objects of a --json stream, one per line.
std::vector<nlohmann::json> JsonLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// Each way a job can end, through the service: the exit code, the summary
// line and the last event of the --json stream. None of it depends on a
// message's wording: a file named 失败 ("failed") backs up and exits 0.
TEST_F(CommandTest, EachOutcomeHasItsExitCodeSummaryAndJsonEnd) {
  fs::create_directories(Path("data"));
  WriteFileBytes(Path("data/失败记录.log"), std::string(100, 'f'));
  fs::create_directories(Path("linked"));
  // Seven bytes, the "7 B" of the summary below.
  WriteFileBytes(Path("linked/a.txt"), "seven!!");
  // A link below a source is archived as a link; a pipe is skipped.
  ASSERT_EQ(mkfifo(Path("linked/pipe").c_str(), 0600), 0);
  // The length is given because the text holds zero bytes, at which a plain C string would end.
  WriteFileBytes(Path("wrong.bkp"), std::string("\x01\x02\x03\x04\x00\x00\x00\x00", 8));
  StartService();

  // The order counts: the first case writes a.bkp and the second restores it. The folder counts as
  // an item, so data with its single file makes 2 items and 100 B.
  const struct {
    std::vector<std::string> args;
    int exit_code;
    const char* summary;  // the start of the summary line
    const char* outcome;  // of the last JSON event
  } cases[] = {
      {{"backup", Path("data"), Path("a.bkp")},
       0,
       "done: archived 2 items (100 B); 0 skipped",
       "done"},
      {{"restore", Path("a.bkp"), Path("back")},
       0,
       "done: restored 2 items (100 B); 0 skipped",
       "done"},
      {{"backup", Path("linked"), Path("l.bkp")},
       3,
       "done with problems: archived 2 items (7 B); 1 skipped, 0 failed",
       "done with problems"},
      {{"restore", Path("wrong.bkp"), Path("back2")},
       1,
       "failed: restored 0 items (0 B)",
       "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const CommandResult plain = Vornu(c.args);
    EXPECT_EQ(plain.exit_code, c.exit_code) << plain.err;
    // The output ends in a newline, so the search starts one character before it. In "a\nb\n", 4
    // characters, it starts at 2, finds the newline at 1 and yields "b\n". With a single line
    // rfind gives npos, and npos + 1 is 0: the whole text.
    const std::string last_line = plain.out.substr(plain.out.rfind('\n', plain.out.size() - 2) + 1);
    EXPECT_TRUE(last_line.starts_with(c.summary)) << plain.out;

    std::vector<std::string> json_args = c.args;
    // The second run gets a target of its own, a.bkp-json beside a.bkp, so it does not meet what
    // the plain run left.
    json_args.back() += "-json";
    json_args.push_back("--json");
    const CommandResult json = Vornu(json_args);
    EXPECT_EQ(json.exit_code, c.exit_code) << json.err;
    const std::vector<nlohmann::json> events = JsonLines(json.out);
    ASSERT_FALSE(events.empty());
    const nlohmann::json& end = events.back();
    // The stream must close with the end event; its summary gives the outcome as a field, so no
    // message text needs to be read.
    EXPECT_EQ(end["kind"], "end");
    EXPECT_EQ(end["id"], 900);
    EXPECT_EQ(end["summary"]["outcome"], c.outcome);
    for (const nlohmann::json& event : events) {
      EXPECT_EQ(event["job"], end["job"]) << "only the job's own events";
      EXPECT_EQ(event["time"].get<std::string>().size(), 29u) << event["time"];
    }
  }
  EXPECT_EQ(ReadFileBytes(Path("back/data/失败记录.log")), std::string(100, 'f'));

  // -v: every archived item above the summary.
  const CommandResult verbose = Vornu({"backup", "-v", Path("data"), Path("v.bkp")});
  // Success even with 失败 in a file's name: the outcome does not come from searching the messages
  // for that word.
  EXPECT_EQ(verbose.exit_code, 0);
  EXPECT_NE(verbose.out.find("archived " + Path("data/失败记录.log") + "\n"), std::string::npos)
      << verbose.out;
}

// Reads a service's output from a pipe, so that the test decides when the
// service may write: a service that cannot print holds the worker in its
// message callback, and a run stays in progress for as long as the test
// wants, with no timing.
class PipedOutput {
 public:
  // Must be constructed before the writer starts: opening a FIFO for writing blocks until a reader
  // has it open. O_NONBLOCK lets this side open without a writer.
  explicit PipedOutput(const fs::path& fifo) {
    mkfifo(fifo.c_str(), 0600);
    fd_ = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  }
  ~PipedOutput() {
    // The thread still reads fd_, so it is joined before the close. It ends when the writer has
    // gone; the writer must therefore be declared after this object, to be destroyed first.
    if (drain_.joinable()) drain_.join();
    close(fd_);
  }
  // Reads what is there until the text came (15 s at most).
  bool ReadUntil(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Stops reading as soon as the text is there and leaves the rest in the pipe, which then fills
    // up and holds the writer. What was read is collected, so a text split over two reads is still
    // found.
    while (read_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      pollfd p{fd_, POLLIN, 0};
      poll(&p, 1, 100);
      char buffer[4096];
      // Neither 0, no writer yet, nor -1, nothing to read, ends the loop; it tries again until the
      // deadline.
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n > 0) read_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  // Reads everything from now on, until the writer goes.
  void Drain() {
    // To be called once the writer has the pipe open: without one, read returns 0 and the thread
    // would end at once. An empty pipe gives -1 and the loop goes on.
    drain_ = std::thread([this] {
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        poll(&p, 1, 100);
        char buffer[65536];
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n == 0) return;
      }
    });
  }

 private:
  int fd_ = -1;
  std::string read_;
  std::thread drain_;
};

// Interrupts the client of a run, not the service, while the full pipe holds the run in place. A
// watcher shows when the run has begun and when its stop is under way; only then is the pipe
// emptied so that the run can end.
TEST_F(CommandTest, CtrlCStopsTheRunAndExitsInterrupted) {
  fs::create_directories(Path("big"));
  // Far more output than a pipe holds: the run cannot end unseen.
  for (int i = 0; i < 3000; ++i) WriteFileBytes(Path("big/f" + std::to_string(i) + ".tmp"), "x");
  // Declared before the service: the FIFO must have its reader first, and at the end the service
  // goes before the thread that reads from it is joined.
  PipedOutput output(Path("service.fifo"));
  // Started by hand because StartService sends the output to a plain file. service_ stays empty,
  // so this test stops the service itself.
  Child service({VORNU_COMMAND, "serve", "--dir", ServiceDir()}, Path("service.fifo"),
                Path("service.err"));
  ASSERT_TRUE(output.ReadUntil("listening on"));
  // Disabled, so that the scheduler leaves the rule alone; "run 1" still starts it.
  ASSERT_EQ(Vornu({"add", "clean", "--path", Path("big"), "--ext", ".tmp", "--disabled"}).exit_code,
            0);
  Child watch({VORNU_COMMAND, "watch", "--json", "--dir", ServiceDir()}, Path("watch.out"),
              Path("watch.err"));
  const auto watch_saw = [&](const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (ReadFileBytes(Path("watch.out")).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };
  // Without this wait the run could start before the watcher is attached, and the event that marks
  // its beginning would be missed.
  for (int i = 0; i < 500; ++i) {
    if (nlohmann::json::parse(Vornu({"status", "--json"}).out)["watchers"] == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  Child run({VORNU_COMMAND, "run", "1", "--json", "--dir", ServiceDir()}, Path("run.out"),
            Path("run.err"));
  ASSERT_TRUE(watch_saw("\"id\":104")) << "the run began";
  run.Signal(SIGINT);
  // The stop is under way once its event is out (events go before texts).
  ASSERT_TRUE(watch_saw("\"id\":101"));
  // From here the service can write again. Any earlier, and the run might finish all its files
  // before the stop reached it.
  output.Drain();
  // 130 is 128 + 2, SIGINT. Wait gives the same number for a client killed by the signal, so the
  // end event below is what shows that it stayed to hear the outcome.
  EXPECT_EQ(run.Wait(std::chrono::milliseconds(20000)), 130) << ReadFileBytes(Path("run.err"));
  const std::vector<nlohmann::json> events = JsonLines(ReadFileBytes(Path("run.out")));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["id"], 900);
  EXPECT_EQ(events.back()["summary"]["outcome"], "interrupted");
  // Fewer than the 3000 files there were: the run really stopped on its way.
  EXPECT_LT(events.back()["summary"]["files_deleted"].get<int>(), 3000);
  watch.Signal(SIGINT);
  EXPECT_EQ(watch.Wait(std::chrono::milliseconds(5000)), 0);
  // The end of the service closes the pipe's last writer, and that lets the draining thread
  // return.
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(std::chrono::milliseconds(15000)), 0);
}

// Unknown commands, an unknown flag and no command at all are refused with exit code 2, with no
// service running. The table holds whole lines or just a part, as the error is searched for the
// text.
TEST_F(CommandTest, UsageErrorsSayWhatIsWrongWithTheirOwnExitCode) {
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"frob"}, "vornu: unknown command \"frob\"; see vornu help\n"},
      {{"add", "frob"}, "vornu: unknown command \"add frob\"; see vornu help\n"},
      {{"help", "frob"}, "vornu: unknown command \"frob\"; see vornu help\n"},
      {{"list", "--bogus"}, "--bogus"},
      {{}, "A subcommand is required"},
  };
  for (const auto& c : cases) {
    const CommandResult result = Vornu(c.args, false);
    EXPECT_EQ(result.exit_code, 2) << result.err;
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
  }
  // Asking for help is not an error, so it gives 0 where a missing command gives 2.
  EXPECT_EQ(Vornu({"--help"}, false).exit_code, 0);
}

}  // namespace
}  // namespace vornu_test
