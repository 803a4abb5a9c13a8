// Directory search, attributes and file times against real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kelpra.h"
#include "work_dir.h"

namespace {

namespace fs = std::filesystem;
using vornu_test::WorkDir;
using vornu_test::WriteFileBytes;

// Builds a tree holding entries of several kinds, reads it back through the search, attribute and
// time calls, and compares the answers with what was put there. FindTest makes the tree, FindAll
// runs a whole search and returns its records, and Names reduces them to a set, so that directory
// order does not matter. Entries are created under UTF-8 names and expected back in GBK. Times are
// compared as local calendar fields, with LocalTimeOf bringing a timespec into that form. Setting
// times, stepping a search and closing it return nonzero for success.
const std::string kChineseUtf8 = "\xE4\xB8\xAD\xE6\x96\x87.log";  // 中文.log
const std::string kChineseGbk = "\xD6\xD0\xCE\xC4.log";
const std::string kEmojiUtf8 = "\xF0\x9F\x98\x80";  // four bytes in GB18030 too
const std::string kEmojiGbk = "\x94\x39\xFC\x36";

// Every entry a search returns, in order.
std::vector<SysFindData> FindAll(const std::string& pattern,
                                 decltype(&sys_FindFirstFile) first = sys_FindFirstFile) {
  std::vector<SysFindData> found;
  SysFindData data{};
  const sys_handle search = first(pattern.c_str(), &data);
  if (search == KELPRA_INVALID) return found;
  do {
    found.push_back(data);
  } while (sys_FindNextFile(search, &data) != 0);
  EXPECT_NE(sys_FindClose(search), 0);
  return found;
}

// A set hides an entry returned twice, so checks on the number of results use the vector.
std::set<std::string> Names(const std::vector<SysFindData>& found) {
  std::set<std::string> names;
  for (const SysFindData& data : found) names.insert(data.name);
  return names;
}

// Shifts the C fields to calendar values: tm_year counts from 1900 and tm_mon from 0. Nanoseconds
// are cut, not rounded, to milliseconds, so 890123456 gives 890. The result depends on the time
// zone in force at the call.
SysTime LocalTimeOf(const timespec& time) {
  std::tm local{};
  localtime_r(&time.tv_sec, &local);
  return SysTime{
      static_cast<uint16_t>(local.tm_year + 1900), static_cast<uint16_t>(local.tm_mon + 1),
      static_cast<uint16_t>(local.tm_wday),        static_cast<uint16_t>(local.tm_mday),
      static_cast<uint16_t>(local.tm_hour),        static_cast<uint16_t>(local.tm_min),
      static_cast<uint16_t>(local.tm_sec),         static_cast<uint16_t>(time.tv_nsec / 1000000)};
}

// Comparing field by field makes a failure name the part that differs.
void ExpectSameTime(const SysTime& actual, const SysTime& expected) {
  EXPECT_EQ(actual.year, expected.year);
  EXPECT_EQ(actual.month, expected.month);
  EXPECT_EQ(actual.day_of_week, expected.day_of_week);
  EXPECT_EQ(actual.day, expected.day);
  EXPECT_EQ(actual.hour, expected.hour);
  EXPECT_EQ(actual.minute, expected.minute);
  EXPECT_EQ(actual.second, expected.second);
  EXPECT_EQ(actual.milliseconds, expected.milliseconds);
}

// A directory holding one entry of every kind the search must tell apart.
class FindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = work_ / "tree";
    fs::create_directory(dir_);
    WriteFileBytes(dir_ + "/a.txt", "0123456789");
    WriteFileBytes(dir_ + "/" + kChineseUtf8, "x");
    WriteFileBytes(dir_ + "/" + kEmojiUtf8, "");
    WriteFileBytes(dir_ + "/bad\xFF" + "name", "not UTF-8: cannot be named");
    // 127 two-byte UTF-8 characters that take four bytes each in GB18030.
    std::string too_long;
    // The name takes 127 * 2 = 254 bytes on disk, just within the 255 that Linux file systems
    // commonly allow, but 127 * 4 = 508 in GB18030. It can therefore be created and yet has to be
    // left out of listings.
    for (int i = 0; i < 127; ++i) too_long += "\xC3\x80";
    WriteFileBytes(dir_ + "/" + too_long, "too long in GBK");
    fs::create_directory(dir_ + "/sub");
    fs::create_directory_symlink(dir_ + "/sub", dir_ + "/link_dir");
    ASSERT_EQ(mkfifo((dir_ + "/pipe").c_str(), 0600), 0);
  }

  WorkDir work_;
  std::string dir_;
};

