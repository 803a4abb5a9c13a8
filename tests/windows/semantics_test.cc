// Windows semantics a user meets, under Wine: read-only files and files held
// open in a cleanup, a UNC rule and the disk figures of its share, a drive
// root as a backup source. Drive V: and the share \\vornu-test\share are
// made in the Wine prefix by wine_places.sh; without them those cases skip.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <set>

#include "archive_fixture.h"
#include "cleanup_fixture.h"

namespace vornu_test {
namespace {

constexpr char kShare[] = "\\\\vornu-test\\share";
constexpr char kDrive[] = "V:\\";

bool Exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Holds a file open as another program would; share_delete or not.
class OpenFile {
 public:
  OpenFile(const fs::path& path, bool share_delete)
      : handle_(
            CreateFileA(path.string().c_str(), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | (share_delete ? FILE_SHARE_DELETE : 0),
                        nullptr, OPEN_EXISTING, 0, nullptr)) {
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE) << path;
  }
  ~OpenFile() { CloseHandle(handle_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

 private:
  HANDLE handle_;
};

void MakeReadOnly(const fs::path& path) {
  ASSERT_TRUE(SetFileAttributesA(path.string().c_str(), FILE_ATTRIBUTE_READONLY)) << path;
}
bool IsReadOnly(const fs::path& path) {
  const DWORD attributes = GetFileAttributesA(path.string().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

// A read-only file goes as it goes on POSIX, where its mode does not keep it
// from its directory's owner; one held open without FILE_SHARE_DELETE stays
// and is reported, never counted. (A read-only file the rule's owner may not
// delete by its access list is reported the same way, through the same
// refused open; Wine keeps no access lists, so that case cannot run here.)
TEST_F(CleanupTest, ReadOnlyFilesGoFilesHeldOpenAreReportedAndStay) {
  const time_t old = NoonDaysAgo(10);
  struct Case {
    const char* name;
    bool read_only;
    int held;  // 0: not open; 1: open without FILE_SHARE_DELETE; 2: with it
    bool removed;
  } cases[] = {
      {"plain.log", false, 0, true},         {"read_only.log", true, 0, true},
      {"held.log", false, 1, false},         {"read_only_held.log", true, 1, false},
      {"shared_delete.log", false, 2, true},
  };
  for (const Case& c : cases) {
    MakeFile(Dir() / c.name, 10, old);
    if (c.read_only) MakeReadOnly(Dir() / c.name);
  }
  std::vector<std::unique_ptr<OpenFile>> open;
  for (const Case& c : cases) {
    if (c.held != 0) open.push_back(std::make_unique<OpenFile>(Dir() / c.name, c.held == 2));
  }
  ClearRule rule = Rule();
  rule.keep_days = 5;
  const std::vector<std::string> messages = RunByHand(rule);
  open.clear();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = Dir() / c.name;
    EXPECT_EQ(!fs::exists(path), c.removed);
    EXPECT_EQ(Contains(messages, Utf8ToGbk("清理失败:" + path.string())), !c.removed);
    if (!c.removed) {
      EXPECT_EQ(IsReadOnly(path), c.read_only) << "the attribute is put back";
    }
  }
}

// UNC paths serve as backup source, archive and restore target; the disk of
// a UNC rule is its share: its figures come from the share's root, so a
// free-space rule on a share cleans until the share has its share of free
// space. The share is a 4 MiB tmpfs when the suite runs as root. (One test:
// the share's free space is its figure.)
TEST_F(ArchiveTest, AUncShareServesBackupsAndItsRulesCleanByItsFreeSpace) {
  if (!Exists(kShare)) GTEST_SKIP() << "no share " << kShare << " in this Wine prefix";
  const fs::path share = kShare;
  MakeFile(share / "src" / "a.txt", 3, NoonDaysAgo(1));
  MakeFile(share / "src" / "sub" / "b.txt", 5, NoonDaysAgo(2));
  Backup(share / "src", share / "src.bkp");
  Restore(share / "src.bkp", share / "back");
  // (The C runtime cannot make a UNC path canonical under Wine, so the tree
  // is compared file by file.)
  EXPECT_EQ(ReadFileBytes(share / "back" / "src" / "a.txt"), "xxx");
  EXPECT_EQ(ReadFileBytes(share / "back" / "src" / "sub" / "b.txt"), "xxxxx");
  for (const char* name : {"src", "src.bkp", "back"}) fs::remove_all(share / name);

  char drive[64];
  ASSERT_EQ(sys_GetPathDrive((std::string(kShare) + "\\a\\b").c_str(), drive, sizeof drive), 0);
  EXPECT_STREQ(drive, kShare);
  uint64_t total = 0;
  uint64_t free_bytes = 0;
  ASSERT_EQ(sys_GetDiskSpace(drive, &total, &free_bytes), 0);
  EXPECT_LE(free_bytes, total);
  if (total != 4u << 20) GTEST_SKIP() << "the share is no 4 MiB tmpfs (that needs root)";

  const fs::path dir = share / "clean";
  const time_t base = NoonDaysAgo(0) - 3600;
  for (int i = 0; i < 12; ++i) {
    MakeFile(dir / ("f" + std::to_string(i)), 256 * 1024, base + 60 * (11 - i));
  }
  ClearRule rule = MakeClearRule("unused");
  SetText(rule.path, dir.string());
  rule.keep_days = 30;
  rule.disk_free = 50;  // 2 MiB free wanted: the 4 oldest go
  RunByHand(rule);
  std::set<std::string> left;
  for (const auto& item : fs::directory_iterator(dir)) left.insert(item.path().filename().string());
  std::set<std::string> expected;
  for (int i = 0; i < 8; ++i) expected.insert("f" + std::to_string(i));
  EXPECT_EQ(left, expected);
  fs::remove_all(dir);
}

// A drive root as a backup source: its content is stored at the top of the
// archive, and restores into the target as it was on the drive. (The C
// runtime's directory listing does not take Wine's drive V:, so the test
// lays out and compares the drive through the folder it maps.)
TEST_F(ArchiveTest, ADriveRootIsABackupSource) {
  if (!Exists(kDrive)) GTEST_SKIP() << "no drive " << kDrive << " in this Wine prefix";
  const fs::path root = VORNU_WINE_DRIVE_DIR;
  ASSERT_TRUE(fs::is_directory(root)) << root;
  for (const auto& item : fs::directory_iterator(root)) fs::remove_all(item.path());
  MakeFile(root / "a.txt", 3, NoonDaysAgo(1));
  MakeFile(root / "sub" / "b.txt", 5, NoonDaysAgo(2));
  const fs::path archive = Work() / "drive.bkp";
  Backup(kDrive, archive);

  const ReadArchive read = ParseArchive(ReadFileBytes(archive));
  std::set<std::string> paths;
  for (const ArchiveEntry& entry : read.entries) paths.insert(entry.path);
  EXPECT_EQ(paths, (std::set<std::string>{"\\a.txt", "\\sub", "\\sub\\b.txt"}));
  EXPECT_EQ(read.count, 3);

  Restore(archive, Dir("back"));
  EXPECT_EQ(TreeOf(Dir("back")), TreeOf(root));
  for (const auto& item : fs::directory_iterator(root)) fs::remove_all(item.path());
}

}  // namespace
}  // namespace vornu_test
