// Rights per peer through the real command: what a member of the socket
// group may do, what [access] grants, and SIGHUP re-reading it.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>

#include "command_fixture.h"

namespace vornu_test {
namespace {

namespace fs = std::filesystem;

// Used as numbers with setgroups and as text in the service's flag and configuration. The SIGHUP
// test spells 4343 out in the line it expects, so the two change together.
constexpr gid_t kSocketGroup = 4242;
constexpr gid_t kChangeGroup = 4343;

// The command and its libraries copied where user 65534 can reach them:
// the build tree may lie below a folder only root may enter.
class ReachableCommand {
 public:
  // If mkdtemp fails, root_ and command_ stay empty; the peer's execve then fails and VornuAs
  // returns kExecFailed, which the test reports as a broken setup.
  ReachableCommand() {
    char pattern[] = "/tmp/vornu-access-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    root_ = pattern;
    // mkdtemp makes the folder with mode 0700, which user 65534 could not enter.
    chmod(root_.c_str(), 0755);
    const fs::path built(VORNU_COMMAND);
    // The build keeps bin/ and lib/ side by side, so lib/ is found from the command's grandparent
    // folder, and the copy has the same layout.
    const fs::path built_libs = built.parent_path().parent_path() / "lib";
    fs::create_directories(root_ / "bin");
    fs::copy(built_libs, root_ / "lib",
             fs::copy_options::copy_symlinks | fs::copy_options::recursive);
    fs::copy_file(built, root_ / "bin" / built.filename());
    command_ = (root_ / "bin" / built.filename()).string();
    library_path_ = "LD_LIBRARY_PATH=" + (root_ / "lib").string();
  }
  ~ReachableCommand() {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }
  ReachableCommand(const ReachableCommand&) = delete;
  ReachableCommand& operator=(const ReachableCommand&) = delete;

  const std::string& command() const { return command_; }
  // The environment of this process with the copied libraries first.
  std::vector<std::string> Environment() const {
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      // An inherited LD_LIBRARY_PATH is dropped, not just followed by a second one: with two
      // entries of one name, which of them counts is up to the reader.
      if (!std::string_view(*entry).starts_with("LD_LIBRARY_PATH=")) out.emplace_back(*entry);
    }
    out.push_back(library_path_);
    return out;
  }

 private:
  // Empty when no folder could be made; the destructor then deletes nothing.
  fs::path root_;
  std::string command_;
  std::string library_path_;
};

class AccessTest : public CommandTest {
 protected:
  // Replaces the whole file. The stream is a temporary and closes at the end of the statement, so
  // the text is on disk before the service starts or gets its SIGHUP.
  void WriteConfig(const std::string& access) {
    std::ofstream(fs::path(ServiceDir()) / "vornu.ini") << "[access]\n" << access;
  }

