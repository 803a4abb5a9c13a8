// Backup archives end to end through vornu_backup and vornu_restore: real
// trees, real archive files, the messages a host receives.
#include <atomic>
#include <cstdio>
#include <set>

#include "archive_fixture.h"
#include "seam_clock.h"

namespace vornu_test {
namespace {

// A GBK character whose trail byte is 0x5C, the backslash: 乗 (0x81 0x5C).
const std::string kTrailBackslashUtf8 = "乗";

// An item whose full path passes 260 characters (its stored path is far
// shorter) is backed up and restored like any other; made and checked with
// kelpra, as the module reaches it.
TEST_F(ArchiveTest, ItemsBeyond260CharactersOfFullPathAreBackedUpAndRestored) {
  const std::string sep = KELPRA_PATH_SEP_STR;
  // A long way to the source, a short stored path below it.
  std::string base = Work().string();
  while (base.size() < 240) base += sep + std::string(30, 'b');
  const std::string source = base + sep + "src";
  const std::string deep = source + sep + std::string(40, 'd');
  ASSERT_EQ(create_path(deep.c_str()), 0);
  FILE* stream = sys_OpenFile((deep + sep + "far.txt").c_str(), "wb");
  ASSERT_NE(stream, nullptr);
  ASSERT_GE(std::fputs("far", stream), 0);
  ASSERT_EQ(std::fclose(stream), 0);
  const fs::path archive = Work() / "deep.bkp";
  const std::vector<std::string> backed = Backup(source, archive);
  EXPECT_TRUE(Contains(backed, Gbk("正在备份 3/3 " + deep + sep + "far.txt")));
  const std::vector<std::string> restored = Restore(archive, base);
  EXPECT_EQ(restored.back(), Gbk("还原完成."));
  EXPECT_EQ(restored.size(), 5u);  // start, 3 items, end: nothing skipped
}

TEST_F(ArchiveTest, NestedTreeRoundTripsWithContentsAndTimes) {
  const fs::path src = Dir("data") / "logs";
  const time_t when = NoonDaysAgo(40);
  MakeFile(src / "a.txt", 10, when);
  MakeFile(src / "empty.bin", 0, when - 60);
  MakeFile(src / "sub" / "deeper" / "b.log", 70000, when - 120);
  MakeFile(src / "sub" / fs::u8path("名字" + kTrailBackslashUtf8 + "..txt"), 3, when - 180);
  fs::create_directories(src / "hollow");
  const fs::path archive = Work() / "logs.bkp";

  const std::vector<std::string> backed = Backup(src, archive);
  EXPECT_TRUE(Contains(backed, Gbk("正在备份 1/8 " + (Dir("data") / "logs").string())));

  // Stored paths: backslashes, the item's name first, directories first.
  const ReadArchive read = ParseArchive(ReadFileBytes(archive));
  EXPECT_EQ(read.version, 2001u);
  EXPECT_EQ(read.count, 8);
  ASSERT_EQ(read.entries.size(), 8u);
  EXPECT_EQ(read.end, fs::file_size(archive));
  EXPECT_EQ(read.entries[0].path, "\\logs");
  bool seen_file = false;
  std::set<std::string> paths;
  for (const ArchiveEntry& entry : read.entries) {
    EXPECT_EQ(entry.crc, Crc32(entry.path)) << entry.path;
    if (entry.kind == 0) seen_file = true;
    EXPECT_FALSE(seen_file && entry.kind != 0) << "directory after a file: " << entry.path;
    paths.insert(entry.path);
  }
  EXPECT_TRUE(paths.count("\\logs\\sub\\deeper\\b.log"));
  EXPECT_TRUE(paths.count(Gbk("\\logs\\sub\\名字" + kTrailBackslashUtf8 + "..txt")));

  const fs::path target = Dir("elsewhere") / "deep";
  const std::vector<std::string> restored = Restore(archive, target);
  EXPECT_TRUE(Contains(restored, Gbk("开始恢复：" + target.string())));
  EXPECT_EQ(TreeOf(target / "logs"), TreeOf(src));
  for (const auto& item : fs::recursive_directory_iterator(src)) {
    if (item.is_directory()) continue;
    const fs::path copy = target / "logs" / fs::relative(item.path(), src);
    EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(item.path())) << copy;
  }
}

// Everything of an archive but the access times (reading the sources
// may move them).
std::string AllButAccessTimes(const std::string& bytes) {
  const ReadArchive read = ParseArchive(bytes);
  std::string out = std::to_string(read.count) + " " + std::to_string(read.end) + "\n";
  for (const ArchiveEntry& entry : read.entries) {
    out += entry.path + "|" + std::to_string(entry.kind) + "|" + std::to_string(entry.crc) + "|" +
           (entry.extras ? ExtrasBytes(*entry.extras) : "-") + "|" + entry.data + "\n";
  }
  return out;
}

// Files read ahead on helpers, of sizes on both sides of a whole small file
// and of a piece, each with bytes of its own: the archive and the messages
// are those of one thread, and every file comes back whole, none in
// another's place.
TEST_F(ArchiveTest, ManyFilesOfMixedSizesBackUpOnAPoolAsOnOneThread) {
  constexpr size_t kPiece = 256 * 1024;
  constexpr size_t kSmallest = 1024 * 1024 - 320;  // the largest file written whole
  const size_t sizes[] = {0, 1, 4096, kPiece, kPiece + 1, kSmallest, kSmallest + 1, 3 * kPiece + 7};
  const fs::path src = Dir("data") / "many";
  constexpr int kFiles = 150;
  for (int i = 0; i < kFiles; ++i) {
    const size_t size = i < 16 ? sizes[i % 8] : static_cast<size_t>(i * 37 % 5000);
    std::string bytes(size, '\0');
    for (size_t j = 0; j < size; ++j) {
      bytes[j] = static_cast<char>((i * 131 + j / 4096 * 7 + j) % 251);
    }
    fs::create_directories(src / std::to_string(i % 5));
    WriteFileBytes(src / std::to_string(i % 5) / ("f" + std::to_string(i)), bytes);
  }
  const fs::path archive = Work() / "many.bkp";
  UseThreads(1);
  const std::vector<std::string> alone = Backup(src, archive);
  const std::string alone_archive = AllButAccessTimes(ReadFileBytes(archive));
  ASSERT_EQ(alone.back(), Gbk("备份完成."));
  for (const int threads : {2, 5}) {
    SCOPED_TRACE(threads);
    UseThreads(threads);
    EXPECT_EQ(Backup(src, archive), alone);
    EXPECT_EQ(AllButAccessTimes(ReadFileBytes(archive)), alone_archive);
  }
  const std::vector<std::string> restored = Restore(archive, Dir("back"));
  EXPECT_EQ(restored.back(), Gbk("还原完成."));
  EXPECT_EQ(TreeOf(Dir("back") / "many"), TreeOf(src));
}

TEST_F(ArchiveTest, SingleFileAndEmptyDirectoryMakeOneEntry) {
  MakeFile(Dir("data") / "one.txt", 5, NoonDaysAgo(2));
  fs::create_directories(Dir("data") / "nothing");
  Backup(Dir("data") / "one.txt", Work() / "one.bkp");
  Backup(Dir("data") / "nothing", Work() / "nothing.bkp");

  const std::string bytes = ReadFileBytes(Work() / "one.bkp");
  ASSERT_EQ(bytes.size(), 8u + 320u + 5u);
  const ReadArchive one = ParseArchive(bytes);
  EXPECT_EQ(one.count, 1);
  ASSERT_EQ(one.entries.size(), 1u);
  EXPECT_EQ(one.entries[0].path, "\\one.txt");
  EXPECT_EQ(one.entries[0].kind, 0u);
  EXPECT_EQ(GetU32(bytes, 8 + 256), 5u);  // size, low half
  EXPECT_EQ(one.entries[0].data, "xxxxx");

  const ReadArchive nothing = ParseArchive(ReadFileBytes(Work() / "nothing.bkp"));
  EXPECT_EQ(nothing.count, 1);
  ASSERT_EQ(nothing.entries.size(), 1u);
  EXPECT_EQ(nothing.entries[0].path, "\\nothing");
  EXPECT_EQ(nothing.entries[0].kind, 0x10u);

  Restore(Work() / "one.bkp", Dir("back"));
  Restore(Work() / "nothing.bkp", Dir("back"));
  EXPECT_EQ(ReadFileBytes(Dir("back") / "one.txt"), "xxxxx");
  EXPECT_TRUE(fs::is_directory(Dir("back") / "nothing"));
}

// An archive with the additions (crafted from the documented bytes):
// every platform restores its contents and checks each file's checksum,
// naming the file whose data does not match; a reader of the fixed format
// reads the same entries.
TEST_F(ArchiveTest, AdditionsAreReadAndAMismatchNamesItsFile) {
  const auto with_sum = [](std::string data, uint64_t sum) {
    Extras extras;
    extras.flags = 2 | 4;
    extras.seconds = 1700000000;
    extras.nanoseconds = 123456789;
    extras.checksum = sum;
    return ArchiveEntry{"", 0, std::move(data), 0, false, extras};
  };
  ArchiveEntry dir{"\\set", 0x10, ""};
  dir.extras = Extras{2, 0, 0, 0, 5, 1600000000, 0};
  ArchiveEntry good = with_sum("good data", Xxh64("good data"));
  good.path = "\\set\\good";
  ArchiveEntry flipped = with_sum("bad dbta", Xxh64("bad data"));
  flipped.path = "\\set\\flipped";
  ArchiveEntry plain{"\\set\\plain", 0, "no additions"};
  const std::string bytes = Archive({dir, good, flipped, plain});
  const fs::path archive = Work() / "extras.bkp";
  WriteFileBytes(archive, bytes);

  const ReadArchive read = ParseArchive(bytes);
  ASSERT_EQ(read.entries.size(), 4u);
  EXPECT_EQ(read.entries[1].path, "\\set\\good");  // the path ends at its zero
  EXPECT_EQ(read.entries[1].crc, Crc32("\\set\\good"));

  Messages();
  ASSERT_EQ(vornu_restore(archive.string().c_str(), Dir("back").string().c_str()), VORNU_OK);
  const std::vector<std::string> all = MessagesUntil("还原完成, 1 个文件内容校验和不符.");
  ASSERT_TRUE(WaitIdle());
  const fs::path out = Dir("back") / "set";
  EXPECT_EQ(TreeOf(out),
            (std::map<std::string, std::string>{
                {"good", "good data"}, {"flipped", "bad dbta"}, {"plain", "no additions"}}));
  EXPECT_EQ(CountStartingWith(all, Gbk("内容校验和不符:")), 1);
  EXPECT_TRUE(Contains(all, Gbk("内容校验和不符:" + (out / "flipped").string())));
  EXPECT_FALSE(Contains(all, Gbk("还原完成.")));
}

// A restored directory keeps its archived write time although its files
// are written into it after it is made: the header's time in the fixed
// format and where the additions keep none, else the additions' own.
TEST_F(ArchiveTest, DirectoriesGetTheirArchivedTimesAfterTheirContents) {
  struct Case {
    const char* name;
    std::optional<Extras> dir, file;
  } const cases[] = {
      {"fixed", std::nullopt, std::nullopt},
      {"mode-only", Extras{1, 040750, 0, 0, 0, 0, 0}, Extras{1, 0100640, 0, 0, 0, 0, 0}},
      {"timed", Extras{2, 0, 0, 0, 5, 1600000000, 0}, Extras{2, 0, 0, 0, 5, 1600000000, 0}},
  };
  std::vector<ArchiveEntry> dirs, files;
  for (const Case& c : cases) {
    const std::string top = std::string("\\") + c.name;
    dirs.push_back({top + "\\sub", 0x10, "", 0, false, c.dir});
    dirs.push_back({top, 0x10, "", 0, false, c.dir});
    files.push_back({top + "\\sub\\g", 0, "g", 0, false, c.file});
    files.push_back({top + "\\f", 0, "f", 0, false, c.file});
  }
  dirs.insert(dirs.end(), files.begin(), files.end());
  int skipped = 0;
  const std::vector<std::string> all = RestoreCrafted(dirs, Dir("back"), &skipped);
  EXPECT_EQ(all.back(), Gbk("还原完成."));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path top = Dir("back") / c.name;
    const auto want = fs::last_write_time(top / "f");
    EXPECT_EQ(fs::last_write_time(top / "sub" / "g"), want);
    EXPECT_EQ(fs::last_write_time(top / "sub"), want);
    EXPECT_EQ(fs::last_write_time(top), want);
  }
}

