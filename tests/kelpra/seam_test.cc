// The seam: replaced entries take over the sys_ calls, null entries and a
// null table give the platform's own back, and sys_WriteFile reports a short
// write.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "kelpra.h"
#include "work_dir.h"

namespace {

uint32_t FixedTick() { return 42; }
void FixedLocalTime(SysTime* now) { *now = SysTime{2030, 1, 2, 1, 3, 4, 5, 6}; }
size_t HalfWrite(FILE* file, const void* data, size_t size) {
  return std::fwrite(data, 1, size / 2, file);
}
int32_t FailingRename(const char*, const char*) { return -1; }

TEST(Seam, ReplacedEntriesTakeOverAndNullOnesAreThePlatformsOwn) {
  vornu_test::WorkDir dir;
  const std::string from = (dir.path() / "from").string();
  const std::string to = (dir.path() / "to").string();

  SysSeam seam{};
  seam.get_tick_count = &FixedTick;
  seam.get_local_time = &FixedLocalTime;
  seam.write_file = &HalfWrite;
  seam.replace_file = &FailingRename;
  sys_SetSeam(&seam);
  EXPECT_EQ(sys_GetTickCount(), 42u);
  SysTime now{};
  sys_GetLocalTime(&now);
  EXPECT_EQ(now.year, 2030);
  EXPECT_EQ(now.second, 5);
  // The entries left null stay the platform's own: open and flush work.
  FILE* file = sys_OpenFile(from.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(sys_WriteFile(file, "abcd", 4), -1) << "a short write is a failed one";
  EXPECT_EQ(sys_WriteFile(file, "", 0), 0);
  EXPECT_EQ(sys_FlushFile(file), 0);
  std::fclose(file);
  EXPECT_EQ(std::filesystem::file_size(from), 2u);
  EXPECT_EQ(sys_ReplaceFile(from.c_str(), to.c_str()), -1);
  EXPECT_TRUE(std::filesystem::exists(from));

  sys_SetSeam(nullptr);
  EXPECT_NE(sys_GetTickCount(), 42u);
  sys_GetLocalTime(&now);
  EXPECT_NE(now.year, 2030);
  file = sys_OpenFile(from.c_str(), "ab");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(sys_WriteFile(file, "abcd", 4), 0);
  EXPECT_EQ(sys_WriteFile(nullptr, "abcd", 4), -1);
  std::fclose(file);
  EXPECT_EQ(std::filesystem::file_size(from), 6u);
  EXPECT_EQ(sys_ReplaceFile(from.c_str(), to.c_str()), 0);
  EXPECT_TRUE(std::filesystem::exists(to));

  // sys_GetNativeSeam hands out the platform's own, for a replacement to
  // call through.
  SysSeam native{};
  sys_GetNativeSeam(&native);
  ASSERT_NE(native.get_tick_count, nullptr);
  EXPECT_NE(native.get_tick_count(), 0u);
}

}  // namespace
