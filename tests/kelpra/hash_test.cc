// Content checksums: XXH64 in pieces, and copies hashed as they go, of the
// destination (the new file's own pages) or of the source, across the
// pieces the copy is cut into.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "kelpra.h"
#include "work_dir.h"

namespace {

using vornu_test::ReadFileBytes;
using vornu_test::WorkDir;
using vornu_test::WriteFileBytes;

TEST(Hash, PiecesGiveTheValueOfTheWhole) {
  const std::string data = "the quick brown fox jumps over the lazy dog, twice over";
  for (const size_t cut : {size_t{0}, size_t{1}, size_t{31}, size_t{32}, data.size()}) {
    SysHash hash;
    sys_HashStart(&hash);
    sys_HashAdd(&hash, data.data(), cut);
    sys_HashAdd(&hash, data.data() + cut, data.size() - cut);
    EXPECT_EQ(sys_HashValue(&hash), XXH64(data.data(), data.size(), 0)) << cut;
  }
  SysHash empty;
  sys_HashStart(&empty);
  EXPECT_EQ(sys_HashValue(&empty), 0xEF46DB3751D8E999ull);
}

TEST(Hash, HashedCopiesAddEveryByteCopied) {
  WorkDir work(false);
  const struct {
    size_t size;
    uint64_t count;  // asked for; more than size: the source ends early
  } cases[] = {{0, 0},
               {1, 1},
               {(1 << 20) + 3, (1 << 20) + 3},
               {(20 << 20) + 5, (20 << 20) + 5},
               {(3 << 20) + 1, (4 << 20)}};
  int n = 0;
  for (const auto& c : cases) {
    {
      SCOPED_TRACE(std::to_string(c.size));
      std::string data(c.size, '\0');
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 12));
      const std::string from_path = work / ("from" + std::to_string(n));
      const std::string to_path = work / ("to" + std::to_string(n++));
      WriteFileBytes(from_path, data);
      FILE* from = sys_OpenFile(from_path.c_str(), "rb");
      FILE* to = sys_CreateNewFile(to_path.c_str());
      ASSERT_NE(from, nullptr);
      ASSERT_NE(to, nullptr);
      SysHash hash;
      sys_HashStart(&hash);
      uint64_t copied = 0;
      const int32_t status = sys_CopyFileDataHashed(from, to, c.count, &copied, &hash);
      ASSERT_NE(status, 0);
      // -1: the rest by hand, as the module does.
      std::string rest(1 << 16, '\0');
      while (status == -1) {
        const size_t got = std::fread(rest.data(), 1, rest.size(), from);
        if (got == 0) break;
        ASSERT_EQ(std::fwrite(rest.data(), 1, got, to), got);
        sys_HashAdd(&hash, rest.data(), got);
        copied += got;
      }
      std::fclose(from);
      ASSERT_EQ(std::fclose(to), 0);
      EXPECT_EQ(copied, c.size);
      EXPECT_EQ(ReadFileBytes(to_path), data);
      EXPECT_EQ(sys_HashValue(&hash), XXH64(data.data(), data.size(), 0));
    }
  }
}

}  // namespace
