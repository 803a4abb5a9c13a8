// The Win32 platform layer on the points where Windows semantics matter:
// missing paths, drives, forward slashes, GBK names with a 0x5C trail byte,
// local file times and deletion.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "kelpra.h"
#include "work_dir.h"

namespace {

namespace fs = std::filesystem;

// "乗" in GBK: its trail byte is a backslash.
constexpr char kTrail5C[] = "\x81\x5C";

// Gives each test a directory of its own. Paths for the module are made by appending to Dir(),
// while checks go through work_.path() and std::filesystem, so both sides must agree on the same
// entry.
class WindowsFiles : public ::testing::Test {
 protected:
  vornu_test::WorkDir work_{false};
  // The work directory as the module names it (ASCII, so GBK as it is).
  std::string Dir() const { return work_.path().string(); }
};

// Win32 itself answers a missing path with a value that has all bits set, in which a test for the
// directory bit succeeds. The module must answer 0, so that callers can test bits without checking
// for failure first.
TEST_F(WindowsFiles, MissingPathHasNoAttributesAtAll) {
  EXPECT_EQ(sys_GetFileAttribute((Dir() + "\\missing").c_str()), 0u);
  EXPECT_EQ(sys_GetFileAttribute((Dir() + "\\missing\\deeper").c_str()), 0u);
  EXPECT_EQ(sys_GetFileAttribute(nullptr), 0u);
  EXPECT_EQ(is_file_exist((Dir() + "\\missing").c_str()), 0);
  EXPECT_NE(sys_GetFileAttribute(Dir().c_str()) & KELPRA_ATTR_DIRECTORY, 0u);
}

TEST_F(WindowsFiles, DriveIsTheFirstTwoCharactersOrTheShare) {
  struct Case {
    const char* path;
    const char* drive;  // null: refused
  } cases[] = {{"C:\\data\\x", "C:"},
               {"d:/logs", "d:"},
               {"c:", "c:"},
               // A UNC path's disk is its share.
               {"\\\\srv\\share", "\\\\srv\\share"},
               {"\\\\srv\\share\\x\\y", "\\\\srv\\share"},
               {"//srv/share/x", "//srv/share"},
               {"\\\\srv", nullptr},
               {"\\\\srv\\", nullptr},
               {"C", nullptr},
               {"", nullptr}};
  // The drive comes back as the path spells it: d:/logs gives a lower-case d:, and //srv/share/x
  // keeps its forward slashes. A UNC path needs both server and share, so a server alone is
  // refused, with or without a trailing separator.
  for (const Case& c : cases) {
    // The starting "?" matches no expected drive, so a call that reports success without writing
    // anything is caught.
    char drive[64] = "?";
    const int32_t result = sys_GetPathDrive(c.path, drive, sizeof drive);
    if (c.drive == nullptr) {
      EXPECT_NE(result, 0) << c.path;
    } else {
      EXPECT_EQ(result, 0) << c.path;
      EXPECT_STREQ(drive, c.drive) << c.path;
    }
  }
  char drive[8];
  ASSERT_EQ(sys_GetPathDrive(Dir().c_str(), drive, sizeof drive), 0);
  uint64_t total = 0;
  uint64_t free_bytes = 0;
  ASSERT_EQ(sys_GetDiskSpace(drive, &total, &free_bytes), 0) << drive;
  EXPECT_GT(total, 0u);
  EXPECT_LE(free_bytes, total);
}

TEST_F(WindowsFiles, ForwardSlashesAreAcceptedAsWindowsAcceptsThem) {
  const std::string forward = Dir() + "/a/b/c";
  ASSERT_EQ(create_path(forward.c_str()), 0);
  EXPECT_TRUE(fs::is_directory(work_.path() / "a" / "b" / "c"));
  vornu_test::WriteFileBytes(work_.path() / "a" / "b" / "f.txt", "x");
  EXPECT_NE(is_file_exist((Dir() + "/a/b/f.txt").c_str()), 0);
  EXPECT_EQ(sys_GetFileAttribute((Dir() + "/a/b/f.txt").c_str()) & KELPRA_ATTR_DIRECTORY, 0u);
  // Here the trailing slash belongs to a real directory with content, and the whole tree below it
  // has to go.
  ASSERT_EQ(delete_path((Dir() + "/a/").c_str()), 0);
  EXPECT_FALSE(fs::exists(work_.path() / "a"));
}

TEST_F(WindowsFiles, DeleteCallsReportZeroOnSuccess) {
  vornu_test::WriteFileBytes(work_.path() / "f", "x");
  EXPECT_EQ(sys_DeleteFile((Dir() + "\\f").c_str()), 0);
  // The file is already gone, so a repeated deletion is a failure and not a silent success.
  EXPECT_NE(sys_DeleteFile((Dir() + "\\f").c_str()), 0);
  fs::create_directories(work_.path() / "d" / "sub");
  EXPECT_NE(sys_RemoveDirectory((Dir() + "\\d").c_str()), 0) << "not empty";
  EXPECT_EQ(sys_RemoveDirectory((Dir() + "\\d\\sub").c_str()), 0);
  // This names a real drive of the machine running the test, so the refusal has to come before
  // anything is deleted.
  EXPECT_NE(delete_path("C:\\"), 0) << "never a whole drive";
  EXPECT_NE(delete_path((Dir() + "\\missing").c_str()), 0);
}

TEST_F(WindowsFiles, SearchListsEveryEntryWithLocalTimes) {
  fs::create_directory(work_.path() / "sub");
  vornu_test::WriteFileBytes(work_.path() / "five.log", "12345");
  const SysTime noon{2024, 7, 0, 14, 12, 30, 15, 0};  // a summer date: zone rules of that day
  ASSERT_NE(sys_SetFileTime((Dir() + "\\five.log").c_str(), nullptr, &noon, &noon), 0);

  std::set<std::string> names;
  SysFindData found{};
  const sys_handle search = sys_FindFirstFile((Dir() + "\\*.*").c_str(), &found);
  ASSERT_NE(search, KELPRA_INVALID);
  do {
    names.insert(found.name);
    if (std::strcmp(found.name, "five.log") == 0) {
      EXPECT_EQ(found.size_low, 5u);
      EXPECT_EQ(found.attributes & KELPRA_ATTR_DIRECTORY, 0u);
      const SysTime& t = found.last_write_time;
      EXPECT_EQ(t.year * 10000 + t.month * 100 + t.day, 20240714);
      EXPECT_EQ(t.hour * 100 + t.minute, 1230);
      EXPECT_EQ(t.day_of_week, 0) << "14 July 2024 is a Sunday";
    }
    if (std::strcmp(found.name, "sub") == 0) {
      EXPECT_NE(found.attributes & KELPRA_ATTR_DIRECTORY, 0u);
    }
  } while (sys_FindNextFile(search, &found) != 0);
  EXPECT_NE(sys_FindClose(search), 0);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "five.log", "sub"}));
  EXPECT_EQ(sys_FindFirstFile((Dir() + "\\*.none").c_str(), &found), KELPRA_INVALID);
  // The entry search: the same names without "." and "..".
  names.clear();
  const sys_handle entries = sys_FindFirstEntry((Dir() + "\\*.*").c_str(), &found);
  ASSERT_NE(entries, KELPRA_INVALID);
  do {
    names.insert(found.name);
  } while (sys_FindNextFile(entries, &found) != 0);
  EXPECT_NE(sys_FindClose(entries), 0);
  EXPECT_EQ(names, (std::set<std::string>{"five.log", "sub"}));
  EXPECT_EQ(sys_FindFirstEntry((Dir() + "\\sub\\*.*").c_str(), &found), KELPRA_INVALID);
}

