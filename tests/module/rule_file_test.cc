// The rule file: its bytes, damaged files, and rules across restarts.
#include <filesystem>

#include "host_fixture.h"
#include "seam_clock.h"

namespace vornu_test {
namespace {

namespace fs = std::filesystem;

std::string Int32Bytes(int32_t value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename Record>
std::string RecordBytes(const Record& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

class RuleFileTest : public HostTest {
 protected:
  // Writes a rule file by hand and loads it.
  void LoadFile(const std::string& bytes) {
    WriteFileBytes(RuleFile(), bytes);
    Init();
  }
};

TEST_F(RuleFileTest, EmptyRuleSetIsTwelveBytes) {
  Init();
  ClearRule rule = MakeClearRule();
  ASSERT_EQ(vornu_add_clear(&rule), VORNU_OK);
  ASSERT_EQ(vornu_del_rule(rule.id), VORNU_OK);
  Deinit();
  EXPECT_EQ(ReadFileBytes(RuleFile()), Int32Bytes(2001) + Int32Bytes(0) + Int32Bytes(0));
}

TEST_F(RuleFileTest, OneRuleOfEachKindIsWrittenByteForByteAndReadBack) {
  Init();
  ClearRule clear = MakeClearRule();
  clear.path[250] = 'q';  // bytes after a terminator are kept
  BackupRule backup = MakeBackupRule();
  backup.enable = 0;
  ASSERT_EQ(vornu_add_clear(&clear), VORNU_OK);
  ASSERT_EQ(vornu_add_backup(&backup), VORNU_OK);
  Deinit();
  const std::string bytes = ReadFileBytes(RuleFile());
  ASSERT_EQ(bytes.size(), 1016u);
  EXPECT_EQ(bytes, Int32Bytes(2001) + Int32Bytes(1) + Int32Bytes(1) + RecordBytes(clear) +
                       RecordBytes(backup));
  EXPECT_FALSE(fs::exists(RuleFile() + ".tmp"));

  Init();
  ClearRule clear_back{};
  BackupRule backup_back{};
  ASSERT_EQ(vornu_get_clear(1, &clear_back), VORNU_OK);
  ASSERT_EQ(vornu_get_backup(2, &backup_back), VORNU_OK);
  EXPECT_EQ(RecordBytes(clear_back), RecordBytes(clear));
  EXPECT_EQ(RecordBytes(backup_back), RecordBytes(backup));
  EXPECT_EQ(vornu_get_clear_list(nullptr), 1);
  EXPECT_EQ(vornu_get_backup_list(nullptr), 1);
}

TEST_F(RuleFileTest, DamagedFilesLoadWhatIsWholeAndAreTraced) {
  ClearRule clear{};
  clear.id = 10;
  ClearRule clear_11 = clear;
  clear_11.id = 11;
  BackupRule backup{};
  backup.id = 20;
  const std::string head = Int32Bytes(2001);
  const struct {
    const char* name;
    std::string bytes;
    int32_t clear_loaded;
    int32_t backup_loaded;
    std::vector<std::string> errors;  // texts after the location prefix
  } cases[] = {
      {"wrong version",
       Int32Bytes(2000) + Int32Bytes(0) + Int32Bytes(0),
       0,
       0,
       {"file '%s' version error."}},
      {"cut version", "\xD1\x07", 0, 0, {"file '%s' version error."}},
      {"cut counts", head + Int32Bytes(1) + "\x01", 0, 0, {"read file error: %s"}},
      {"third cleanup rule cut, backups announced",
       head + Int32Bytes(3) + Int32Bytes(1) + RecordBytes(clear) + RecordBytes(clear_11) +
           RecordBytes(clear).substr(0, 100),
       2,
       0,
       {"read error: %s", "read error: %s"}},
      {"more backups announced than held",
       head + Int32Bytes(1) + Int32Bytes(5) + RecordBytes(clear) + RecordBytes(backup),
       1,
       1,
       {"read error: %s"}},
      {"negative counts", head + Int32Bytes(-4) + Int32Bytes(-1), 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetTrace();
    LoadFile(c.bytes);
    EXPECT_EQ(vornu_get_clear_list(nullptr), c.clear_loaded);
    EXPECT_EQ(vornu_get_backup_list(nullptr), c.backup_loaded);
    std::vector<std::string> errors = TraceTexts(2);
    // Each is also kept aside before anything is written over it.
    ASSERT_EQ(errors.size(), c.errors.size() + 1);
    EXPECT_NE(errors.back().find(") file '" + RuleFile() + "' cannot be read whole; kept as '" +
                                 RuleFile() + ".damaged-"),
              std::string::npos)
        << errors.back();
    for (size_t i = 0; i < c.errors.size(); ++i) {
      std::string expected = c.errors[i];
      expected.replace(expected.find("%s"), 2, RuleFile());
      EXPECT_TRUE(errors[i].starts_with("File:manage CFileManage::ReadConfig(Line:")) << errors[i];
      EXPECT_TRUE(errors[i].ends_with(") " + expected)) << errors[i];
    }
    Deinit();
  }
}

// The only copy of a damaged file is kept aside byte for byte before the
// first write over it, and that write is a whole new file.
TEST_F(RuleFileTest, ADamagedFileIsKeptAsideBeforeTheNextSaveWritesAWholeOne) {
  Init();
  ClearRule clear = MakeClearRule();
  BackupRule backup = MakeBackupRule();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(vornu_add_clear(&clear), VORNU_OK);
  ASSERT_EQ(vornu_add_backup(&backup), VORNU_OK);
  Deinit();
  const std::string good = ReadFileBytes(RuleFile());
  ASSERT_EQ(good.size(), 12u + 2 * 440 + 564);
  const auto flipped = [&](size_t at, char bits) {
    std::string bytes = good;
    bytes[at] = static_cast<char>(bytes[at] ^ bits);
    return bytes;
  };
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"cut inside a record", good.substr(0, 12 + 440 + 100)},
      {"flipped count", flipped(4, 0x01)},  // 2 cleanup rules read as 3
      {"flipped record byte", flipped(12 + 440 + 3, static_cast<char>(0x80))},  // an id < 0
      {"trailing bytes", good + "tail"},
      {"wrong version", flipped(0, 0x01)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(work_->path() / "data")) fs::remove(entry);
    LoadFile(c.bytes);
    Messages();
    ClearRule added = MakeClearRule();
    ASSERT_EQ(vornu_add_clear(&added), VORNU_OK);
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(work_->path() / "data")) {
      if (entry.path().filename().string().starts_with("vornu.dat.damaged-")) {
        kept.push_back(entry.path());
      }
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(ReadFileBytes(kept[0]), c.bytes);
    EXPECT_EQ(Messages(),
              std::vector<std::string>{Utf8ToGbk("规则文件:" + RuleFile() +
                                                 " 已损坏, 原文件另存为:" + kept[0].string())});
    const std::string written = ReadFileBytes(RuleFile());
    const int32_t clear_count = vornu_get_clear_list(nullptr);
    const int32_t backup_count = vornu_get_backup_list(nullptr);
    EXPECT_EQ(written.substr(0, 12),
              Int32Bytes(2001) + Int32Bytes(clear_count) + Int32Bytes(backup_count));
    EXPECT_EQ(written.size(), 12u + 440u * clear_count + 564u * backup_count);
    Deinit();
    // Kept once: a later start reads the whole new file and keeps nothing more.
    Init();
    ASSERT_EQ(vornu_add_clear(&added), VORNU_OK);
    Deinit();
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(work_->path() / "data")) {
      files += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(files, 2u);
  }
}

TEST_F(RuleFileTest, CutFileIsRewrittenWithTheTrueCountsAtTheNextSave) {
  ClearRule clear{};
  clear.id = 3;
  const std::string announced =
      Int32Bytes(2001) + Int32Bytes(2) + Int32Bytes(0) + RecordBytes(clear);
  LoadFile(announced + "cut");
  Deinit();  // the partial read left the rules marked as changed
  EXPECT_EQ(ReadFileBytes(RuleFile()),
            Int32Bytes(2001) + Int32Bytes(1) + Int32Bytes(0) + RecordBytes(clear));
}

TEST_F(RuleFileTest, WrongVersionIsLeftAsItIsUntilRulesChange) {
  const std::string foreign = Int32Bytes(2000) + "foreign";
  LoadFile(foreign);
  Deinit();
  EXPECT_EQ(ReadFileBytes(RuleFile()), foreign);
}

TEST_F(RuleFileTest, MissingFileIsTheNormalFirstStart) {
  Init();
  EXPECT_EQ(vornu_get_clear_list(nullptr), 0);
  const std::vector<std::string> errors = TraceTexts(2);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].ends_with(") open file error: " + RuleFile())) << errors[0];
}

TEST_F(RuleFileTest, FailedWriteKeepsTheOldFileWhole) {
  Init();
  ClearRule rule = MakeClearRule();
  ASSERT_EQ(vornu_add_clear(&rule), VORNU_OK);
  Deinit();
  const std::string old_bytes = ReadFileBytes(RuleFile());

  Init();
  fs::create_directory(RuleFile() + ".tmp");  // the write beside the file cannot start
  ForgetTrace();
  Messages();
  // Not acknowledged: the change is not on disk. It stays in memory, and
  // the save at deinit tries again.
  EXPECT_EQ(vornu_del_rule(rule.id), VORNU_FAIL);
  EXPECT_EQ(vornu_get_clear_list(nullptr), 0);
  EXPECT_EQ(Messages().back(),
            Utf8ToGbk("保存规则文件:" + RuleFile() + " 失败, 规则修改尚未保存."));
  Deinit();
  EXPECT_EQ(ReadFileBytes(RuleFile()), old_bytes);
  const std::vector<std::string> errors = TraceTexts(2);
  ASSERT_EQ(errors.size(), 2u);
  for (const std::string& error : errors) {
    EXPECT_TRUE(error.starts_with("File:manage CFileManage::SaveConfig(Line:")) << error;
    EXPECT_TRUE(error.ends_with(") open file error: " + RuleFile())) << error;
  }
}

// Each write, flush and rename step of a save failed in turn, once and for
// good (a full disk fails every write from the first): the old file stays
// whole with nothing left beside it, and the next save writes the new rules
// unless the fault stays.
TEST_F(RuleFileTest, EveryFailedStepOfASaveKeepsTheOldFileWhole) {
  // The update's result: 0 only once its write is on disk.
  const auto save = [&](const char* desc) {
    Init();
    ClearRule rule{};
    if (vornu_get_clear(1, &rule) != VORNU_OK) {
      rule = MakeClearRule();
      EXPECT_EQ(vornu_add_clear(&rule), VORNU_OK);
    }
    SetText(rule.desc, desc);
    const int32_t updated = vornu_update_clear(&rule);
    Deinit();
    return updated;
  };
  const auto data_entries = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(work_->path() / "data")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  };
  save("old");
  const std::string old_bytes = ReadFileBytes(RuleFile());
  save("new");
  const std::string new_bytes = ReadFileBytes(RuleFile());
  ASSERT_NE(old_bytes, new_bytes);