  // `vornu ARGS --dir SVC` as user 65534 with the given groups: its exit code.
  int VornuAs(const std::vector<gid_t>& groups, std::vector<std::string> args) {
    // The copy is made at the first call and serves the later calls of the same test.
    if (!reachable_) reachable_ = std::make_unique<ReachableCommand>();
    args.insert(args.begin(), reachable_->command());
    args.push_back("--dir");
    args.push_back(ServiceDir());
    std::vector<char*> argv;
    // argv and envp point into the strings of args and environment, so neither vector may change
    // from here to the execve. Both are built before the fork, which leaves the child with little
    // more than system calls.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = reachable_->Environment();
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      // The exit code alone is the answer, so the peer's output is dropped.
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      // The order matters: after setuid the child is no longer root and could change neither its
      // groups nor its gid. The first group becomes the primary one, so groups must not be empty.
      if (setgroups(groups.size(), groups.data()) != 0 || setgid(groups.front()) != 0 ||
          setuid(65534) != 0) {
        // 120 here and 121 after a failed execve tell a broken setup from a refusal by the
        // command. Without them a case that expects a refusal would pass although the command
        // never ran.
        _exit(120);
      }
      execve(argv[0], argv.data(), envp.data());
      _exit(kExecFailed);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // -1 stands for a child ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static constexpr int kExecFailed = 121;
  std::unique_ptr<ReachableCommand> reachable_;
};

// One service with one stored rule faces two peers of the same uid: one only in the socket group,
// one also in the change group. Each case runs one command as a peer and compares success with
// what the peer may do.
TEST_F(AccessTest, GroupMembersReadAndOnlyGrantedGroupsChangeBelowTheirPaths) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  fs::create_directories(Path("allowed/logs"));
  fs::create_directories(Path("elsewhere"));
  // By its spelling allowed/link lies below the granted path, but it leads to elsewhere; the case
  // that adds a rule through it needs this.
  fs::create_directory_symlink(Path("elsewhere"), Path("allowed/link"));
  WriteConfig("change_groups = " + std::to_string(kChangeGroup) + "\npaths = " + Path("allowed") +
              "\n");
  // User 65534 has to pass through these folders to reach the socket and the rules files.
  for (const std::string& dir : {Path(""), ServiceDir()}) chmod(dir.c_str(), 0755);
  StartService({"--socket-group", std::to_string(kSocketGroup)});
  // Done after the start, when the service has its data/ folder, which holds the socket.
  chmod((ServiceDir() + "/data").c_str(), 0755);
  // Added as root, this becomes rule 1, which the run, rm and plan cases name.
  ASSERT_EQ(
      Vornu({"add", "clean", "--path", Path("allowed/logs"), "--older-than", "7d", "--every", "1h"})
          .exit_code,
      0);
  const std::vector<gid_t> member = {kSocketGroup};
  const std::vector<gid_t> granted = {kSocketGroup, kChangeGroup};
  auto add = [](const std::string& path) {
    return std::vector<std::string>{"add",          "clean", "--path",  path,
                                    "--older-than", "7d",    "--every", "1h"};
  };
  // A rules file is outside input: its paths meet the same checks.
  auto apply = [&](const std::string& name, const std::string& path) {
    // The file is written while the table below is built, so it is there before the first case
    // runs; 0644 lets user 65534 read it.
    const std::string file = Path(name + ".toml");
    std::ofstream(file) << "[[clean]]\nname = \"" << name << "\"\npath = \"" << path
                        << "\"\nolder_than = 7\n";
    chmod(file.c_str(), 0644);
    return std::vector<std::string>{"apply", file};
  };
  auto dry_run = [&](const std::string& path) {
    std::vector<std::string> args = add(path);
    args.push_back("--dry-run");
    return args;
  };
  // The cases run in order against the same service. The refused "rm 1" comes before "plan 1" and
  // the granted "run 1", which need the rule to be there still.
  struct Case {
    const char* what;
    std::vector<gid_t> groups;
    std::vector<std::string> args;
    bool allowed;
  } cases[] = {
      {"a member reads the status", member, {"status"}, true},
      {"a member lists the rules", member, {"list"}, true},
      {"a member may not add a rule", member, add(Path("allowed/logs")), false},
      {"a member may not run a rule", member, {"run", "1"}, false},
      {"a member may not delete a rule", member, {"rm", "1"}, false},
      {"a member plans a stored rule", member, {"plan", "1"}, true},
      {"a member may not plan another path", member, dry_run("/etc"), false},
      {"a member may not restore into /etc", member, {"restore", Path("x.bkp"), "/etc"}, false},
      {"granted: a rule below its path", granted, add(Path("allowed/logs")), true},
      {"granted: a rule outside its paths", granted, add("/etc"), false},
      {"granted: a rule through a link out", granted, add(Path("allowed/link")), false},
      {"granted: a rule with .. out", granted, add(Path("allowed/../elsewhere")), false},
      {"granted: a restore into /etc", granted, {"restore", Path("allowed/x.bkp"), "/etc"}, false},
      {"granted: runs a rule", granted, {"run", "1"}, true},
      {"granted: plans below its path", granted, dry_run(Path("allowed/logs")), true},
      {"granted: may not plan outside", granted, dry_run("/etc"), false},
      {"a member may not plan even below the paths", member, dry_run(Path("allowed/logs")), false},
      {"a member may not apply a rules file", member, apply("m", Path("allowed/logs")), false},
      {"granted: applies a rule below its path", granted, apply("g", Path("allowed/logs")), true},
      {"granted: may not apply a rule outside", granted, apply("o", Path("elsewhere")), false},
  };
  for (const Case& c : cases) {
    const int code = VornuAs(c.groups, c.args);
    // These two stop the test at once, since a peer that never ran says nothing about rights.
    ASSERT_NE(code, 120) << "could not take the peer's credentials";
    ASSERT_NE(code, kExecFailed) << "the peer could not start the command";
    // Any exit code but 0 counts as refused, so the message carries the code to tell the reasons
    // apart.
    EXPECT_EQ(code == 0, c.allowed) << c.what << " (exit " << code << ")";
  }
  // Only the allowed add of the granted peer ran.
  EXPECT_EQ(Vornu({"list"}).out.find(Path("elsewhere")), std::string::npos);
}

// Starts with a change group but no paths, adds a path, then names a group that does not exist.
// The first signal must report the old and the new rights, the second must keep what was there;
// the service answers a client after both.
TEST_F(AccessTest, SighupRereadsTheConfigurationAndTheServiceRunsOn) {
  fs::create_directories(Path("allowed"));
  WriteConfig("change_groups = " + std::to_string(kChangeGroup) + "\n");
  StartService();
  WriteConfig("change_groups = " + std::to_string(kChangeGroup) + "\npaths = " + Path("allowed") +
              "\n");
  service_->Signal(SIGHUP);
  // The old side ends in an empty "paths="; the new side is compared with the canonical path, as
  // the temporary folder may itself be reached through a link.
  EXPECT_TRUE(
      ServiceSaid("SIGHUP: configuration re-read, access: change_groups=4343 paths= -> "
                  "access: change_groups=4343 paths=" +
                  fs::canonical(Path("allowed")).string()));
  EXPECT_EQ(Vornu({"status"}).exit_code, 0) << "still serving";
  // ServiceSaid searches the whole output since the start, so this second answer must differ from
  // the first to prove anything.
  WriteConfig("change_groups = no-such-group-for-vornu\n");
  service_->Signal(SIGHUP);
  EXPECT_TRUE(
      ServiceSaid("SIGHUP: configuration kept as it was: [access] change_groups: no group "
                  "no-such-group-for-vornu"));
  EXPECT_EQ(Vornu({"status"}).exit_code, 0) << "still serving";
  EXPECT_EQ(StopService(), 0);
  EXPECT_TRUE(fs::exists(ServiceDir() + "/data")) << "its folder stays";
  EXPECT_FALSE(fs::exists(ServiceDir() + "/data/vornu.sock")) << "its socket is gone";
}

}  // namespace
}  // namespace vornu_test