TEST_F(ArchiveTest, StartsRefuseBadPathsAndABusyWorker) {
  MakeFile(Dir("data") / "f", 1, NoonDaysAgo(0));
  const std::string archive = (Work() / "x.bkp").string();
  const std::string missing = (Work() / "missing").string();
  EXPECT_EQ(vornu_backup(nullptr, archive.c_str()), VORNU_FAIL);
  EXPECT_EQ(vornu_backup(Dir("data").string().c_str(), ""), VORNU_FAIL);
  EXPECT_EQ(vornu_backup(missing.c_str(), archive.c_str()), VORNU_FAIL);
  EXPECT_EQ(vornu_restore(missing.c_str(), Dir("t").string().c_str()), VORNU_FAIL);
  EXPECT_EQ(vornu_restore(archive.c_str(), nullptr), VORNU_FAIL);
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_TRUE(Messages().empty());

  // Busy: a manual run of a cleanup rule holds the worker from its message.
  std::atomic<int> busy_backup{0}, busy_restore{0};
  Hook([&](const std::string& text) {
    if (text.rfind(Gbk("执行清理规则"), 0) == 0) {
      busy_backup = vornu_backup(Dir("data").string().c_str(), archive.c_str());
      busy_restore = vornu_restore(archive.c_str(), Dir("t").string().c_str());
    }
  });
  ClearRule rule = MakeClearRule();
  ASSERT_EQ(vornu_add_clear(&rule), VORNU_OK);
  ASSERT_EQ(vornu_man_run(rule.id), VORNU_OK);
  HookedUntil("手动执行完成.");
  EXPECT_EQ(busy_backup.load(), VORNU_BUSY);
  EXPECT_EQ(busy_restore.load(), VORNU_BUSY);
}