  FileFaults faults("vornu.dat");
  WriteFileBytes(RuleFile(), old_bytes);
  ASSERT_EQ(save("new"), VORNU_OK);
  const long steps[] = {faults.Count(FileFaults::kWrite), faults.Count(FileFaults::kFlush),
                        faults.Count(FileFaults::kRename)};
  ASSERT_GT(steps[0], 0);
  ASSERT_EQ(steps[1], 1);
  ASSERT_EQ(steps[2], 1);
  const char* const kNames[] = {"write", "flush", "rename"};
  for (int step = 0; step < FileFaults::kSteps; ++step) {
    for (long at = 1; at <= steps[step]; ++at) {
      for (bool always : {false, true}) {
        SCOPED_TRACE(std::string(kNames[step]) + " #" + std::to_string(at) +
                     (always ? " always" : " once"));
        faults.FailAt(static_cast<FileFaults::Step>(step), at, always);
        WriteFileBytes(RuleFile(), old_bytes);
        // The update's write fails: not acknowledged, the old file whole;
        // the retry at deinit writes the new rules unless the fault stays.
        EXPECT_EQ(save("new"), VORNU_FAIL);
        EXPECT_EQ(ReadFileBytes(RuleFile()), always ? old_bytes : new_bytes);
        EXPECT_EQ(data_entries(), std::vector<std::string>{"vornu.dat"});
        EXPECT_EQ(save("new"), always ? VORNU_FAIL : VORNU_OK);
        EXPECT_EQ(ReadFileBytes(RuleFile()), always ? old_bytes : new_bytes);
        EXPECT_EQ(data_entries(), std::vector<std::string>{"vornu.dat"});
      }
    }
  }
}

