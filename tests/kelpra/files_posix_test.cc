// Removing, creating and replacing files, and the disk figures, on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "kelpra.h"
#include "work_dir.h"

namespace {

namespace fs = std::filesystem;
using vornu_test::ReadFileBytes;
using vornu_test::WorkDir;
using vornu_test::WriteFileBytes;

// Each test builds a small tree in its own WorkDir, calls the kelpra functions on it and checks
// the outcome mostly through the file system itself, so the functions are seldom judged by their
// own answers. Names go to the module in GBK while the entries on disk carry the UTF-8 form. The
// path and stream calls return 0 for success; is_file_exist is the other way round, with nonzero
// for an entry that exists. Opening a source beneath a base gives a descriptor, or -1 when
// refused.
const std::string kChineseUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文
// The same two characters as kChineseUtf8, two bytes each here instead of three. A call given this
// name has to reach the entry created under the other.
const std::string kChineseGbk = "\xD6\xD0\xCE\xC4";

// lstat does not follow a final link, so a dangling link counts as present and a removed link is
// not confused with its surviving target.
bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

TEST(DeleteFile, RemovesOneFileOrLinkNeverADirectory) {
  WorkDir work;
  WriteFileBytes(work / "target", "kept");
  fs::create_symlink(work / "target", work / "link");
  fs::create_directory(work / "dir");
  WriteFileBytes(work / kChineseUtf8, "");

  EXPECT_EQ(sys_DeleteFile((work / "link").c_str()), 0);
  EXPECT_FALSE(Exists(work / "link"));
  // Had the call followed the link, the target would be gone and the link left dangling.
  EXPECT_EQ(ReadFileBytes(work / "target"), "kept");
  EXPECT_EQ(sys_DeleteFile((work / kChineseGbk).c_str()), 0);
  EXPECT_FALSE(Exists(work / kChineseUtf8));
  EXPECT_NE(sys_DeleteFile((work / "dir").c_str()), 0);
  EXPECT_TRUE(Exists(work / "dir"));
  EXPECT_NE(sys_DeleteFile((work / "missing").c_str()), 0);
}

TEST(RemoveDirectory, RemovesOnlyAnEmptyOne) {
  WorkDir work;
  fs::create_directories(work / "full/inner");
  fs::create_directory(work / "empty");
  EXPECT_EQ(sys_RemoveDirectory((work / "empty").c_str()), 0);
  EXPECT_FALSE(Exists(work / "empty"));
  EXPECT_NE(sys_RemoveDirectory((work / "full").c_str()), 0);
  EXPECT_TRUE(Exists(work / "full/inner"));
}

// Links at three depths lead to the sentinel folder or its file. If deletion descended through one
// of them, sentinel/keep would be lost while the tree itself still looked correctly removed, hence
// the last check.
TEST(DeletePath, RemovesATreeWithoutFollowingLinksOutOfIt) {
  WorkDir work;
  fs::create_directory(work / "sentinel");
  WriteFileBytes(work / "sentinel/keep", "safe");
  fs::create_directories(work / "tree/a/b/c");
  WriteFileBytes(work / "tree/a/file", "1");
  WriteFileBytes(work / "tree/a/b/c/file", "2");
  WriteFileBytes(work / ("tree/" + kChineseUtf8), "3");
  // Nothing writes to this pipe, so a deletion that opened it for reading in the ordinary way
  // would block instead of removing it.
  ASSERT_EQ(mkfifo((work / "tree/a/pipe").c_str(), 0600), 0);
  fs::create_directory_symlink(work / "sentinel", work / "tree/a/b/to_sentinel");
  fs::create_symlink(work / "sentinel/keep", work / "tree/to_keep");
  fs::create_directory_symlink(work / "sentinel", work / "tree/a/b/c/relative");

  EXPECT_EQ(delete_path((work / "tree").c_str()), 0);
  EXPECT_FALSE(Exists(work / "tree"));
  EXPECT_EQ(ReadFileBytes(work / "sentinel/keep"), "safe");
}

TEST(DeletePath, ALinkGivenDirectlyIsRemovedItself) {
  WorkDir work;
  fs::create_directory(work / "sentinel");
  WriteFileBytes(work / "sentinel/keep", "safe");
  for (const std::string name : {"link", "slashed"}) {
    fs::create_directory_symlink(work / "sentinel", work / name);
  }
  EXPECT_EQ(delete_path((work / "link").c_str()), 0);
  // In POSIX path lookup a slash after a link names the directory behind it. The separator has to
  // be dropped first, or the call would act on the sentinel rather than on the link.
  EXPECT_EQ(delete_path((work / "slashed/").c_str()), 0);  // a trailing separator
  EXPECT_FALSE(Exists(work / "link"));
  EXPECT_FALSE(Exists(work / "slashed"));
  EXPECT_EQ(ReadFileBytes(work / "sentinel/keep"), "safe");
}

TEST(DeletePath, SingleFilesAndMissingPaths) {
  WorkDir work;
  WriteFileBytes(work / "file", "x");
  EXPECT_EQ(delete_path((work / "file").c_str()), 0);
  EXPECT_FALSE(Exists(work / "file"));
  EXPECT_NE(delete_path((work / "missing").c_str()), 0);
  // An empty path must fail, not be taken for the current directory.
  EXPECT_NE(delete_path(""), 0);
  EXPECT_NE(delete_path(nullptr), 0);
}

TEST(CreatePath, MakesEveryMissingParent) {
  WorkDir work;
  WriteFileBytes(work / "file", "");
  // The cases run in order in one directory: the second finds what the first made and must still
  // succeed. Doubled and trailing separators add no level, so a//d/ makes a/d. A regular file is
  // refused both as the path itself and as a parent.
  const struct {
    std::string path;
    bool created;
  } cases[] = {
      {work / "a/b/c", true}, {work / "a/b/c", true},  // already there
      {work / "a//d/", true}, {work / (kChineseGbk + "/" + kChineseGbk), true},
      {work / "file", false}, {work / "file/below", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(create_path(c.path.c_str()) == 0, c.created) << c.path;
  }
  EXPECT_TRUE(fs::is_directory(work / "a/b/c"));
  EXPECT_TRUE(fs::is_directory(work / "a/d"));
  EXPECT_TRUE(fs::is_directory(work / (kChineseUtf8 + "/" + kChineseUtf8)));
  EXPECT_TRUE(fs::is_regular_file(work / "file"));
}

TEST(IsFileExist, AnyEntryCountsEvenADanglingLink) {
  WorkDir work;
  WriteFileBytes(work / kChineseUtf8, "");
  fs::create_symlink(work / "nowhere", work / "dangling");
  EXPECT_NE(is_file_exist((work / kChineseGbk).c_str()), 0);
  EXPECT_NE(is_file_exist((work / "dangling").c_str()), 0);
  EXPECT_NE(is_file_exist(work.path().c_str()), 0);
  EXPECT_EQ(is_file_exist((work / "missing").c_str()), 0);
}

TEST(CurrentPath, IsTheWorkingDirectoryInGbk) {
  WorkDir work;
  fs::create_directory(work / kChineseUtf8);
  ASSERT_EQ(chdir((work / kChineseUtf8).c_str()), 0);
  char out[4096];
  ASSERT_EQ(sys_GetCurrentPath(out, sizeof(out)), 0);
  EXPECT_EQ(out, work / kChineseGbk);
  // Four bytes cannot hold this path, so the call must report failure rather than success with a
  // cut path.
  EXPECT_NE(sys_GetCurrentPath(out, 4), 0);
  ASSERT_EQ(chdir("/"), 0);
  ASSERT_EQ(sys_GetCurrentPath(out, sizeof(out)), 0);
  EXPECT_STREQ(out, "/");
}

// A failed lookup is reported against the path but does not stop the test; the buffer starts
// empty, so there is still a terminated string to return.
std::string Drive(const std::string& path) {
  char out[4096] = "";
  EXPECT_EQ(sys_GetPathDrive(path.c_str(), out, sizeof(out)), 0) << path;
  return out;
}

// st_dev tells which file system an entry lies on, so two equal values mean the same mounted
// system. After a failed stat the result is 0 and the failure is already recorded.
dev_t DeviceOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_dev;
}

TEST(PathDrive, IsTheMountPointOfTheFileSystem) {
  WorkDir work;
  fs::create_directories(work / "one/deeper");
  fs::create_directory(work / "two");
  const std::string drive = Drive(work / "one/deeper");
  EXPECT_EQ(Drive(work / "two"), drive);
  EXPECT_EQ(Drive(work / "missing/below"), drive);  // from the nearest existing ancestor
  EXPECT_EQ(Drive("relative/missing"), drive);      // relative to the working directory
  EXPECT_EQ(DeviceOf(drive), DeviceOf(work.path()));
  // The parent of a mount point lies on another device, which shows that the answer is the top of
  // the file system and not some folder inside it. The root is its own parent and would fail this
  // check.
  if (drive != "/") {
    EXPECT_NE(DeviceOf(fs::path(drive).parent_path()), DeviceOf(drive));
  }

  EXPECT_EQ(Drive("/"), "/");
  // On Linux /proc is a mount of its own, so the walk up from /proc/self must stop there and not
  // go on to the root.
  EXPECT_EQ(Drive("/proc/self"), "/proc");
  EXPECT_NE(Drive("/proc"), Drive("/"));
}

TEST(DiskSpace, MatchesStatvfs) {
  WorkDir work;
  uint64_t total = 0;
  uint64_t free_bytes = 0;
  ASSERT_EQ(sys_GetDiskSpace(Drive(work.path()).c_str(), &total, &free_bytes), 0);
  struct statvfs info {};
  ASSERT_EQ(statvfs(work.path().c_str(), &info), 0);
  // Block counts are in units of f_frsize, not f_bsize. The cast comes before the multiplication
  // so that the product is formed in 64 bits.
  EXPECT_EQ(total, static_cast<uint64_t>(info.f_blocks) * info.f_frsize);
  // f_bavail leaves out the blocks reserved for privileged users, so this is what an ordinary
  // process can still write.
  const uint64_t expected_free = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
  // Others write to the disk meanwhile; the figure must still be the same one.
  const uint64_t slack = uint64_t{256} << 20;
  // The slack of 256 MiB is added on either side and never subtracted: with less than that free,
  // an unsigned subtraction would wrap to a huge number.
  EXPECT_LE(free_bytes, expected_free + slack);
  EXPECT_GE(free_bytes + slack, expected_free);
  EXPECT_LE(free_bytes, total);

  // Odd starting values show that a failed call leaves both outputs as they were, which zeros
  // could not tell from a written zero.
  uint64_t untouched_total = 11;
  uint64_t untouched_free = 22;
  EXPECT_NE(sys_GetDiskSpace((work / "missing").c_str(), &untouched_total, &untouched_free), 0);
  EXPECT_EQ(untouched_total, 11u);
  EXPECT_EQ(untouched_free, 22u);
}

TEST(FileStreams, WriteFlushAndReplaceAtomically) {
  WorkDir work;
  WriteFileBytes(work / kChineseUtf8, "old");
  const std::string target = work / kChineseGbk;
  const std::string staged = work / (kChineseGbk + ".new");
  FILE* file = sys_OpenFile(staged.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  ASSERT_GE(std::fputs("new", file), 0);
  // The flush needs the stream still open, so it comes before fclose; the replacement below then
  // works on a closed, complete file.
  EXPECT_EQ(sys_FlushFile(file), 0);
  std::fclose(file);
  EXPECT_EQ(ReadFileBytes(work / (kChineseUtf8 + ".new")), "new");

  EXPECT_EQ(sys_ReplaceFile(staged.c_str(), target.c_str()), 0);
  EXPECT_EQ(ReadFileBytes(work / kChineseUtf8), "new");
  EXPECT_FALSE(Exists(work / (kChineseUtf8 + ".new")));
  EXPECT_NE(sys_ReplaceFile(staged.c_str(), target.c_str()), 0);  // nothing staged now

  EXPECT_EQ(sys_OpenFile((work / "missing/file").c_str(), "rb"), nullptr);
  EXPECT_NE(sys_FlushFile(nullptr), 0);
}

TEST(FileStreams, SeekBeyond32BitsAndCutAtThePosition) {
  WorkDir work;
  const std::string path = work / "sparse";
  FILE* file = sys_OpenFile(path.c_str(), "wb+");
  ASSERT_NE(file, nullptr);
  // A sparse file past 4 GiB: the offset must not be cut to 32 bits.
  const int64_t far = (int64_t{1} << 32) + 3;
  // The offset is 4294967299; cut to 32 bits it would be 3, and the size check below would show
  // it.
  ASSERT_EQ(sys_SeekFile(file, far, SEEK_SET), 0);
  ASSERT_GE(std::fputs("tail", file), 0);
  // Writing "tail" moved the position to far + 4, so four back is far again. The cut there removes
  // the text and leaves only the hole.
  ASSERT_EQ(sys_SeekFile(file, -4, SEEK_CUR), 0);
  EXPECT_EQ(sys_SetEndOfFile(file), 0);
  // The size is read while the stream is still open, so the cut must have reached the file by now
  // and not wait for fclose.
  EXPECT_EQ(std::filesystem::file_size(path), static_cast<uintmax_t>(far));

  ASSERT_EQ(sys_SeekFile(file, 2, SEEK_SET), 0);
  EXPECT_EQ(sys_SetEndOfFile(file), 0);
  std::fclose(file);
  EXPECT_EQ(std::filesystem::file_size(path), 2u);
  EXPECT_NE(sys_SeekFile(nullptr, 0, SEEK_SET), 0);
  EXPECT_NE(sys_SetEndOfFile(nullptr), 0);
}

}  // namespace

// A backup source is read through a plain descriptor only when it is the
// regular file gathering saw, reached below the root without a link; a
// pipe is refused at once, never waited on.
TEST(BeneathOpenSource, ReadsOnlyTheRegularFileSeenBelowTheRootWithoutLinks) {
  WorkDir work;
  const fs::path root = work / "root";
  fs::create_directories(root / "sub");
  WriteFileBytes(root / "sub" / "file", "content");
  WriteFileBytes(root / "other", "other");
  WriteFileBytes(work / "outside", "secret");
  fs::create_symlink(root / "sub" / "file", root / "link");
  fs::create_symlink(root / "sub", root / "dir-link");
  fs::create_symlink(work / "outside", root / "out-link");
  ASSERT_EQ(mkfifo((root / "pipe").c_str(), 0600), 0);
  struct stat file {};
  ASSERT_EQ(stat((root / "sub" / "file").c_str(), &file), 0);
  SysFileInfo seen{};
  seen.device = static_cast<uint64_t>(file.st_dev);
  seen.inode = static_cast<uint64_t>(file.st_ino);
  // Only device and inode are filled in, and known is set to match; the other fields stay zero.
  seen.known = KELPRA_INFO_ID;

  SysBeneath* session = sys_BeneathOpenBase(root.c_str());
  ASSERT_NE(session, nullptr);
  const int32_t source = sys_BeneathOpenSource(session, "sub/file", &seen);
  ASSERT_GE(source, 0);
  char data[16] = {};
  EXPECT_EQ(sys_ReadSource(source, data, sizeof data), 7);
  EXPECT_EQ(std::string(data, 7), "content");
  // Seven bytes were the whole content, so the next read returns 0 for the end of the file, not an
  // error.
  EXPECT_EQ(sys_ReadSource(source, data, sizeof data), 0);
  sys_CloseSource(source);

  struct Refused {
    const char* relative;
    const SysFileInfo* expected;
  };
  // Entries with a null identity are refused for the path or the kind of entry alone. "other" is
  // an ordinary file and fails only because it is not the inode recorded in seen. "dir-link/file"
  // leads to the very file accepted above and is refused for the link on the way.
  const Refused refused[] = {
      {"link", nullptr},       {"dir-link/file", nullptr}, {"out-link", nullptr},
      {"pipe", nullptr},       {"sub", nullptr},           {"other", &seen},
      {"../outside", nullptr}, {"missing", nullptr},       {"", nullptr},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.relative);
    const int32_t fd = sys_BeneathOpenSource(session, c.relative, c.expected);
    EXPECT_EQ(fd, -1);
    // The refused result is passed on unchanged, so closing has to accept -1.
    sys_CloseSource(fd);
  }
  EXPECT_EQ(sys_BeneathOpenSource(nullptr, "sub/file", nullptr), -1);
  sys_BeneathClose(session);
}