// A file that vanishes or shrinks between gathering and writing: its entry
// is taken back, the archive ends after its last complete entry, and a
// restore of it restores the rest and then misses the counted header.
TEST_F(ArchiveTest, UnreadableEntriesAreTakenBackAndTheArchiveCut) {
  const fs::path src = Dir("data") / "src";
  const time_t when = NoonDaysAgo(1);
  MakeFile(src / "a", 100, when);
  MakeFile(src / "b", 200, when);
  MakeFile(src / "c", 300, when);
  const fs::path archive = Work() / "torn.bkp";

  // Entries are written in the order found: find which file comes when.
  Backup(src, archive);
  const ReadArchive whole = ParseArchive(ReadFileBytes(archive));
  ASSERT_EQ(whole.entries.size(), 4u);
  const std::string second = whole.entries[2].path.substr(5);  // "\src\" cut off
  const std::string last = whole.entries[3].path.substr(5);

  Hook([&](const std::string& text) {
    if (text.rfind(Gbk("正在备份 3/4 "), 0) == 0) fs::remove(src / second);
    if (text.rfind(Gbk("正在备份 4/4 "), 0) == 0) fs::resize_file(src / last, 10);
  });
  ASSERT_EQ(vornu_backup(src.string().c_str(), archive.string().c_str()), VORNU_OK);
  const std::vector<std::string> backed = HookedUntil("备份完成.");
  ASSERT_TRUE(WaitIdle());
  hooked_.hook = nullptr;
  ASSERT_EQ(vornu_regist_msg(&MessageLog::Callback, &messages_), VORNU_OK);
  EXPECT_TRUE(Contains(backed, Gbk("读取待备份文件:" + (src / second).string() + " 失败")));
  EXPECT_TRUE(Contains(backed, Gbk("读取待备份文件:" + (src / last).string() + " 失败")));

  const ReadArchive torn = ParseArchive(ReadFileBytes(archive));
  EXPECT_EQ(torn.count, 4);  // as first written
  ASSERT_EQ(torn.entries.size(), 2u);
  EXPECT_EQ(torn.end, fs::file_size(archive));

  const std::vector<std::string> restored = Restore(archive, Dir("back"));
  EXPECT_TRUE(Contains(restored, Gbk(archive.string() + " 读取文件失败.")));
  EXPECT_EQ(TreeOf(Dir("back") / "src").size(), 1u);
  EXPECT_EQ(restored.back(), Gbk("还原完成."));
}

