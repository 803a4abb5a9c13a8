// The unix socket opened to a group: its file, and which peers get in. The
// listener runs in this process; peers are forked children that take other
// users' credentials (root only).
#include <dlfcn.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "remote_support.h"
#include "work_dir.h"

namespace vornu_test {
namespace {

class SocketGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listen_ = reinterpret_cast<tromvel_listen_fn>(dlsym(tromvel_.library, "tromvel_listen"));
    shutdown_ = reinterpret_cast<tromvel_shutdown_fn>(dlsym(tromvel_.library, "tromvel_shutdown"));
    set_group_ = reinterpret_cast<tromvel_set_socket_group_fn>(
        dlsym(tromvel_.library, "tromvel_set_socket_group"));
    ASSERT_NE(listen_, nullptr);
    ASSERT_NE(shutdown_, nullptr);
    ASSERT_NE(set_group_, nullptr);
  }
  void TearDown() override {
    shutdown_();
    set_group_(nullptr);
  }

  struct stat SocketFile() const {
    struct stat info {};
    EXPECT_EQ(lstat("data/vornu.sock", &info), 0);
    return info;
  }

  WorkDir work_;
  Tromvel tromvel_;
  tromvel_listen_fn listen_ = nullptr;
  tromvel_shutdown_fn shutdown_ = nullptr;
  tromvel_set_socket_group_fn set_group_ = nullptr;
};

TEST_F(SocketGroupTest, TheSocketFileTakesTheGroupAndMode0660) {
  const gid_t own = getegid();
  const group* entry = getgrgid(own);
  ASSERT_NE(entry, nullptr);
  // By name, by number, then back to private.
  for (const std::string& name : {std::string(entry->gr_name), std::to_string(own)}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(set_group_(name.c_str()), 0);
    ASSERT_EQ(listen_("", nullptr), 0);
    const struct stat info = SocketFile();
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    EXPECT_EQ(info.st_gid, own);
    ASSERT_EQ(shutdown_(), 0);
  }
  ASSERT_EQ(set_group_(""), 0);
  ASSERT_EQ(listen_("", nullptr), 0);
  EXPECT_EQ(SocketFile().st_mode & 0777, 0600u);
}

TEST_F(SocketGroupTest, AnUnknownGroupIsRefusedAndChangesNothing) {
  ASSERT_EQ(set_group_(std::to_string(getegid()).c_str()), 0);
  EXPECT_EQ(set_group_("no-such-group-for-vornu"), -1);
  EXPECT_EQ(set_group_("-5"), -1);
  ASSERT_EQ(listen_("", nullptr), 0);
  EXPECT_EQ(SocketFile().st_mode & 0777, 0660u);
}

// Connects as user 65534 with the given groups; true when welcomed.
bool AdmittedAs(gid_t primary, const std::vector<gid_t>& supplementary) {
  const std::string path = ServiceSocketPath();
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(supplementary.size(), supplementary.data()) != 0 || setgid(primary) != 0 ||
        setuid(65534) != 0) {
      _exit(10);
    }
    RawPeer raw(path);
    if (!raw.connected()) _exit(11);
    _exit(raw.Greet() ? 0 : 12);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return false;
  EXPECT_NE(WEXITSTATUS(status), 10) << "could not take the peer's credentials";
  EXPECT_NE(WEXITSTATUS(status), 11) << "could not reach the socket";
  return WEXITSTATUS(status) == 0;
}

TEST_F(SocketGroupTest, OnlyMembersOfTheGroupGetInBesideOurUserAndRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr gid_t kGroup = 4242;
  constexpr gid_t kOther = 4343;
  struct Case {
    const char* what;
    const char* socket_group;
    gid_t primary;
    std::vector<gid_t> supplementary;
    bool admitted;
  };
  const Case cases[] = {
      {"no socket group: a member is still out", "", kGroup, {kGroup}, false},
      {"primary group", "4242", kGroup, {}, true},
      {"supplementary group", "4242", kOther, {kOther, kGroup}, true},
      {"other groups only", "4242", kOther, {kOther, 4444}, false},
  };
  ASSERT_EQ(chmod(work_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod("data", 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(set_group_(c.socket_group), 0);
    ASSERT_EQ(listen_("", nullptr), 0);
    // Opened to all, so that only the peer check stands in the way.
    ASSERT_EQ(chmod("data/vornu.sock", 0666), 0);
    EXPECT_EQ(AdmittedAs(c.primary, c.supplementary), c.admitted);
    ASSERT_EQ(shutdown_(), 0);
  }
}

// The error byte of the reply to one call a member of the group makes, as
// user 65534 in a forked child: 3 when refused before any procedure.
int MemberCallError(gid_t group) {
  const std::string path = ServiceSocketPath();
  const std::string body = CallBody("sum", {Le32(1), Le32(2)});
  const std::string call = FrameHeaderBytes(3, 9, static_cast<uint32_t>(body.size())) + body;
  const pid_t child = fork();
  if (child == 0) {
    const gid_t groups[] = {group};
    if (setgroups(1, groups) != 0 || setgid(group) != 0 || setuid(65534) != 0) _exit(100);
    RawPeer raw(path);
    if (!raw.Greet()) _exit(101);
    raw.Send(call);
    const std::string reply = raw.Receive(20, 10000);
    _exit(reply.size() == 20 ? static_cast<unsigned char>(reply[6]) : 102);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A member of the socket group is admitted, but without a policy of the
// host it may call nothing; the service's own user may.
TEST_F(SocketGroupTest, WithoutAPolicyAMemberCallsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(chmod(work_.path().c_str(), 0755), 0);
  ASSERT_EQ(set_group_("4242"), 0);
  ASSERT_EQ(listen_("", nullptr), 0);
  ASSERT_EQ(chmod("data", 0755), 0);
  EXPECT_EQ(MemberCallError(4242), TROMVEL_ERROR_REFUSED);
  tromvel_peer own = tromvel_.connect("", nullptr);
  ASSERT_NE(own, nullptr);
  const Reply reply = CallRemote(tromvel_, own, "sum");
  EXPECT_TRUE(reply.answered);
  EXPECT_EQ(reply.error, TROMVEL_ERROR_NO_PROCEDURE) << "past the rights, to the lookup";
  tromvel_.close(own);
}

}  // namespace
}  // namespace vornu_test
