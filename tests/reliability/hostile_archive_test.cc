// Damaged and hostile archives beyond the crafted paths of the archive
// tests: size and count fields far beyond the data, and a small archive cut
// at every byte. Nothing is written outside the target, every problem is
// reported, and memory stays bounded: on the job's thread alone and with
// its pool.
#include <cstdio>

#include "archive_fixture.h"
#include "peak_memory.h"

namespace vornu_test {
namespace {

class HostileArchiveTest : public ArchiveTest, public ::testing::WithParamInterface<int> {
 protected:
  // Restores bytes into a fresh target beside a sentinel; returns the
  // messages. The sentinel must not change.
  std::vector<std::string> RestoreBeside(const std::string& bytes, const std::string& name) {
    const fs::path archive = Work() / "hostile.bkp";
    WriteFileBytes(archive, bytes);
    const std::vector<std::string> all = Restore(archive, Dir("out") / name);
    EXPECT_EQ(TreeOf(Dir("sentinel")), sentinel_) << name;
    EXPECT_TRUE(!all.empty() && all.back() == Gbk("还原完成.")) << name;
    return all;
  }
  void SetUp() override {
    ArchiveTest::SetUp();
    UseThreads(GetParam());
    MakeFile(Dir("sentinel") / "keep", 4, NoonDaysAgo(0));
    sentinel_ = TreeOf(Dir("sentinel"));
  }
  std::map<std::string, std::string> sentinel_;
};

TEST_P(HostileArchiveTest, FieldsBeyondTheDataAreReported) {
  const ArchiveEntry good{"\\good", 0, "data"};
  std::string huge_size = Archive({good, {"\\next", 0, "more"}});
  for (int i = 0; i < 8; ++i) huge_size[8 + 256 + i] = i == 7 ? '\x7F' : '\xFF';
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;  // UTF-8, after the archive path
  } cases[] = {
      {"size beyond the data", huge_size, " 读取文件失败."},
      {"count near 2^31", Archive({good}, 0x7FFFFFFF), " 读取文件失败."},
      {"negative count", Archive({good}, -2), ""},
  };
  const long rss_before = PeakMemoryKb();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> all = RestoreBeside(c.bytes, c.name);
    if (!c.message.empty()) {
      EXPECT_TRUE(Contains(all, Gbk((Work() / "hostile.bkp").string() + c.message)));
    }
    EXPECT_FALSE(fs::exists(Dir("out") / c.name / "next"));
  }
  // Nothing is sized by a field of the archive.
  EXPECT_LT(PeakMemoryKb() - rss_before, 64 * 1024);
}

TEST_P(HostileArchiveTest, ArchiveCutAtEveryByte) {
  const std::string whole = Archive({{"\\dir", 0x10, ""},
                                     {"\\dir\\a.txt", 0, "alpha"},
                                     {"\\dir\\b.bin", 0, std::string(40, 'b')}});
  const long rss_before = PeakMemoryKb();
  int cuts = 0;
  for (size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    const std::string name = "cut" + std::to_string(length);
    const std::vector<std::string> all = RestoreBeside(whole.substr(0, length), name);
    // Each cut stops the restore with one of the reasons of a damaged archive.
    const std::string path = (Work() / "hostile.bkp").string();
    const bool reported = Contains(all, Gbk(path + " 读取源文件数量失败.")) ||
                          Contains(all, Gbk(path + " 读取文件失败.")) ||
                          Contains(all, Gbk(path + " 文件头CRC校验失败."));
    EXPECT_TRUE(reported);
    if (length >= 8 + 320 + 320 + 5) {
      EXPECT_EQ(ReadFileBytes(Dir("out") / name / "dir" / "a.txt"), "alpha");
    }
    fs::remove_all(Dir("out") / name);
    ++cuts;
  }
  EXPECT_LT(PeakMemoryKb() - rss_before, 64 * 1024);
  std::printf("[figure] archive cut at each of %d bytes: 0 writes outside the target\n", cuts);
}

INSTANTIATE_TEST_SUITE_P(Threads, HostileArchiveTest, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& threads) {
                           return threads.param == 1 ? std::string("OneThread")
                                                     : std::string("Pool");
                         });

}  // namespace
}  // namespace vornu_test