// A write to the archive that fails at any step, inside a large file's
// data too, takes its entry back: the archive ends after its last complete
// entry, each entry in it is whole, and the job says it was not done whole.
TEST_F(ArchiveTest, AWriteFailingAtAnyStepLeavesOnlyWholeEntries) {
  const fs::path src = Dir("data") / "src";
  const time_t when = NoonDaysAgo(1);
  MakeFile(src / "a", 100, when);
  std::string big(3 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 12));
  WriteFileBytes(src / "big", big);
  MakeFile(src / "c", 300, when);
  const fs::path archive = Work() / "faults.bkp";

  FileFaults faults("faults.bkp");
  Backup(src, archive);
  ASSERT_EQ(ParseArchive(ReadFileBytes(archive)).entries.size(), 4u);
  // Every byte passes the seam: the large file's data in several writes.
  const long writes = faults.Count(FileFaults::kWrite);
  ASSERT_GE(writes, 2 + 3 + 8);
  for (long at = 1; at <= writes; ++at) {
    SCOPED_TRACE("write #" + std::to_string(at));
    fs::remove(archive);
    faults.FailAt(FileFaults::kWrite, at, false);
    const std::vector<std::string> all = Backup(src, archive);
    EXPECT_EQ(all.back(), Gbk("备份未完成."));
    if (at <= 2) {  // the archive's own first words: no archive at all
      EXPECT_FALSE(fs::exists(archive));
      continue;
    }
    EXPECT_EQ(CountStartingWith(all, Gbk("写入待备份文件:")), 1);
    const ReadArchive read = ParseArchive(ReadFileBytes(archive));
    EXPECT_EQ(read.end, fs::file_size(archive));
    EXPECT_EQ(read.entries.size(), 3u);
    for (const ArchiveEntry& entry : read.entries) {
      if (entry.kind != 0) continue;
      EXPECT_EQ(entry.data, ReadFileBytes(src / entry.path.substr(5))) << entry.path;
    }
  }
}