TEST_F(FindTest, StarDotStarListsEveryNameableEntryWithItsKind) {
  const std::vector<SysFindData> found = FindAll(dir_ + "/*.*");
  // Stops the test before the first two records are indexed.
  ASSERT_GE(found.size(), 2u);
  EXPECT_STREQ(found[0].name, ".");
  EXPECT_STREQ(found[1].name, "..");
  // The exact set also proves what is absent: of the eight entries SetUp makes, the one that is
  // not UTF-8 and the one that is too long are skipped, without ending the search or showing up
  // under a damaged name.
  EXPECT_EQ(Names(found), (std::set<std::string>{".", "..", "a.txt", kChineseGbk, kEmojiGbk, "sub",
                                                 "link_dir", "pipe"}));
  std::map<std::string, uint32_t> attributes;
  // Looking up a name the search did not return yields 0 from the map, which none of the expected
  // values equals.
  for (const SysFindData& data : found) attributes[data.name] = data.attributes;
  EXPECT_EQ(attributes["."], KELPRA_ATTR_DIRECTORY);
  EXPECT_EQ(attributes[".."], KELPRA_ATTR_DIRECTORY);
  EXPECT_EQ(attributes["sub"], KELPRA_ATTR_DIRECTORY);
  EXPECT_EQ(attributes["link_dir"], KELPRA_ATTR_REPARSE_POINT);  // never the directory bit
  EXPECT_EQ(attributes["pipe"], KELPRA_ATTR_DEVICE);
  EXPECT_EQ(attributes["a.txt"], KELPRA_ATTR_ARCHIVE);
}

TEST_F(FindTest, EntrySearchLeavesOutDotAndDotDot) {
  const std::vector<SysFindData> found = FindAll(dir_ + "/*.*", sys_FindFirstEntry);
  EXPECT_EQ(Names(found),
            (std::set<std::string>{"a.txt", kChineseGbk, kEmojiGbk, "sub", "link_dir", "pipe"}));
  EXPECT_EQ(Names(FindAll(dir_ + "/?", sys_FindFirstEntry)), std::set<std::string>{kEmojiGbk});
  SysFindData data{};
  EXPECT_EQ(sys_FindFirstEntry((dir_ + "/sub/*.*").c_str(), &data), KELPRA_INVALID);  // empty
  EXPECT_EQ(sys_FindFirstEntry((dir_ + "/missing/*.*").c_str(), &data), KELPRA_INVALID);
}

TEST_F(FindTest, PatternsMatchWholeCharacters) {
  const struct {
    std::string pattern;
    std::set<std::string> names;
  } cases[] = {
      {"*.txt", {"a.txt"}},
      {"?.txt", {"a.txt"}},
      {"a.txt", {"a.txt"}},
      {"*.log", {kChineseGbk}},
      {"??.log", {kChineseGbk}},  // '?' is one character, not one
                                  // byte
      {"\xD6\xD0*", {kChineseGbk}},
      {"?", {".", kEmojiGbk}},
      {"s*", {"sub"}},
      {"*i*", {"link_dir", "pipe"}},
      {"nothing*", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Names(FindAll(dir_ + "/" + c.pattern)), c.names) << c.pattern;
}

TEST_F(FindTest, FailsWhenTheDirectoryCannotBeSearched) {
  SysFindData data{};
  // Three separate reasons to fail: the folder does not exist, a regular file stands where the
  // folder should be, and no pattern follows the last slash.
  EXPECT_EQ(sys_FindFirstFile((dir_ + "/missing/*.*").c_str(), &data), KELPRA_INVALID);
  EXPECT_EQ(sys_FindFirstFile((dir_ + "/a.txt/*.*").c_str(), &data), KELPRA_INVALID);
  EXPECT_EQ(sys_FindFirstFile((dir_ + "/").c_str(), &data), KELPRA_INVALID);
}

TEST_F(FindTest, SearchWithoutDirectoryUsesTheCurrentOne) {
  ASSERT_EQ(chdir(dir_.c_str()), 0);  // WorkDir restores the directory
  EXPECT_EQ(Names(FindAll("*.txt")), std::set<std::string>{"a.txt"});
}

TEST_F(FindTest, ReportsSizesAndTimesFromLstat) {
  const std::string big = dir_ + "/big";
  WriteFileBytes(big, "");
  // The size splits into a high half of 5 and a low half of 3, so a size kept in 32 bits would
  // show up as 3 bytes. Being sparse, the file takes hardly any disk space.
  fs::resize_file(big, (uint64_t{5} << 32) + 3);  // sparse
  const timespec times[2] = {{1600000000, 250000000}, {1614834367, 890123456}};
  // utimensat takes the access time first and the modification time second; the two differ so that
  // swapped fields are noticed.
  ASSERT_EQ(utimensat(AT_FDCWD, big.c_str(), times, 0), 0);

  const std::vector<SysFindData> found = FindAll(big);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].size_high, 5u);
  EXPECT_EQ(found[0].size_low, 3u);
  ExpectSameTime(found[0].last_access_time, LocalTimeOf(times[0]));
  ExpectSameTime(found[0].last_write_time, LocalTimeOf(times[1]));
  ExpectSameTime(found[0].creation_time, LocalTimeOf(times[1]));  // stands in: no birth time

  // A link reports its own times, not its target's.
  const timespec link_times[2] = {{1500000000, 0}, {1500000000, 0}};
  // Without AT_SYMLINK_NOFOLLOW this would change the folder behind the link, and the check below
  // would then compare the wrong entry.
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/link_dir").c_str(), link_times, AT_SYMLINK_NOFOLLOW), 0);
  const std::vector<SysFindData> link = FindAll(dir_ + "/link_dir");
  ASSERT_EQ(link.size(), 1u);
  ExpectSameTime(link[0].last_write_time, LocalTimeOf(link_times[1]));
}

