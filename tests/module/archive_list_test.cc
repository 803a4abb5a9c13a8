// The packed list a backup gathers into: every field comes back as given,
// across blocks of records and of path text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_list.h"

namespace vornu {
namespace {

// Compares every field of the two times one by one, so a value cut or shifted in packing shows up
// in whichever field it hits.
bool SameTime(const SysTime& a, const SysTime& b) {
  return a.year == b.year && a.month == b.month && a.day_of_week == b.day_of_week &&
         a.day == b.day && a.hour == b.hour && a.minute == b.minute && a.second == b.second &&
         a.milliseconds == b.milliseconds;
}

TEST(ArchiveList, TimesComeBackAsTheyWereAtTheEdgesOfTheirRanges) {
  // The row starting with 65535 is no real date: each field is all ones, in widths of 16, 4, 3, 5,
  // 5, 6, 6 and 10 bits. It passes only if packing keeps raw bits without validating or
  // normalising them.
  const SysTime times[] = {
      {1601, 1, 0, 1, 0, 0, 0, 0},      {30827, 12, 6, 31, 23, 59, 60, 999},
      {2026, 12, 4, 24, 14, 5, 9, 123}, {65535, 15, 7, 31, 31, 63, 63, 1023},
      {1970, 1, 4, 1, 0, 0, 0, 1},
  };
  for (const SysTime& time : times) {
    SCOPED_TRACE(time.year);
    EXPECT_TRUE(SameTime(UnpackTime(PackTime(time)), time));
  }
}

TEST(ArchiveList, ItemsAndPathsComeBackInOrderAcrossBlocks) {
  BackFileList list;
  const int kItems = 10000;  // more than two blocks of records, of text too
  std::vector<std::string> paths;
  for (int i = 0; i < kItems; ++i) {
    SysFindData found{};
    found.attributes = i % 7 == 0 ? KELPRA_ATTR_DIRECTORY : 0;
    found.size_high = static_cast<uint32_t>(i % 3);
    // Close to the top of 32 bits, so a wrong join with the high half shows: item 1 must give
    // 0x1FFFFFFEF.
    found.size_low = 0xFFFFFFF0u - static_cast<uint32_t>(i);
    found.creation_time = SysTime{2001, 2, 3, 4, 5, 6, 7, static_cast<uint16_t>(i % 1000)};
    found.last_access_time = SysTime{2002, 3, 4, 5, 6, 7, 8, 9};
    found.last_write_time = SysTime{2003, 4, 5, 6, 7, 8, 9, 10};
    SysFileInfo info{};
    info.device = 0x1122334455667788u;
    // Only bits from 40 up are set, so an inode cut to 32 bits would come back as 0.
    info.inode = static_cast<uint64_t>(i) << 40;
    info.mode = 0100600u + static_cast<uint32_t>(i % 8);
    info.owner = 65534;
    info.group = static_cast<uint32_t>(i);
    // Negative from the first item on, for times before 1970; the sign must survive storage.
    info.write_seconds = -1 - i;
    info.write_nanoseconds = 999999999u - static_cast<uint32_t>(i);
    info.known = KELPRA_INFO_ID | KELPRA_INFO_POSIX | KELPRA_INFO_TIME;
    // Up to the longest stored path, so that paths meet the text blocks' ends.
    paths.push_back("\\" + std::string(static_cast<size_t>(i % kMaxStoredPath), 'a' + i % 26));
    // Every 35th item is both directory and link, so the two flags must be kept independently.
    list.Add(MakeBackFile(found, info, i % 5 == 0), paths.back());
  }
  ASSERT_EQ(list.size(), static_cast<size_t>(kItems));
  // Reading starts only after the last Add, so early items are checked with all later blocks
  // already in place.
  for (int i = 0; i < kItems; ++i) {
    SCOPED_TRACE(i);
    const BackFile& item = list[static_cast<size_t>(i)];
    EXPECT_EQ(list.path(item), paths[static_cast<size_t>(i)]);
    EXPECT_EQ(item.is_directory(), i % 7 == 0);
    EXPECT_EQ(item.is_link(), i % 5 == 0);
    const SysFileInfo info = item.Info();
    EXPECT_EQ(info.inode, static_cast<uint64_t>(i) << 40);
    EXPECT_EQ(info.group, static_cast<uint32_t>(i));
    EXPECT_EQ(info.write_seconds, -1 - i);
    EXPECT_EQ(info.write_nanoseconds, 999999999u - static_cast<uint32_t>(i));
    EXPECT_EQ(info.known,
              static_cast<uint32_t>(KELPRA_INFO_ID | KELPRA_INFO_POSIX | KELPRA_INFO_TIME));
    const BackFileHeader header = list.Header(item);
    // Building the string stops at the first zero, so this also proves the path is terminated at
    // its right length.
    EXPECT_EQ(std::string(header.path), paths[static_cast<size_t>(i)]);
    EXPECT_EQ(header.size(), (uint64_t{static_cast<uint32_t>(i % 3)} << 32) |
                                 (0xFFFFFFF0u - static_cast<uint32_t>(i)));
    // A link has no kind of its own here: item 5 is stored as a file, item 35 as a directory.
    EXPECT_EQ(header.kind, i % 7 == 0 ? kKindDirectory : kKindFile);
    // The checksum covers the path's bytes alone, without the terminating zero.
    EXPECT_EQ(header.path_crc, crc32(header.path, static_cast<uint32_t>(paths[i].size())));
    EXPECT_EQ(header.creation_time.milliseconds, i % 1000);
    EXPECT_EQ(header.last_write_time.year, 2003);
  }
}

}  // namespace
}  // namespace vornu