TEST_F(WindowsFiles, TrailByte5CIsNeverASeparator) {
  // With the ANSI code page 936 (Wine under zh_CN.UTF-8) the name is one
  // Chinese character followed by ".log"; the module's helpers step over it.
  const std::string dir = Dir() + "\\" + kTrail5C;
  // The last 5C byte in this path is the second half of a character. A bytewise search for the
  // last backslash would give ".log" as the file name and leave a broken folder name.
  const std::string file = dir + "\\" + kTrail5C + ".log";
  ASSERT_EQ(create_path(dir.c_str()), 0);
  FILE* out = sys_OpenFile(file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fputs("x", out);
  EXPECT_EQ(sys_FlushFile(out), 0);
  std::fclose(out);

  char part[260];
  // A last argument of 1 asks for the file name and 0 for the folder, which comes back without its
  // closing separator.
  ASSERT_EQ(token_full_path(file.c_str(), part, sizeof part, 1), 0);
  EXPECT_EQ(std::string(part), std::string(kTrail5C) + ".log");
  ASSERT_EQ(token_full_path(file.c_str(), part, sizeof part, 0), 0);
  EXPECT_EQ(std::string(part), dir);

  SysFindData found{};
  const sys_handle search = sys_FindFirstFile((dir + "\\*.log").c_str(), &found);
  ASSERT_NE(search, KELPRA_INVALID);
  EXPECT_EQ(std::string(found.name), std::string(kTrail5C) + ".log");
  sys_FindClose(search);

  char utf8[16];
  // The result is the length in bytes without the terminator: one character, three bytes in UTF-8.
  ASSERT_EQ(sys_GbkToUtf8(kTrail5C, utf8, sizeof utf8), 3);
  EXPECT_TRUE(fs::exists(work_.path() / fs::u8path(std::string(utf8) + "/" + utf8 + ".log")))
      << "the GBK name is the same file as its UTF-8 form";
  // The path itself ends in the byte 5C, so dropping a trailing separator bytewise would cut the
  // character in half and miss the folder.
  EXPECT_EQ(delete_path(dir.c_str()), 0);
  EXPECT_FALSE(fs::exists(work_.path() / fs::u8path(utf8)));
}

TEST_F(WindowsFiles, ReplaceSwapsInTheNewFile) {
  vornu_test::WriteFileBytes(work_.path() / "old", "old");
  vornu_test::WriteFileBytes(work_.path() / "new", "new");
  // The target already exists, which makes the C library's rename fail on Windows; here it must be
  // overwritten.
  ASSERT_EQ(sys_ReplaceFile((Dir() + "\\new").c_str(), (Dir() + "\\old").c_str()), 0);
  EXPECT_EQ(vornu_test::ReadFileBytes(work_.path() / "old"), "new");
  EXPECT_FALSE(fs::exists(work_.path() / "new"));
}

TEST_F(WindowsFiles, CurrentPathHasNoTrailingSeparator) {
  char current[260];
  ASSERT_EQ(sys_GetCurrentPath(current, sizeof current), 0);
  EXPECT_EQ(fs::path(current), work_.path());
  EXPECT_NE(current[std::strlen(current) - 1], '\\');
}

// Paths beyond the 260 characters of the ANSI calls work through every
// call: made, written, found, timed, renamed and deleted.
TEST_F(WindowsFiles, PathsBeyond260CharactersWorkThroughEveryCall) {
  std::string deep = Dir();
  while (deep.size() < 300) deep += "\\" + std::string(30, 'd');
  // Each turn of the loop adds 31 characters, so a shorter start ends between 300 and 330. The
  // whole path is over the limit while every added name stays short enough for the file system.
  ASSERT_EQ(create_path(deep.c_str()), 0);
  EXPECT_NE(sys_GetFileAttribute(deep.c_str()) & KELPRA_ATTR_DIRECTORY, 0u);
  const std::string file = deep + "\\item.txt";
  FILE* stream = sys_OpenFile(file.c_str(), "wb");
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(std::fwrite("data", 1, 4, stream), 4u);
  // Closed before the rename below, because Windows refuses to rename a file that is held open
  // without delete sharing.
  ASSERT_EQ(std::fclose(stream), 0);
  SysFindData found{};
  const sys_handle search = sys_FindFirstFile((deep + "\\*.*").c_str(), &found);
  ASSERT_NE(search, KELPRA_INVALID);
  std::set<std::string> names;
  do {
    names.insert(found.name);
  } while (sys_FindNextFile(search, &found) != 0);
  sys_FindClose(search);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "item.txt"}));
  SysTime when{2020, 1, 3, 1, 12, 0, 0, 0};
  EXPECT_NE(sys_SetFileTime(file.c_str(), nullptr, nullptr, &when), 0);
  const std::string moved = deep + "\\moved.txt";
  // Nothing is called moved.txt yet, so the call must also work as a plain rename when there is no
  // target to replace.
  EXPECT_EQ(sys_ReplaceFile(file.c_str(), moved.c_str()), 0);
  EXPECT_EQ(is_file_exist(moved.c_str()), 1);
  EXPECT_EQ(sys_DeleteFile(moved.c_str()), 0);
  EXPECT_EQ(is_file_exist(moved.c_str()), 0);
  // Succeeds only because the one file is gone; the parent folders above the deepest one remain.
  EXPECT_EQ(sys_RemoveDirectory(deep.c_str()), 0);
  EXPECT_EQ(sys_GetFileAttribute(deep.c_str()), 0u);
}

TEST(WindowsLibrary, FindsTheNameBesideKelpraAndFailsWithMinusOne) {
  const sys_handle library = sys_LoadLibrary("kelpra_probe.dll");
  ASSERT_NE(library, KELPRA_INVALID);
  using Answer = int32_t (*)();
  // The cast must match the function's real signature, since nothing checks it at run time.
  auto answer = reinterpret_cast<Answer>(sys_GetProcAddress(library, "kelpra_probe_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(sys_GetProcAddress(library, "no_such_function"), nullptr);
  EXPECT_NE(sys_FreeLibrary(library), 0);
  // A library that cannot be loaded gives KELPRA_INVALID, while a function that cannot be found
  // gives null, so the two need different checks.
  EXPECT_EQ(sys_LoadLibrary("no_such_library.dll"), KELPRA_INVALID);
  EXPECT_EQ(sys_LoadLibrary(""), KELPRA_INVALID);
  // Zero means failure here, as with FreeLibrary in Win32.
  EXPECT_EQ(sys_FreeLibrary(KELPRA_INVALID), 0);
}

}  // namespace