// The rule file's name is limited to 255 bytes: a host whose directory
// makes it longer is told that its changes cannot be saved.
TEST_F(RuleFileTest, ARuleFilePathBeyond255BytesIsReportedNotAcknowledged) {
  fs::path deep = work_->path();
  while (deep.string().size() < 260) deep /= std::string(40, 'd');
  fs::create_directories(deep / "data");
  ClearRule rule = MakeClearRule();
  fs::current_path(deep);
  Init();
  Messages();
  EXPECT_EQ(vornu_add_clear(&rule), VORNU_FAIL);
  EXPECT_EQ(Messages(), std::vector<std::string>{Utf8ToGbk("规则文件路径超过255字节, 无法保存.")});
  Deinit();
  fs::current_path(work_->path());
  EXPECT_FALSE(fs::exists(deep / "data" / "vornu.dat"));
}

TEST_F(RuleFileTest, MissingDataDirectoryMeansNoFileIsWritten) {
  fs::remove_all(work_->path() / "data");
  Init();
  ClearRule rule = MakeClearRule();
  // A change that cannot reach the disk is not acknowledged.
  EXPECT_EQ(vornu_add_clear(&rule), VORNU_FAIL);
  Deinit();
  EXPECT_FALSE(fs::exists(work_->path() / "data"));
  const std::vector<std::string> errors = TraceTexts(2);
  ASSERT_EQ(errors.size(), 3u);  // the read, the add's write, the retry at deinit
  EXPECT_TRUE(errors[1].ends_with(") open file error: " + RuleFile())) << errors[1];
  EXPECT_TRUE(errors[2].ends_with(") open file error: " + RuleFile())) << errors[2];
}

}  // namespace
}  // namespace vornu_test
