// The rule file data/vornu.dat below the host's current directory: version
// 2001, the two counts, then the records byte for byte.
#include <cstdio>
#include <cstring>
#include <memory>

#include "kelpra.h"
#include "manager.h"
#include "trace.h"
#include "unique_file.h"

namespace vornu {

namespace {

constexpr int32_t kRuleFileVersion = 2001;
constexpr int kPathBufferSize = 256;
constexpr char kRuleFileName[] = KELPRA_PATH_SEP_STR "data" KELPRA_PATH_SEP_STR "vornu.dat";
constexpr char kTempSuffix[] = ".tmp";

// The rule file's name, at most 255 bytes; false when it does not fit.
bool BuildRuleFileName(char (&name)[kPathBufferSize]) {
  char directory[kPathBufferSize] = {};
  if (sys_GetCurrentPath(directory, sizeof directory) != 0) return false;
  const int length = std::snprintf(name, sizeof name, "%s%s", directory, kRuleFileName);
  return length > 0 && length < kPathBufferSize;
}

template <typename T>
bool ReadValue(FILE* file, T& value) {
  return std::fread(&value, sizeof value, 1, file) == 1;
}

template <typename T>
bool WriteValue(FILE* file, const T& value) {
  return sys_WriteFile(file, &value, sizeof value) == 0;
}

// Appends up to count records; false when one is cut short.
template <typename Record>
bool ReadRecords(FILE* file, int32_t count,
                 std::vector<std::unique_ptr<StoredRule<Record>>>& rules) {
  for (int32_t i = 0; i < count; ++i) {
    auto stored = std::make_unique<StoredRule<Record>>();
    if (std::fread(&stored->record, sizeof(Record), 1, file) != 1) return false;
    rules.push_back(std::move(stored));
  }
  return true;
}

template <typename Record>
bool WriteRecords(FILE* file, const std::vector<std::unique_ptr<StoredRule<Record>>>& rules) {
  for (const auto& stored : rules) {
    if (sys_WriteFile(file, &stored->record, sizeof(Record)) != 0) return false;
  }
  return true;
}

}  // namespace

void CFileManage::ReadConfig() {
  static constexpr char kWhere[] = "CFileManage::ReadConfig";
  char name[kPathBufferSize] = {};
  if (!BuildRuleFileName(name)) {
    VORNU_TRACE_ERROR(kSourceManage, kWhere, "open file error: %s", name);
    return;
  }
  VORNU_TRACE_INFO("CFileManage::ReadConfig()");

  UniqueFile file(sys_OpenFile(name, "rb"));
  if (!file) {
    VORNU_TRACE_ERROR(kSourceManage, kWhere, "open file error: %s", name);
    return;
  }
  int32_t version = 0;
  if (!ReadValue(file.get(), version) || version != kRuleFileVersion) {
    VORNU_TRACE_ERROR(kSourceManage, kWhere, "file '%s' version error.", name);
    return;
  }
  int32_t clear_count = 0;
  int32_t backup_count = 0;
  if (!ReadValue(file.get(), clear_count) || !ReadValue(file.get(), backup_count)) {
    VORNU_TRACE_ERROR(kSourceManage, kWhere, "read file error: %s", name);
    return;
  }

  ManagerLock hold(rules_.lock());
  if (!ReadRecords(file.get(), clear_count, rules_.clear_rules())) {
    rules_.MarkUnsaved();
    VORNU_TRACE_ERROR(kSourceManage, kWhere, "read error: %s", name);
  }
  if (!ReadRecords(file.get(), backup_count, rules_.backup_rules())) {
    rules_.MarkUnsaved();
    VORNU_TRACE_ERROR(kSourceManage, kWhere, "read error: %s", name);
  }
  file.reset();
  VORNU_TRACE_INFO("CFileManage::ReadConfig() Finished.");
}

bool CFileManage::SaveConfig() {
  static constexpr char kWhere[] = "CFileManage::SaveConfig";
  char name[kPathBufferSize] = {};
  char temp_name[kPathBufferSize + sizeof kTempSuffix] = {};
  if (!BuildRuleFileName(name)) {
    VORNU_TRACE_ERROR(kSourceManage, kWhere, "open file error: %s", name);
    return false;
  }
  std::snprintf(temp_name, sizeof temp_name, "%s%s", name, kTempSuffix);
  VORNU_TRACE_INFO("CFileManage::SaveConfig()");

  // Written beside the rule file and renamed over it: a crash or a full
  // disk leaves the old file or the new one, never a torn one.
  UniqueFile file(sys_OpenFile(temp_name, "wb"));
  if (!file) {
    VORNU_TRACE_ERROR(kSourceManage, kWhere, "open file error: %s", name);
    return false;
  }
  bool written = false;
  {
    ManagerLock hold(rules_.lock());
    const int32_t clear_count = static_cast<int32_t>(rules_.clear_rules().size());
    const int32_t backup_count = static_cast<int32_t>(rules_.backup_rules().size());
    written = WriteValue(file.get(), kRuleFileVersion) && WriteValue(file.get(), clear_count) &&
              WriteValue(file.get(), backup_count) &&
              WriteRecords(file.get(), rules_.clear_rules()) &&
              WriteRecords(file.get(), rules_.backup_rules());
  }
  written = written && sys_FlushFile(file.get()) == 0;
  written = (std::fclose(file.release()) == 0) && written;
  if (!written || sys_ReplaceFile(temp_name, name) != 0) {
    sys_DeleteFile(temp_name);
    VORNU_TRACE_ERROR(kSourceManage, kWhere, "write file error: %s", name);
    return false;
  }
  VORNU_TRACE_INFO("CFileManage::SaveConfig() Finished.");
  return true;
}

void CFileManage::SaveConfigIfChanged() {
  if (!rules_.TakeUnsaved()) return;
  if (!SaveConfig()) rules_.MarkUnsaved();
}

}  // namespace vornu
