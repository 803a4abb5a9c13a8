// The rule file across failed and interrupted saves: each I/O step of a save
// failed in turn (once, and for ever), and the saving process killed at
// random moments. The file is always exactly the old rules or the new ones,
// and no temporary file is left to pile up.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vornu.h"
#include "work_dir.h"

extern char** environ;

namespace vornu_test {
namespace {

namespace fs = std::filesystem;

constexpr int kKills = 200;

// Runs the save child with extra environment entries; returns its exit
// status, or -1 when it was killed after kill_after.
int RunChild(const fs::path& dir, const std::vector<std::string>& args,
             const std::vector<std::string>& env, std::chrono::microseconds kill_after = {}) {
  std::vector<std::string> all_args{VORNU_SAVE_CHILD, dir.string()};
  all_args.insert(all_args.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all_args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text(env);
  // The shim comes before the sanitizer runtime in the list of libraries.
  env_text.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");
  env_text.push_back("VORNU_FAULT_PATH=vornu.dat");
  for (char** at = environ; *at != nullptr; ++at) env_text.emplace_back(*at);
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -2;
  if (kill_after.count() > 0) {
    std::this_thread::sleep_for(kill_after);
    kill(pid, SIGKILL);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Preload() { return std::string("LD_PRELOAD=") + VORNU_FAULT_SHIM; }

std::vector<std::string> DataEntries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / "data")) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class CrashSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work_.path() / "data");
    fs::create_directories(work_.path() / "clean");
    ASSERT_EQ(RunChild(work_.path(), {"new", "1"}, {}), 0);
    new_bytes_ = ReadFileBytes(RuleFile());
    ASSERT_EQ(RunChild(work_.path(), {"old", "1"}, {}), 0);
    old_bytes_ = ReadFileBytes(RuleFile());
    ASSERT_FALSE(old_bytes_.empty());
    ASSERT_NE(old_bytes_, new_bytes_);
  }
  fs::path RuleFile() const { return work_.path() / "data" / "vornu.dat"; }
  void ResetToOld() { WriteFileBytes(RuleFile(), old_bytes_); }

  WorkDir work_{false};
  std::string old_bytes_;
  std::string new_bytes_;
};

// One save of the new rules, its steps counted by the shim.
TEST_F(CrashSafetyTest, EveryFailedStepKeepsTheOldFileAndALaterSaveWritesTheNewOne) {
  const std::string report = (work_.path() / "counts").string();
  ResetToOld();
  ASSERT_EQ(RunChild(work_.path(), {"new", "1"}, {Preload(), "VORNU_FAULT_REPORT=" + report}), 0);
  long steps[3] = {};
  std::ifstream(report) >> steps[0] >> steps[1] >> steps[2];
  ASSERT_GT(steps[0], 0);
  ASSERT_GT(steps[1], 0);
  ASSERT_GT(steps[2], 0);

  const char* const kOps[3] = {"write", "fsync", "rename"};
  int cases = 0;
  for (int op = 0; op < 3; ++op) {
    for (long k = 1; k <= steps[op]; ++k) {
      for (const char* mode : {"once", "always"}) {
        SCOPED_TRACE(std::string(kOps[op]) + " #" + std::to_string(k) + " " + mode);
        const std::vector<std::string> fault{Preload(), std::string("VORNU_FAULT_OP=") + kOps[op],
                                             "VORNU_FAULT_AT=" + std::to_string(k),
                                             std::string("VORNU_FAULT_MODE=") + mode};
        // The update's own save fails and keeps the old file whole; the
        // retry at deinit writes the new one unless the fault stays.
        const bool stays = std::string(mode) == "always";
        ResetToOld();
        RunChild(work_.path(), {"new", "1"}, fault);
        EXPECT_EQ(ReadFileBytes(RuleFile()), stays ? old_bytes_ : new_bytes_);
        EXPECT_EQ(DataEntries(work_.path()), std::vector<std::string>{"vornu.dat"});
        // A second save in the same process succeeds unless the fault stays.
        ResetToOld();
        RunChild(work_.path(), {"new", "2"}, fault);
        EXPECT_EQ(ReadFileBytes(RuleFile()), stays ? old_bytes_ : new_bytes_);
        EXPECT_EQ(DataEntries(work_.path()), std::vector<std::string>{"vornu.dat"});
        ++cases;
      }
    }
  }
  std::printf("[figure] failed save steps: %ld writes, %ld fsyncs, %ld renames; %d cases\n",
              steps[0], steps[1], steps[2], cases);
}

