// libtromvel on POSIX: the default Unix socket and its peer checks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "remote_support.h"
#include "tromvel_fixture.h"

namespace vornu_test {
namespace {

namespace fs = std::filesystem;

// The socket must be a real one with mode 0600, serve good and failing calls alike, and vanish
// when its service ends.
TEST_F(TromvelTest, DefaultEndpointIsAPrivateSocketInData) {
  ASSERT_EQ(StartService(), "unix:data/vornu.sock");
  struct stat info {};
  // lstat looks at the entry itself, so a link to a socket elsewhere would fail the next check.
  ASSERT_EQ(lstat("data/vornu.sock", &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  tromvel_peer peer = Connect("");
  ASSERT_NE(peer, nullptr);
  const int32_t a = 40, b = 2;
  const Reply reply = CallRemote(tromvel_, peer, "sum", {{&a, 4}, {&b, 4}});
  ASSERT_TRUE(reply.answered);
  EXPECT_EQ(reply.error, TROMVEL_ERROR_NONE);
  EXPECT_EQ(reply.status, 0);
  ASSERT_EQ(reply.values.size(), 1u);
  EXPECT_EQ(reply.Int(0), 42);

  const Reply unknown = CallRemote(tromvel_, peer, "no_such_procedure");
  ASSERT_TRUE(unknown.answered);
  EXPECT_EQ(unknown.error, TROMVEL_ERROR_NO_PROCEDURE);
  EXPECT_TRUE(unknown.values.empty());

  // The handler returns 0 even after a push is refused, so the error seen here comes from the
  // library.
  const Reply big = CallRemote(tromvel_, peer, "big");
  ASSERT_TRUE(big.answered);
  EXPECT_EQ(big.error, TROMVEL_ERROR_REPLY_TOO_LARGE);
  EXPECT_TRUE(big.values.empty());
  tromvel_.close(peer);
  EXPECT_EQ(tromvel_.is_connected(peer), 0);

  // A second service on a live socket is refused; the file goes with the service.
  ChildProcess second({TEST_SERVICE, TROMVEL_LIBRARY, ""});
  EXPECT_EQ(second.ReadLine().value_or(""), "listen failed -4");
  // service_ stays set, so TearDown calls Finish again and expects the same 0.
  EXPECT_EQ(service_->Finish(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status("data/vornu.sock")));
}

TEST_F(TromvelTest, UnixPeersOfAnotherUserAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  StartService();
  // Opened to all, so that only the peer check stands in the way.
  ASSERT_EQ(chmod("data/vornu.sock", 0666), 0);
  // The other user needs search permission on these directories too, or connecting would fail
  // before the peer check.
  ASSERT_EQ(chmod(work_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod("data", 0755), 0);
  const std::string path = ServiceSocketPath();
  const pid_t child = fork();
  if (child == 0) {
    // The group goes first: once the user is no longer root, setgid would be refused.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    RawPeer raw(path);
    if (!raw.connected()) _exit(11);
    // Leaving through _exit keeps gtest and the fixture's destructors from running in the child as
    // well.
    _exit(raw.Greet() ? 12 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10/11: could not try; 12: admitted";
}

}  // namespace
}  // namespace vornu_test