TEST_F(ArchiveTest, DamagedArchivesStopTheRestoreWithTheirReason) {
  const ArchiveEntry good{"\\good", 0, "data"};
  std::string wrong_version = Archive({good});
  wrong_version[0] = 0x01;
  std::string altered = Archive({good, {"\\next", 0, "more"}});
  altered[8 + 320 + 4 + 2] = 'X';  // a path byte of the second header
  std::string unterminated = Archive({good, {std::string(256, 'n'), 0x10, ""}});
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;  // UTF-8, after the archive path
    bool good_restored;
  } cases[] = {
      {"version", wrong_version, " 文件版本不对.", false},
      {"empty", "", " 读取源文件数量失败.", false},
      {"count cut", std::string("\xD1\x07\x00\x00\x01", 5), " 读取源文件数量失败.", false},
      {"checksum", altered, " 文件头CRC校验失败.", true},
      {"no zero in the path", unterminated, " 文件头CRC校验失败.", true},
      {"header cut", Archive({good}, 2), " 读取文件失败.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path archive = Work() / "damaged.bkp";
    const fs::path target = Dir("out") / c.name;
    WriteFileBytes(archive, c.bytes);
    const std::vector<std::string> all = Restore(archive, target);
    EXPECT_TRUE(Contains(all, Gbk(archive.string() + c.message)));
    EXPECT_EQ(fs::exists(target / "good"), c.good_restored);
    EXPECT_FALSE(fs::exists(target / "next"));
  }
}