TEST_F(CrashSafetyTest, KillsAtRandomMomentsLeaveTheOldOrTheNewRules) {
  std::mt19937 random(20240808);
  // The child's own start takes part of the span, so most kills land in
  // the save loop; the spread covers every moment of a save.
  std::uniform_int_distribution<int> delay_us(2000, 40000);
  int old_seen = 0;
  int new_seen = 0;
  int temp_left = 0;
  for (int kill_round = 0; kill_round < kKills; ++kill_round) {
    RunChild(work_.path(), {"loop"}, {}, std::chrono::microseconds(delay_us(random)));
    const std::string bytes = ReadFileBytes(RuleFile());
    ASSERT_TRUE(bytes == old_bytes_ || bytes == new_bytes_) << "kill " << kill_round;
    (bytes == old_bytes_ ? old_seen : new_seen) += 1;
    const std::vector<std::string> entries = DataEntries(work_.path());
    ASSERT_LE(entries.size(), 2u) << "kill " << kill_round;
    if (entries.size() == 2) {
      ASSERT_TRUE(entries[0] == "vornu.dat.tmp" || entries[1] == "vornu.dat.tmp");
      ++temp_left;
    }
  }
  // The next save replaces a temporary file a kill left behind.
  ASSERT_EQ(RunChild(work_.path(), {"old", "1"}, {}), 0);
  EXPECT_EQ(ReadFileBytes(RuleFile()), old_bytes_);
  EXPECT_EQ(DataEntries(work_.path()), std::vector<std::string>{"vornu.dat"});
  std::printf("[figure] %d kills: %d old, %d new, %d with a temporary file left, 0 torn\n", kKills,
              old_seen, new_seen, temp_left);
}

// Runs `save_child DIR ack ...`, reads the id it prints once its change was
// acknowledged and kills it at once with SIGKILL; 0 when it printed none.
int32_t AckThenKill(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> all_args{VORNU_SAVE_CHILD, dir.string(), "ack"};
  all_args.insert(all_args.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all_args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  std::string line;
  char c = 0;
  while (spawned == 0 && read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(pipe_fds[0]);
  if (spawned != 0) return 0;
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  return line.empty() ? 0 : std::atoi(line.c_str());
}

// What a rule file holds: id -> (kind, desc, enable).
struct StoredRuleView {
  char kind;
  std::string desc;
  int32_t enable;
  bool operator==(const StoredRuleView&) const = default;
};
using RuleFileView = std::map<int32_t, StoredRuleView>;

RuleFileView ReadRuleFile(const fs::path& file) {
  const std::string bytes = ReadFileBytes(file);
  RuleFileView view;
  int32_t header[3] = {};
  if (bytes.size() < sizeof header) return view;
  std::memcpy(header, bytes.data(), sizeof header);
  size_t at = sizeof header;
  for (int32_t i = 0; i < header[1] && at + sizeof(ClearRule) <= bytes.size(); ++i) {
    ClearRule rule{};
    std::memcpy(&rule, bytes.data() + at, sizeof rule);
    at += sizeof rule;
    view[rule.id] = {'c', std::string(rule.desc, strnlen(rule.desc, sizeof rule.desc)),
                     rule.enable};
  }
  for (int32_t i = 0; i < header[2] && at + sizeof(BackupRule) <= bytes.size(); ++i) {
    BackupRule rule{};
    std::memcpy(&rule, bytes.data() + at, sizeof rule);
    at += sizeof rule;
    view[rule.id] = {'b', std::string(rule.desc, strnlen(rule.desc, sizeof rule.desc)),
                     rule.enable};
  }
  return view;
}

// Every kind of rule change, each acknowledged and then cut off by
// SIGKILL before the module could do anything more: the rule file must
// already hold it, and everything acknowledged before it.
TEST(AcknowledgedChangeTest, EveryAcknowledgedChangeSurvivesAKillRightAfterIt) {
  WorkDir work(false);
  fs::create_directories(work.path() / "data");
  fs::create_directories(work.path() / "clean");
  fs::create_directories(work.path() / "target");
  const fs::path rule_file = work.path() / "data" / "vornu.dat";
  std::mt19937 random(20261224);
  RuleFileView model;
  const char* const kKinds[] = {"clear", "backup", "update", "enable", "delete"};
  int per_kind[5] = {};
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Adds while there are few rules, so that every kind has rules to act on.
    const int kind = model.size() < 3 ? round % 2 : static_cast<int>(random() % 5);
    const std::string text = "r" + std::to_string(round);
    int32_t target = 0;
    if (kind >= 2) {
      auto pick = model.begin();
      std::advance(pick, static_cast<long>(random() % model.size()));
      target = pick->first;
    }
    const std::string value = kind == 3 ? std::to_string(1 - model[target].enable) : text;
    const int32_t id = AckThenKill(work.path(), {kKinds[kind], std::to_string(target), value});
    ASSERT_NE(id, 0) << kKinds[kind];
    switch (kind) {
      case 0:
        model[id] = {'c', text, 1};
        break;
      case 1:
        model[id] = {'b', text, 1};
        break;
      case 2:
        model[id].desc = text;
        break;
      case 3:
        model[id].enable = std::atoi(value.c_str());
        break;
      default:
        model.erase(id);
        break;
    }
    ++per_kind[kind];
    ASSERT_EQ(ReadRuleFile(rule_file), model) << kKinds[kind] << " of rule " << id;
  }
  std::printf(
      "[figure] %d kills right after an acknowledged change (%d clear adds, %d backup "
      "adds, %d updates, %d enables, %d deletes): 0 lost\n",
      kKills, per_kind[0], per_kind[1], per_kind[2], per_kind[3], per_kind[4]);
}

}  // namespace
}  // namespace vornu_test