TEST_F(FindTest, SetFileTimeRoundTripsThroughFind) {
  const std::string file = dir_ + "/" + kChineseGbk;  // GBK path on the module side
  // Thursday 4 March 2021, local time.
  const SysTime write{2021, 3, 4, 4, 5, 6, 7, 890};
  const SysTime access{2020, 12, 0, 27, 23, 59, 58, 1};
  ASSERT_NE(sys_SetFileTime(file.c_str(), nullptr, &access, &write), 0);
  std::vector<SysFindData> found = FindAll(file);
  ASSERT_EQ(found.size(), 1u);
  ExpectSameTime(found[0].last_write_time, write);
  ExpectSameTime(found[0].last_access_time, access);

  // A null time is left alone.
  const SysTime later{2022, 1, 6, 1, 0, 0, 0, 0};
  ASSERT_NE(sys_SetFileTime(file.c_str(), &later, nullptr, &later), 0);
  found = FindAll(file);
  ASSERT_EQ(found.size(), 1u);
  ExpectSameTime(found[0].last_write_time, later);
  ExpectSameTime(found[0].last_access_time, access);

  // On a link it sets the link's own time.
  struct stat before {};
  // The target's time is taken before and after, because a call that followed the link would also
  // succeed and differ only in moving this value to 2021.
  ASSERT_EQ(stat((dir_ + "/sub").c_str(), &before), 0);
  ASSERT_NE(sys_SetFileTime((dir_ + "/link_dir").c_str(), nullptr, nullptr, &write), 0);
  struct stat after {};
  ASSERT_EQ(stat((dir_ + "/sub").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  // Month 13 must be refused, not carried over into January 2022 as mktime would do.
  const SysTime bad_month{2021, 13, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(sys_SetFileTime(file.c_str(), nullptr, nullptr, &bad_month), 0);
  EXPECT_EQ(sys_SetFileTime((dir_ + "/missing").c_str(), nullptr, nullptr, &write), 0);
}

// A local time is set as the moment mktime gives it, in a zone with
// summer time on both sides of its changes; in the hour a change skips,
// the moment one hour on, and in the hour it repeats, one of the two.
TEST_F(FindTest, LocalTimesAreTheMomentsOfTheZoneRules) {
  const char* before = std::getenv("TZ");
  // Copied before the variable is changed, since setenv may invalidate the text getenv pointed to.
  // Afterwards before is only compared with null.
  const std::string kept = before != nullptr ? before : "";
  // One hour ahead of UTC in winter and two in summer, changing on the last Sundays of March and
  // October. In 2024 the clock jumps from 02:00 to 03:00 on 31 March, so 02:30 does not exist, and
  // goes back from 03:00 to 02:00 on 27 October, so 02:30 occurs twice.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  const std::string file = dir_ + "/a.txt";
  struct Case {
    SysTime time;
    bool repeated;  // in the hour the change back repeats
  } const cases[] = {
      {{2024, 1, 0, 15, 12, 0, 0, 0}, false},  {{2024, 7, 0, 15, 12, 0, 0, 0}, false},
      {{2024, 3, 0, 31, 1, 59, 59, 0}, false}, {{2024, 3, 0, 31, 2, 30, 0, 0}, false},
      {{2024, 3, 0, 31, 3, 0, 0, 0}, false},   {{2024, 10, 0, 27, 1, 59, 59, 0}, false},
      {{2024, 10, 0, 27, 2, 30, 0, 0}, true},  {{2024, 10, 0, 27, 3, 0, 0, 0}, false},
      {{1970, 1, 0, 1, 0, 0, 0, 0}, false},    {{2000, 2, 0, 29, 23, 59, 59, 999}, false},
      {{1969, 12, 0, 31, 23, 0, 0, 0}, false}, {{2100, 3, 0, 1, 0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    const SysTime& t = c.time;
    SCOPED_TRACE(std::to_string(t.year) + "-" + std::to_string(t.month) + "-" +
                 std::to_string(t.day) + " " + std::to_string(t.hour) + ":" +
                 std::to_string(t.minute));
    ASSERT_NE(sys_SetFileTime(file.c_str(), nullptr, nullptr, &t), 0);
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    std::tm fields{};
    fields.tm_year = t.year - 1900;
    fields.tm_mon = t.month - 1;
    fields.tm_mday = t.day;
    fields.tm_hour = t.hour;
    fields.tm_min = t.minute;
    fields.tm_sec = t.second;
    // A negative value leaves it to mktime to decide whether summer time applies on that date.
    fields.tm_isdst = -1;
    const time_t want = std::mktime(&fields);
    EXPECT_EQ(info.st_mtim.tv_nsec, t.milliseconds * 1000000L);
    if (c.repeated) {
      // The two moments that read 02:30 lie 3600 seconds apart and mktime may give either, so the
      // other can be an hour before or after it.
      EXPECT_TRUE(info.st_mtim.tv_sec == want || info.st_mtim.tv_sec == want + 3600 ||
                  info.st_mtim.tv_sec == want - 3600);
      std::tm back{};
      localtime_r(&info.st_mtim.tv_sec, &back);
      // Rules out the neighbour on the wrong side, which is also an hour from want but reads as
      // another hour on the clock.
      EXPECT_EQ(back.tm_hour, t.hour);
      EXPECT_EQ(back.tm_min, t.minute);
    } else {
      EXPECT_EQ(info.st_mtim.tv_sec, want);
    }
  }
  // An empty TZ is not the same as none: it selects UTC, while an absent one selects the system's
  // zone. A variable that was not set must therefore be removed.
  if (before != nullptr) {
    setenv("TZ", kept.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Makes the C library take up the restored zone, so that later tests in this process convert
  // times as before.
  tzset();
}

TEST_F(FindTest, AttributesOfEachKind) {
  const std::string read_only = dir_ + "/read_only";
  WriteFileBytes(read_only, "");
  // No write bit is left for anyone. The expected flag has to come from these mode bits, since a
  // check of the caller's own access would find the file writable when run as root.
  ASSERT_EQ(chmod(read_only.c_str(), 0444), 0);
  fs::create_symlink(dir_ + "/nowhere", dir_ + "/dangling");
  const struct {
    std::string name;
    uint32_t attributes;
  } cases[] = {
      {"a.txt", KELPRA_ATTR_ARCHIVE},
      {kChineseGbk, KELPRA_ATTR_ARCHIVE},
      {"read_only", KELPRA_ATTR_ARCHIVE | KELPRA_ATTR_READONLY},
      {"sub", KELPRA_ATTR_DIRECTORY},
      {"link_dir", KELPRA_ATTR_REPARSE_POINT},
      {"dangling", KELPRA_ATTR_REPARSE_POINT},
      {"pipe", KELPRA_ATTR_DEVICE},
      {"missing", 0},
      {"missing/deeper", 0},
  };
  // A missing entry gives 0, whether or not its folder exists, whereas a dangling link is an entry
  // in its own right and is reported as a link.
  for (const auto& c : cases) {
    EXPECT_EQ(sys_GetFileAttribute((dir_ + "/" + c.name).c_str()), c.attributes) << c.name;
  }
  EXPECT_EQ(sys_GetFileAttribute("/dev/null"), KELPRA_ATTR_DEVICE);
}

}  // namespace