// Restore writes only below its target, whatever path the archive holds:
// parent steps between either separator, UNC and drive forms, a name that
// would join the target's own.
TEST_F(ArchiveTest, CraftedPathsNeverReachOutsideTheTarget) {
  const fs::path target = Dir("target");
  const fs::path outside = Dir("outside");
  fs::create_directories(target);
  MakeFile(outside / "victim", 3, NoonDaysAgo(0));

  const std::string out_name = outside.filename().string();
  const std::vector<ArchiveEntry> entries = {
      {"\\..\\" + out_name + "\\dotdot", 0, "evil"},
      {"\\a\\..\\..\\" + out_name + "\\dotdot2", 0, "evil"},
      {"/../" + out_name + "/slashes", 0, "evil"},
      {"\\a/..", 0x10, ""},
      {"\\\\" + out_name + "\\unc", 0, "evil"},
      {"\\C:\\drive", 0, "evil"},
      {"C:\\bare", 0, "evil"},
      {"sibling", 0, "evil"},  // would join the target's own name
      {"C:x", 0, "evil"},
      {"\\C:x", 0, "evil"},
      {"", 0, "evil"},
      {"\\.", 0, "evil"},
      {"\\ok", 0x10, ""},
      {"\\ok\\..ok", 0, "fine"},
  };
  int skipped = 0;
  const std::vector<std::string> all = RestoreCrafted(entries, target, &skipped);
  EXPECT_EQ(skipped, 11);
  // It stays below the target but cannot be written: reported.
  EXPECT_TRUE(Contains(all, Gbk("打开待写入文件: " + (target / ".").string() + " 失败")));
  EXPECT_EQ(TreeOf(outside), (std::map<std::string, std::string>{{"victim", "xxx"}}));
  EXPECT_EQ(ReadFileBytes(target / "ok" / "..ok"), "fine");
  EXPECT_FALSE(fs::exists(Work() / "targetsibling"));
  EXPECT_EQ(all.back(), Gbk("还原完成."));
}

// A stop from the message callback is deterministic: it lands between two
// items of the job that reported.
TEST_F(ArchiveJobTest, StopDuringBackupLeavesNoArchiveAndTheModuleReady) {
  const fs::path src = Dir("data") / "src";
  for (int i = 0; i < 5; ++i) MakeFile(src / ("f" + std::to_string(i)), 100, NoonDaysAgo(0));
  const fs::path archive = Work() / "stopped.bkp";
  Hook([&](const std::string& text) {
    if (text.rfind(Gbk("正在备份 3/6 "), 0) == 0) vornu_stop_run();
  });
  ASSERT_EQ(vornu_backup(src.string().c_str(), archive.string().c_str()), VORNU_OK);
  Reinit();  // waits for the worker
  const std::vector<std::string> all = hooked_.Take();
  EXPECT_TRUE(Contains(all, Gbk("手动中断执行.")));
  EXPECT_FALSE(Contains(all, Gbk("备份完成.")));
  EXPECT_FALSE(Contains(all, Gbk("正在备份 4/6 ") + (src / "f3").string()));
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_FALSE(fs::exists(archive.string() + ".tmp"));

  Backup(src, archive);
  EXPECT_EQ(ParseArchive(ReadFileBytes(archive)).entries.size(), 6u);
}

// On the job's thread alone and with its pool: every file announced before
// the stop is written whole, none after it, and all before the job ends.
TEST_F(ArchiveJobTest, StopDuringRestoreKeepsWhatWasRestored) {
  std::vector<ArchiveEntry> entries;
  for (int i = 1; i <= 5; ++i) entries.push_back({"\\f" + std::to_string(i), 0, "data"});
  entries.push_back({"\\big", 0, std::string(size_t{3} << 20, 'b')});
  const fs::path archive = Work() / "six.bkp";
  WriteFileBytes(archive, Archive(entries));
  const struct Case {
    int threads;
    const char* stop_at;
    std::map<std::string, std::string> restored;
  } cases[] = {
      {1, "正在恢复 2/6 ", {{"f1", "data"}, {"f2", "data"}}},
      {4, "正在恢复 2/6 ", {{"f1", "data"}, {"f2", "data"}}},
      {4,
       "正在恢复 6/6 ",
       {{"f1", "data"},
        {"f2", "data"},
        {"f3", "data"},
        {"f4", "data"},
        {"f5", "data"},
        {"big", std::string(size_t{3} << 20, 'b')}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, stop at " + c.stop_at);
    UseThreads(c.threads);
    fs::remove_all(Dir("back"));
    const std::string stop_at = Gbk(c.stop_at);
    Hook([&](const std::string& text) {
      if (text.rfind(stop_at, 0) == 0) vornu_stop_run();
    });
    ASSERT_EQ(vornu_restore(archive.string().c_str(), Dir("back").string().c_str()), VORNU_OK);
    Reinit();
    const std::vector<std::string> all = hooked_.Take();
    EXPECT_FALSE(Contains(all, Gbk("还原完成.")));
    EXPECT_EQ(TreeOf(Dir("back")), c.restored);
  }
}

}  // namespace
}  // namespace vornu_test
