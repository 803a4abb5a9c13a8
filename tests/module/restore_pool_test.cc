// A restore on the job's pool restores what the job's thread alone does,
// with the same messages in the same order, whatever entries share names.
#include <string>
#include <vector>

#include "archive_fixture.h"

namespace vornu_test {
namespace {

class RestorePoolTest : public ArchiveTest {
 protected:
  struct Outcome {
    std::map<std::string, std::string> tree;
    // The items' announcements, and every other message: each in its own
    // order (with the pool, what became of a file is told after the
    // announcements that followed it).
    std::vector<std::string> announced;
    std::vector<std::string> told;
  };
  // Restores bytes with `threads` into a fresh target "out".
  Outcome RestoreWith(int threads, const std::string& bytes) {
    UseThreads(threads);
    fs::remove_all(Dir("out"));
    const fs::path archive = Work() / "pool.bkp";
    WriteFileBytes(archive, bytes);
    Messages();
    EXPECT_EQ(vornu_restore(archive.string().c_str(), Dir("out").string().c_str()), VORNU_OK);
    Outcome outcome;
    const std::string announcement = Gbk("正在恢复 ");
    for (std::string& text : MessagesUntilAny({"还原完成.", "还原完成, 3 个文件内容校验和不符."})) {
      (text.starts_with(announcement) ? outcome.announced : outcome.told).push_back(text);
    }
    EXPECT_TRUE(WaitIdle());
    outcome.tree = TreeOf(Dir("out"));
    return outcome;
  }
};

ArchiveEntry Checked(const std::string& path, const std::string& data, bool flipped = false) {
  ArchiveEntry entry{path, 0, data};
  Extras extras;
  extras.flags = 4;
  extras.checksum = Xxh64(data) ^ (flipped ? 1 : 0);
  entry.extras = extras;
  return entry;
}

TEST_F(RestorePoolTest, EqualsTheOneThreadRestoreWithNamesSharedAndChecksumsFailing) {
  std::vector<ArchiveEntry> entries = {{"\\d", 0x10, ""}};
  for (int dir = 0; dir < 4; ++dir) entries.push_back({"\\d\\s" + std::to_string(dir), 0x10, ""});
  // Enough small files for several batches, empty ones among them.
  for (int i = 0; i < 300; ++i) {
    const std::string path = "\\d\\s" + std::to_string(i % 4) + "\\f" + std::to_string(i);
    entries.push_back(Checked(path, std::string(static_cast<size_t>(i * 37 % 9000), 'a' + i % 26)));
    if (i % 50 == 7) entries.push_back({path + ".empty", 0, ""});
  }
  std::string big(3 * 1024 * 1024 + 5, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  const std::vector<ArchiveEntry> shared_names = {
      Checked("\\d\\big.bin", big),                                  // streamed to one helper
      Checked("\\d\\bad.txt", "flipped", true),                      // mismatch, small
      Checked("\\d\\bigbad.bin", big.substr(0, 2 << 20 | 1), true),  // mismatch, streamed
      {"\\d\\twice.txt", 0, "first"},                                // the same path twice
      {"\\d\\fd", 0, "a file first"},                                // a file, then a directory
      {"\\d\\df", 0x10, ""},                                         // a directory, then a file
      {"\\d\\Case.txt", 0, "upper"},                                 // names only case tells apart
      {"\\d\\case.txt", 0, "lower"},
      {"\\d\\twice.txt", 0, "second"},
      {"\\d\\fd", 0x10, ""},
      {"\\d\\fd\\inner", 0, "below a file"},
      {"\\d\\df", 0, "over a directory"},
      Checked("\\d\\s0\\f0", "written again, and flipped", true),
  };
  entries.insert(entries.end(), shared_names.begin(), shared_names.end());
  for (int i = 0; i < 40; ++i) entries.push_back({"\\d\\s3\\late" + std::to_string(i), 0, "late"});
  const std::string bytes = Archive(entries);

  const Outcome alone = RestoreWith(1, bytes);
  const auto name = [](const char* generic) { return fs::path(generic).make_preferred().string(); };
  ASSERT_EQ(alone.tree.at(name("d/twice.txt")), "second");
  ASSERT_EQ(alone.tree.at(name("d/big.bin")), big);
  ASSERT_EQ(alone.told.back(), Gbk("还原完成, 3 个文件内容校验和不符."));
  for (const int threads : {2, 4}) {
    SCOPED_TRACE(threads);
    const Outcome pooled = RestoreWith(threads, bytes);
    EXPECT_EQ(pooled.tree, alone.tree);
    EXPECT_EQ(pooled.announced, alone.announced);
    EXPECT_EQ(pooled.told, alone.told);
  }
}

}  // namespace
}  // namespace vornu_test
