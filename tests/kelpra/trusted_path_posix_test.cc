// Rule paths opened from the root one component at a time: links on the way
// are followed only when they and their directory belong to root or to this
// process's user; the deletion session takes its root the same way.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kelpra.h"
#include "work_dir.h"

namespace {

namespace fs = std::filesystem;
using vornu_test::ReadFileBytes;
using vornu_test::WorkDir;
using vornu_test::WriteFileBytes;

constexpr uid_t kOtherUser = 65534;

void OwnBy(const fs::path& path, uid_t user) {
  ASSERT_EQ(lchown(path.c_str(), user, static_cast<gid_t>(-1)), 0) << path;
}

struct Case {
  const char* name;
  const char* path;  // below the work directory
  int follow_last;
  int32_t result;
  const char* refused;  // below the work directory, for KELPRA_PATH_UNSAFE
  bool needs_root;
};

// Tree: real/dir, outside/dir; links made by BuildTree.
void BuildTree(const WorkDir& work) {
  fs::create_directories(work / "real/dir");
  fs::create_directories(work / "outside/dir");
  fs::create_directories(work / "theirs");
  fs::create_directory_symlink(work / "real", work / "mine");                // trusted
  fs::create_directory_symlink("real", work / "mine_relative");              // trusted
  fs::create_directory_symlink(work / "outside", work / "foreign");          // another user's
  fs::create_directory_symlink(work / "outside", work / "theirs/link");      // in their dir
  fs::create_directory_symlink(work / "foreign", work / "through_foreign");  // chain
  if (geteuid() == 0) {
    OwnBy(work / "foreign", kOtherUser);
    OwnBy(work / "theirs", kOtherUser);
  }
}

TEST(CheckPath, FollowsOnlyLinksThatRootOrThisUserControls) {
  WorkDir work;
  BuildTree(work);
  const std::vector<Case> cases = {
      {"plain", "real/dir", 0, KELPRA_PATH_OK, nullptr, false},
      {"own link in the middle", "mine/dir", 0, KELPRA_PATH_OK, nullptr, false},
      {"own relative link", "mine_relative/dir", 0, KELPRA_PATH_OK, nullptr, false},
      {"link as the last, not followed", "mine", 0, KELPRA_PATH_UNSAFE, "mine", false},
      {"link as the last, followed", "mine", 1, KELPRA_PATH_OK, nullptr, false},
      {"missing", "real/none", 0, KELPRA_PATH_MISSING, nullptr, false},
      {"a file", "real/dir/../../work.file", 0, KELPRA_PATH_MISSING, nullptr, false},
      {"another user's link", "foreign/dir", 0, KELPRA_PATH_UNSAFE, "foreign", true},
      {"another user's link, followed last", "foreign", 1, KELPRA_PATH_UNSAFE, "foreign", true},
      {"link in another user's directory", "theirs/link/dir", 0, KELPRA_PATH_UNSAFE, "theirs/link",
       true},
      {"own link to another user's link", "through_foreign/dir", 0, KELPRA_PATH_UNSAFE, nullptr,
       true},
  };
  WriteFileBytes(work / "work.file", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) continue;
    char component[512] = "unchanged";
    const std::string path = work / c.path;
    EXPECT_EQ(sys_CheckPath(path.c_str(), c.follow_last, component, sizeof component), c.result);
    if (c.refused != nullptr) {
      EXPECT_EQ(std::string(component), work / c.refused);
    }
    if (c.result == KELPRA_PATH_UNSAFE && c.refused == nullptr) {
      // Reached through the chain: named where the walk met it.
      EXPECT_EQ(std::string(component), work / "foreign");
    }
  }
}

TEST(CheckPath, ASystemLinkSuchAsVarRunStillWorks) {
  std::error_code error;
  if (fs::read_symlink("/var/run", error) != "/run" || !fs::is_directory("/run")) {
    GTEST_SKIP() << "no /var/run -> /run here";
  }
  char name[] = "/run/kelpra-trusted-XXXXXX";
  if (mkdtemp(name) == nullptr) GTEST_SKIP() << "cannot write /run";
  const std::string below = std::string("/var/run/") + fs::path(name).filename().string();
  fs::create_directory(std::string(name) + "/log");
  WriteFileBytes(std::string(name) + "/log/old", "x");
  EXPECT_EQ(sys_CheckPath((below + "/log").c_str(), 0, nullptr, 0), KELPRA_PATH_OK);
  SysBeneath* session = sys_BeneathOpen((below + "/log").c_str());
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(sys_BeneathDelete(session, "old", 0), 0);
  sys_BeneathClose(session);
  EXPECT_FALSE(fs::exists(std::string(name) + "/log/old"));
  fs::remove_all(name);
}

// The calls below a root take their root the same way: nothing is deleted
// or written through another user's link.
TEST(BeneathCalls, RefuseARootReachedThroughAnotherUsersLink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own a link by another user";
  WorkDir work;
  BuildTree(work);
  WriteFileBytes(work / "outside/dir/victim", "safe");
  for (const char* root : {"foreign/dir", "theirs/link/dir", "through_foreign/dir"}) {
    SCOPED_TRACE(root);
    const std::string path = work / root;
    EXPECT_EQ(sys_BeneathOpen(path.c_str()), nullptr);
    EXPECT_NE(sys_DeleteBeneath(path.c_str(), "victim", 0), 0);
    EXPECT_EQ(sys_BeneathOpenBase(path.c_str()), nullptr);  // a restore's writes
    EXPECT_EQ(ReadFileBytes(work / "outside/dir/victim"), "safe");
  }
  EXPECT_FALSE(fs::exists(work / "outside/dir/new"));
  // A trusted link on the way still works.
  WriteFileBytes(work / "real/dir/old", "x");
  EXPECT_EQ(sys_DeleteBeneath((work / "mine/dir").c_str(), "old", 0), 0);
}

}  // namespace
