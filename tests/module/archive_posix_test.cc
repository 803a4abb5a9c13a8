// Archive jobs where POSIX parts are needed: sources that are links, pipes
// or names with a backslash, a full tmpfs, and restores that meet links,
// pipes and hard links in the target.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive_fixture.h"
#include "small_tmpfs.h"

namespace vornu_test {
namespace {

// While it is written the archive has only its temporary name, so a crash
// leaves nothing that looks like a whole archive; it is renamed into place
// when whole, owner-only whatever the umask. A stale temporary name (here a
// link to a file outside) is removed, never written through.
TEST_F(ArchiveJobTest, ArchiveIsWrittenUnderATemporaryNameAndMadeOwnerOnly) {
  const fs::path src = Dir("data") / "src";
  for (int i = 0; i < 3; ++i) MakeFile(src / ("f" + std::to_string(i)), 100, NoonDaysAgo(0));
  fs::create_directories(Dir("outside"));
  WriteFileBytes(Dir("outside") / "victim", "keep");
  const fs::path archive = Dir("out") / "new.bkp";
  const fs::path temp = archive.string() + ".tmp";
  fs::create_directories(archive.parent_path());
  fs::create_symlink(Dir("outside") / "victim", temp);

  std::atomic<bool> final_seen{true};
  std::atomic<bool> temp_seen{false};
  Hook([&](const std::string& text) {
    if (text.rfind(Gbk("正在备份 3/4 "), 0) != 0) return;
    final_seen = fs::exists(fs::symlink_status(archive));
    temp_seen = fs::is_regular_file(fs::symlink_status(temp));
  });
  const mode_t umask_before = umask(0);
  ASSERT_EQ(vornu_backup(src.c_str(), archive.c_str()), VORNU_OK);
  HookedUntil("备份完成.");
  umask(umask_before);
  ASSERT_TRUE(WaitIdle());

  EXPECT_FALSE(final_seen.load());
  EXPECT_TRUE(temp_seen.load());
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
  EXPECT_EQ(ReadFileBytes(Dir("outside") / "victim"), "keep");
  struct stat info {};
  ASSERT_EQ(lstat(archive.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(ParseArchive(ReadFileBytes(archive)).entries.size(), 4u);
}

// Links below the source are archived as links, never followed; devices,
// pipes and sockets are never read (a pipe would hang the backup), and
// paths longer than a header holds are left out; each with a message, the
// rest archived.
TEST_F(ArchiveJobTest, SourcesThatCannotBeStoredAreSkippedWithAMessage) {
  const fs::path src = Dir("data") / "src";
  MakeFile(src / "plain", 4, NoonDaysAgo(0));
  MakeFile(Dir("secret") / "key", 4, NoonDaysAgo(0));
  fs::create_symlink(Dir("secret"), src / "dir-link");
  fs::create_symlink(Dir("secret") / "key", src / "file-link");
  ASSERT_EQ(mkfifo((src / "pipe").c_str(), 0600), 0);
  MakeFile(src / "back\\slash", 1, NoonDaysAgo(0));
  // "\src\" + 250 bytes is too long; its content is not walked.
  const std::string long_name(251, 'd');
  MakeFile(src / long_name / "inner", 1, NoonDaysAgo(0));

  const fs::path archive = Work() / "skips.bkp";
  const std::vector<std::string> all = Backup(src, archive);
  const std::string dir = src.string() + "/";
  EXPECT_EQ(CountStartingWith(all, Gbk("跳过链接:")), 0);
  EXPECT_TRUE(Contains(all, Gbk("跳过设备、管道或套接字:" + dir + "pipe")));
  EXPECT_TRUE(Contains(all, Gbk("名称含反斜杠, 跳过:" + dir + "back\\slash")));
  EXPECT_TRUE(Contains(all, Gbk("路径超过255字节, 跳过:" + dir + long_name)));

  const ReadArchive read = ParseArchive(ReadFileBytes(archive));
  ASSERT_EQ(read.entries.size(), 4u);
  std::map<std::string, std::string> files;
  for (size_t i = 1; i < read.entries.size(); ++i)
    files[read.entries[i].path] = read.entries[i].data;
  // A link's data is its target text; the secret is never read.
  EXPECT_EQ(files, (std::map<std::string, std::string>{
                       {"\\src\\plain", "xxxx"},
                       {"\\src\\dir-link", Dir("secret").string()},
                       {"\\src\\file-link", (Dir("secret") / "key").string()}}));

  // A source that is itself a link gives no archive at all.
  fs::create_symlink(src, Dir("data") / "src-link");
  const std::vector<std::string> none = Backup(Dir("data") / "src-link", Work() / "none.bkp");
  EXPECT_TRUE(Contains(none, Gbk("跳过链接:" + (Dir("data") / "src-link").string())));
  EXPECT_EQ(none.back(), Gbk("备份未完成."));
  EXPECT_TRUE(Contains(
      none, Gbk((Dir("data") / "src-link").string() + " 中没有可备份的项目, 未写入备份文件.")));
  EXPECT_FALSE(fs::exists(Work() / "none.bkp"));
}

// On a full disk every entry that does not fit is reported and taken back;
// the archive holds only complete entries and a restore says it is short.
TEST_F(ArchiveJobTest, FullDiskLeavesOnlyCompleteEntries) {
  const SmallTmpfs tmpfs(Dir("disk"), "1m");
  if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.why_not();
  const fs::path disk = tmpfs.path();

  const fs::path src = Dir("data") / "src";
  fs::create_directories(src);
  for (int i = 0; i < 6; ++i) {
    WriteFileBytes(src / ("f" + std::to_string(i)), std::string(300 * 1024, char('a' + i)));
  }
  const fs::path archive = disk / "full.bkp";
  const std::vector<std::string> all = Backup(src, archive);
  const int failed = CountStartingWith(all, Gbk("写入待备份文件:"));
  EXPECT_GE(failed, 3);
  EXPECT_EQ(all.back(), Gbk("备份未完成.")) << "a full disk is no success";

  const ReadArchive read = ParseArchive(ReadFileBytes(archive));
  EXPECT_EQ(read.count, 7);
  EXPECT_EQ(read.end, fs::file_size(archive));
  ASSERT_GE(read.entries.size(), 2u);
  ASSERT_LE(read.entries.size(), 4u);
  const std::vector<std::string> restored = Restore(archive, Dir("back"));
  EXPECT_TRUE(Contains(restored, Gbk(archive.string() + " 读取文件失败.")));
  for (const ArchiveEntry& entry : read.entries) {
    if (entry.kind != 0) continue;
    const std::string name = entry.path.substr(5);
    EXPECT_EQ(ReadFileBytes(Dir("back") / "src" / name), ReadFileBytes(src / name)) << name;
  }
}

// The same with files larger than one copy piece, which the kernel copies
// between the files: a full disk is a failed write, and the archive keeps
// only complete entries.
TEST_F(ArchiveJobTest, FullDiskDuringLargeCopiesLeavesOnlyCompleteEntries) {
  const SmallTmpfs tmpfs(Dir("disk"), "4m");
  if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.why_not();
  const fs::path disk = tmpfs.path();

  const fs::path src = Dir("data") / "src";
  fs::create_directories(src);
  for (int i = 0; i < 5; ++i) {
    WriteFileBytes(src / ("f" + std::to_string(i)), std::string(1536 * 1024, char('a' + i)));
  }
  const fs::path archive = disk / "full.bkp";
  const std::vector<std::string> all = Backup(src, archive);
  const int failed = CountStartingWith(all, Gbk("写入待备份文件:"));
  EXPECT_GE(failed, 2);

  const ReadArchive read = ParseArchive(ReadFileBytes(archive));
  EXPECT_EQ(read.end, fs::file_size(archive));
  ASSERT_GE(read.entries.size(), 2u);
  ASSERT_LE(read.entries.size(), 4u);
  Restore(archive, Dir("back"));
  int files = 0;
  for (const ArchiveEntry& entry : read.entries) {
    if (entry.kind != 0) continue;
    ++files;
    const std::string name = entry.path.substr(5);
    EXPECT_EQ(ReadFileBytes(Dir("back") / "src" / name), ReadFileBytes(src / name)) << name;
  }
  EXPECT_GE(files, 1);
}

// Sources on the same full file system: the kernel's copy itself runs out
// of space, which is a failed write like any other.
TEST_F(ArchiveJobTest, FullDiskInTheKernelCopyIsAFailedWrite) {
  const SmallTmpfs tmpfs(Dir("disk"), "6m");
  if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.why_not();
  const fs::path disk = tmpfs.path();

  const fs::path src = disk / "src";
  fs::create_directories(src);
  for (int i = 0; i < 3; ++i) {
    WriteFileBytes(src / ("f" + std::to_string(i)), std::string(1280 * 1024, char('a' + i)));
  }
  const fs::path archive = disk / "full.bkp";
  const std::vector<std::string> all = Backup(src, archive);
  const int failed = CountStartingWith(all, Gbk("写入待备份文件:"));
  EXPECT_GE(failed, 1);

  const ReadArchive read = ParseArchive(ReadFileBytes(archive));
  EXPECT_EQ(read.end, fs::file_size(archive));
  Restore(archive, Dir("back"));
  int files = 0;
  for (const ArchiveEntry& entry : read.entries) {
    if (entry.kind != 0) continue;
    ++files;
    const std::string name = entry.path.substr(entry.path.rfind('/') + 1);
    EXPECT_EQ(ReadFileBytes(Dir("back") / "src" / name), ReadFileBytes(src / name)) << name;
  }
  EXPECT_GE(files, 1);
  EXPECT_LE(files, 2);
}

// Restore never writes through a link, pipe or second name found in its
// target; a POSIX absolute path is read as below the target.
TEST_F(ArchiveTest, TargetLinksPipesAndHardLinksAreNeverWrittenThrough) {
  const fs::path target = Dir("target");
  const fs::path outside = Dir("outside");
  fs::create_directories(target);
  fs::create_directories(outside);
  fs::create_symlink(outside, target / "link");
  MakeFile(outside / "victim", 3, NoonDaysAgo(0));
  fs::create_symlink(outside / "victim", target / "file-link");
  ASSERT_EQ(mkfifo((target / "fifo").c_str(), 0600), 0);
  // A second name of a file outside: writing through it would change the
  // file outside.
  fs::create_hard_link(outside / "victim", target / "hard");

  // Links the archive itself makes (its link entries) are never followed
  // by the entries after them either.
  const auto link_entry = [](const std::string& path, const std::string& to) {
    Extras extras;
    extras.flags = 1 | 4;
    extras.mode = 0120777;
    extras.checksum = Xxh64(to);
    return ArchiveEntry{path, 0, to, 0, false, extras};
  };
  const std::vector<ArchiveEntry> entries = {
      {"\\link\\through", 0, "evil"},
      {"\\link\\sub", 0x10, ""},
      {"\\file-link", 0, "evil"},
      {"\\fifo", 0, "evil"},
      {outside.string() + "/absolute", 0, "evil"},  // read as below the target
      {"\\hard", 0, "new"},
      link_entry("\\made", outside.string()),
      {"\\made\\through", 0, "evil"},
      {"\\made\\sub", 0x10, ""},
      link_entry("\\made-file", (outside / "victim").string()),
      {"\\made-file", 0, "evil"},
  };
  int skipped = 0;
  const std::vector<std::string> all = RestoreCrafted(entries, target, &skipped);
  EXPECT_EQ(skipped, 7);
  EXPECT_EQ(fs::read_symlink(target / "made"), outside);
  // It stays below the target but cannot be written: reported.
  EXPECT_TRUE(Contains(
      all, Gbk("打开待写入文件: " + target.string() + outside.string() + "/absolute 失败")));
  EXPECT_EQ(ReadFileBytes(target / "hard"), "new");
  EXPECT_EQ(TreeOf(outside), (std::map<std::string, std::string>{{"victim", "xxx"}}));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(target / "fifo")));
  EXPECT_EQ(all.back(), Gbk("还原完成."));
}

// What a Linux user expects a backup to keep: modes, owners (as root),
// links to files and directories kept as links, nanosecond times; a data
// byte flipped in the archive is named at restore, everything else comes
// back exactly. A reader of the fixed format reads the same contents.
TEST_F(ArchiveJobTest, ModesOwnersLinksAndTimesRoundTripAndAFlippedByteIsNamed) {
  const bool root = geteuid() == 0;
  const fs::path src = Dir("data") / "src";
  fs::create_directories(src / "d750" / "inner");
  WriteFileBytes(src / "f600", "secret 600");
  WriteFileBytes(src / "f640", "CONTENT-640");
  WriteFileBytes(src / "d750" / "inner" / "deep", "deep file");
  fs::create_symlink("f600", src / "to-file");
  fs::create_symlink("d750", src / "to-dir");
  struct Item {
    const char* name;
    mode_t mode;
    uid_t owner;
    gid_t group;
    long nanoseconds;
  } const items[] = {
      {"f600", 0600, 65534, 65534, 111111111},
      {"f640", 0640, 1, 1, 222222222},
      {"d750/inner/deep", 0644, 0, 0, 333333333},
      {"d750/inner", 0700, 0, 0, 444444444},
      {"d750", 0750, 1, 65534, 555555555},
      {"to-file", 0, 65534, 65534, 666666666},
      {"to-dir", 0, 1, 1, 777777777},
  };
  for (const Item& item : items) {
    const fs::path path = src / item.name;
    if (item.mode != 0) {
      ASSERT_EQ(chmod(path.c_str(), item.mode), 0) << item.name;
    }
    if (root) {
      ASSERT_EQ(lchown(path.c_str(), item.owner, item.group), 0) << item.name;
    }
  }
  // Times last, deepest first: a change inside a directory moves its own.
  for (const Item& item : items) {
    const timespec times[2] = {{1600000000, 0}, {1700000000, item.nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, (src / item.name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  const fs::path archive = Work() / "kept.bkp";
  Backup(src, archive);

  // The fixed format's reader: same paths and contents; links read as files
  // holding their target text.
  std::string bytes = ReadFileBytes(archive);
  std::map<std::string, std::string> stored;
  for (const ArchiveEntry& entry : ParseArchive(bytes).entries) {
    if (entry.kind == 0) stored[entry.path] = entry.data;
  }
  EXPECT_EQ(stored, (std::map<std::string, std::string>{{"\\src\\f600", "secret 600"},
                                                        {"\\src\\f640", "CONTENT-640"},
                                                        {"\\src\\d750\\inner\\deep", "deep file"},
                                                        {"\\src\\to-file", "f600"},
                                                        {"\\src\\to-dir", "d750"}}));

  const size_t at = bytes.find("CONTENT-640");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 3] ^= 0x20;
  WriteFileBytes(archive, bytes);
  const mode_t umask_before = umask(077);
  Messages();
  ASSERT_EQ(vornu_restore(archive.c_str(), Dir("back").c_str()), VORNU_OK);
  const std::vector<std::string> all = MessagesUntil("还原完成, 1 个文件内容校验和不符.");
  umask(umask_before);
  ASSERT_TRUE(WaitIdle());
  const fs::path out = Dir("back") / "src";
  EXPECT_TRUE(Contains(all, Gbk("内容校验和不符:" + (out / "f640").string())));
  EXPECT_EQ(CountStartingWith(all, Gbk("内容校验和不符:")), 1);

  for (const Item& item : items) {
    SCOPED_TRACE(item.name);
    struct stat want {
    }, got{};
    ASSERT_EQ(lstat((src / item.name).c_str(), &want), 0);
    ASSERT_EQ(lstat((out / item.name).c_str(), &got), 0);
    EXPECT_EQ(got.st_mode & S_IFMT, want.st_mode & S_IFMT);
    if (!S_ISLNK(want.st_mode)) {
      EXPECT_EQ(got.st_mode & 07777, want.st_mode & 07777);
    }
    if (root) {
      EXPECT_EQ(got.st_uid, want.st_uid);
      EXPECT_EQ(got.st_gid, want.st_gid);
    }
    EXPECT_EQ(got.st_mtim.tv_sec, want.st_mtim.tv_sec);
    EXPECT_EQ(got.st_mtim.tv_nsec, want.st_mtim.tv_nsec);
  }
  EXPECT_EQ(fs::read_symlink(out / "to-file"), "f600");
  EXPECT_EQ(fs::read_symlink(out / "to-dir"), "d750");
  EXPECT_EQ(ReadFileBytes(out / "f600"), "secret 600");
  EXPECT_EQ(ReadFileBytes(out / "d750" / "inner" / "deep"), "deep file");
}

}  // namespace
}  // namespace vornu_test
