// The rule file data/vornu.dat below the host's current directory: version
// 2001, the two counts, then the records byte for byte.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "kelpra.h"
#include "manager.h"
#include "messages.h"
#include "report_msg.h"
#include "rule_check.h"
#include "trace.h"
#include "unique_file.h"

namespace vornu {

namespace {

constexpr int32_t kRuleFileVersion = 2001;
constexpr int kPathBufferSize = 256;
constexpr char kRuleFileName[] = KELPRA_PATH_SEP_STR "data" KELPRA_PATH_SEP_STR "vornu.dat";
constexpr char kTempSuffix[] = ".tmp";
constexpr char kSideFileName[] = KELPRA_PATH_SEP_STR "data" KELPRA_PATH_SEP_STR "vornu.ext";

// The rule file's name, at most 255 bytes; false when it does not fit.
bool BuildRuleFileName(char (&name)[kPathBufferSize]) {
  char directory[kPathBufferSize] = {};
  if (sys_GetCurrentPath(directory, sizeof directory) != 0) return false;
  const int length = std::snprintf(name, sizeof name, "%s%s", directory, kRuleFileName);
  return length > 0 && length < kPathBufferSize;
}

// The side file's name beside the rule file; false when it does not fit.
bool BuildSideFileName(std::string* name) {
  char directory[kPathBufferSize] = {};
  if (sys_GetCurrentPath(directory, sizeof directory) != 0) return false;
  *name = std::string(directory) + kSideFileName;
  return name->size() < kPathBufferSize;
}

// Writes text to name + ".tmp", flushes it and renames it over name.
bool ReplaceWhole(const std::string& name, const std::string& text) {
  const std::string temp = name + kTempSuffix;
  UniqueFile file(sys_OpenFile(temp.c_str(), "wb"));
  if (!file) return false;
  bool written = text.empty() || sys_WriteFile(file.get(), text.data(), text.size()) == 0;
  written = written && sys_FlushFile(file.get()) == 0;
  written = (std::fclose(file.release()) == 0) && written;
  if (!written || sys_ReplaceFile(temp.c_str(), name.c_str()) != 0) {
    sys_DeleteFile(temp.c_str());
    return false;
  }
  return true;
}

template <typename Record>
bool HoldsId(const std::vector<Record>& records, int32_t id) {
  return std::any_of(records.begin(), records.end(),
                     [id](const Record& record) { return record.id == id; });
}

template <typename T>
bool WriteValue(FILE* file, const T& value) {
  return sys_WriteFile(file, &value, sizeof value) == 0;
}

template <typename Record>
bool WriteRecords(FILE* file, const std::vector<Record>& records) {
  for (const Record& record : records) {
    if (sys_WriteFile(file, &record, sizeof(Record)) != 0) return false;
  }
  return true;
}

}  // namespace

namespace {

// Whether the records read are whole in themselves: a positive identifier
// seen once, every text terminated. A flipped byte elsewhere cannot be told.
bool RecordIntact(const ClearRule& rule) {
  return rule.id > 0 && IsTerminated(rule.path) && IsTerminated(rule.desc) &&
         IsTerminated(rule.ext) && IsTerminated(rule.size_filter) &&
         IsTerminated(rule.date_filter) && IsTerminated(rule.time_filter);
}
bool RecordIntact(const BackupRule& rule) {
  return rule.id > 0 && IsTerminated(rule.desc) && IsTerminated(rule.source) &&
         IsTerminated(rule.target);
}

// Appends up to count records from bytes at *at; false when one is cut short
// or is not whole in itself. Such a record is left out: no rule of this
// module has it, so writing it back would keep the file damaged for ever,
// and the copy kept aside holds it byte for byte.
template <typename Record>
bool ReadRecords(const std::string& bytes, size_t* at, int32_t count, std::set<int32_t>* ids,
                 std::vector<std::unique_ptr<StoredRule<Record>>>& rules) {
  bool whole = true;
  for (int32_t i = 0; i < count; ++i) {
    if (bytes.size() - *at < sizeof(Record)) return false;
    auto stored = std::make_unique<StoredRule<Record>>();
    std::memcpy(&stored->record, bytes.data() + *at, sizeof(Record));
    *at += sizeof(Record);
    if (!RecordIntact(stored->record) || !ids->insert(stored->record.id).second) {
      whole = false;
      continue;
    }
    rules.push_back(std::move(stored));
  }
  return whole;
}

bool ReadWholeFile(FILE* file, std::string* bytes) {
  char buffer[16384];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes->append(buffer, got);
  return std::ferror(file) == 0;
}

template <typename T>
bool TakeValue(const std::string& bytes, size_t* at, T* value) {
  if (bytes.size() - *at < sizeof(T)) return false;
  std::memcpy(value, bytes.data() + *at, sizeof(T));
  *at += sizeof(T);
  return true;
}

// name + ".damaged-YYYYMMDDhhmmss", of the local time.
std::string DamagedName(const char* name) {
  SysTime now{};
  sys_GetLocalTime(&now);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, ".damaged-%04u%02u%02u%02u%02u%02u", now.year, now.month,
                now.day, now.hour, now.minute, now.second);
  // Another damaged copy of the same second is never written over.
  std::string kept = std::string(name) + stamp;
  for (int more = 1; is_file_exist(kept.c_str()) != 0; ++more) {
    kept = std::string(name) + stamp + "-" + std::to_string(more);
  }
  return kept;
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

  std::string bytes;
  {
    UniqueFile file(sys_OpenFile(name, "rb"));
    if (!file) {
      VORNU_TRACE_ERROR(kSourceManage, kWhere, "open file error: %s", name);
      return;
    }
    if (!ReadWholeFile(file.get(), &bytes)) bytes.clear();
  }
  size_t at = 0;
  int32_t version = 0;
  int32_t clear_count = 0;
  int32_t backup_count = 0;
  bool whole = true;
  if (!TakeValue(bytes, &at, &version) || version != kRuleFileVersion) {
    VORNU_TRACE_ERROR(kSourceManage, kWhere, "file '%s' version error.", name);
    whole = false;
  } else if (!TakeValue(bytes, &at, &clear_count) || !TakeValue(bytes, &at, &backup_count)) {
    VORNU_TRACE_ERROR(kSourceManage, kWhere, "read file error: %s", name);
    whole = false;
  } else {
    ManagerLock hold(rules_.lock());
    std::set<int32_t> ids;
    // A cut record ends the reading of its kind, as before; a record that
    // is not whole in itself is kept as read.
    const bool clear_whole = ReadRecords(bytes, &at, clear_count, &ids, rules_.clear_rules());
    if (!clear_whole) VORNU_TRACE_ERROR(kSourceManage, kWhere, "read error: %s", name);
    const bool backup_whole = ReadRecords(bytes, &at, backup_count, &ids, rules_.backup_rules());
    if (!backup_whole) VORNU_TRACE_ERROR(kSourceManage, kWhere, "read error: %s", name);
    whole =
        clear_whole && backup_whole && clear_count >= 0 && backup_count >= 0 && at == bytes.size();
    // What was read replaces the damaged file at the next save.
    if (!whole) rules_.MarkUnsaved();
  }
  if (!whole) {
    // The user's only copy: kept aside, byte for byte, before anything is
    // written over it.
    std::lock_guard<std::mutex> hold(commit_mutex_);
    damaged_name_ = DamagedName(name);
    damaged_bytes_ = std::move(bytes);
    VORNU_TRACE_ERROR(kSourceManage, kWhere, "file '%s' cannot be read whole; kept as '%s'", name,
                      damaged_name_.c_str());
  }
  ReadSideFile();
  VORNU_TRACE_INFO("CFileManage::ReadConfig() Finished.");
}

void CFileManage::ReadSideFile() {
  std::string name;
  if (!BuildSideFileName(&name)) return;
  std::string text;
  {
    UniqueFile file(sys_OpenFile(name.c_str(), "rb"));
    if (!file) return;  // never written: no rule has an extension
    if (!ReadWholeFile(file.get(), &text)) text.clear();
  }
  ExtensionMap read;
  if (!ParseSideFile(text, &read)) {
    VORNU_TRACE_ERROR(kSourceManage, "CFileManage::ReadSideFile", "file '%s' version error.",
                      name.c_str());
    return;
  }
  ManagerLock hold(rules_.lock());
  std::vector<ClearRule> clear;
  std::vector<BackupRule> backup;
  rules_.Snapshot(clear);
  rules_.Snapshot(backup);
  for (auto& [id, ext] : read) {
    if (ext.empty() || (!HoldsId(clear, id) && !HoldsId(backup, id))) continue;
    rules_.extensions()[id] = std::move(ext);
  }
  std::lock_guard<std::mutex> commit(commit_mutex_);
  committed_extensions_ = rules_.extensions();
}

bool CFileManage::WriteSideFile(const std::vector<ClearRule>& clear,
                                const std::vector<BackupRule>& backup,
                                const ExtensionMap& extensions) {
  ExtensionMap written = extensions;
  for (const auto& [id, ext] : committed_extensions_) {
    if (!HoldsId(clear, id) && !HoldsId(backup, id)) written.emplace(id, ext);
  }
  std::string name;
  if (!BuildSideFileName(&name)) return written.empty();
  if (written.empty() && is_file_exist(name.c_str()) == 0) return true;
  if (!ReplaceWhole(name, FormatSideFile(written))) {
    VORNU_TRACE_ERROR(kSourceManage, "CFileManage::SaveConfig", "write file error: %s",
                      name.c_str());
    return false;
  }
  return true;
}

CFileManage::WriteOutcome CFileManage::WriteRuleFile(const std::vector<ClearRule>& clear,
                                                     const std::vector<BackupRule>& backup,
                                                     const ExtensionMap& extensions) {
  static constexpr char kWhere[] = "CFileManage::SaveConfig";
  WriteOutcome outcome;
  char name[kPathBufferSize] = {};
  char temp_name[kPathBufferSize + sizeof kTempSuffix] = {};
  if (!BuildRuleFileName(name)) {
    VORNU_TRACE_ERROR(kSourceManage, kWhere, "open file error: %s", name);
    outcome.name_too_long = true;
    return outcome;
  }
  outcome.name = name;
  std::snprintf(temp_name, sizeof temp_name, "%s%s", name, kTempSuffix);
  VORNU_TRACE_INFO("CFileManage::SaveConfig()");

  if (!damaged_name_.empty()) {
    // Only once the damaged file is kept whole may it be replaced.
    UniqueFile kept(sys_OpenFile(damaged_name_.c_str(), "wb"));
    bool saved = kept != nullptr &&
                 (damaged_bytes_.empty() ||
                  sys_WriteFile(kept.get(), damaged_bytes_.data(), damaged_bytes_.size()) == 0) &&
                 sys_FlushFile(kept.get()) == 0;
    saved = kept != nullptr && std::fclose(kept.release()) == 0 && saved;
    if (!saved) {
      sys_DeleteFile(damaged_name_.c_str());
      VORNU_TRACE_ERROR(kSourceManage, kWhere, "write file error: %s", damaged_name_.c_str());
      return outcome;
    }
    outcome.kept_aside = std::move(damaged_name_);
    damaged_name_.clear();
    damaged_bytes_ = std::string();
  }

  if (!WriteSideFile(clear, backup, extensions)) return outcome;
  // Written beside the rule file and renamed over it: a crash or a full
  // disk leaves the old file or the new one, never a torn one.
  UniqueFile file(sys_OpenFile(temp_name, "wb"));
  if (!file) {
    VORNU_TRACE_ERROR(kSourceManage, kWhere, "open file error: %s", name);
    return outcome;
  }
  const int32_t clear_count = static_cast<int32_t>(clear.size());
  const int32_t backup_count = static_cast<int32_t>(backup.size());
  bool written = WriteValue(file.get(), kRuleFileVersion) && WriteValue(file.get(), clear_count) &&
                 WriteValue(file.get(), backup_count) && WriteRecords(file.get(), clear) &&
                 WriteRecords(file.get(), backup);
  written = written && sys_FlushFile(file.get()) == 0;
  written = (std::fclose(file.release()) == 0) && written;
  if (!written || sys_ReplaceFile(temp_name, name) != 0) {
    sys_DeleteFile(temp_name);
    VORNU_TRACE_ERROR(kSourceManage, kWhere, "write file error: %s", name);
    return outcome;
  }
  VORNU_TRACE_INFO("CFileManage::SaveConfig() Finished.");
  committed_extensions_ = extensions;
  outcome.written = true;
  return outcome;
}

bool CFileManage::CommitRules(uint64_t change) {
  if (change == 0) return true;
  std::unique_lock<std::mutex> hold(commit_mutex_);
  const uint64_t failures_before = failed_writes_;
  for (;;) {
    if (rules_.SavedChange() >= change) return true;
    if (failed_writes_ != failures_before && failed_change_ >= change) return false;
    if (committing_) {
      commit_ended_.wait(hold);
      continue;
    }
    hold.unlock();
    // The writer is chosen with the rule lock held and takes its snapshot
    // under it; the write itself needs neither lock, so that a caller that
    // waits with the rule lock held (a change from the message callback)
    // never blocks the writer, and changes made meanwhile share the next
    // write.
    std::vector<ClearRule> clear;
    std::vector<BackupRule> backup;
    ExtensionMap extensions;
    uint64_t snapshot = 0;
    bool writer = false;
    bool taken = false;
    {
      ManagerLock rules_hold(rules_.lock());
      {
        std::lock_guard<std::mutex> again(commit_mutex_);
        writer = !committing_;
        committing_ = committing_ || writer;
      }
      if (writer) {
        try {
          snapshot = rules_.LatestChange();
          rules_.Snapshot(clear);
          rules_.Snapshot(backup);
          rules_.Snapshot(extensions);
          taken = true;
        } catch (const std::bad_alloc&) {
          VORNU_TRACE_ERROR(kSourceManage, "CFileManage::SaveConfig", "out of memory");
        }
      }
    }
    WriteOutcome outcome;
    if (writer && taken) outcome = WriteRuleFile(clear, backup, extensions);
    hold.lock();
    if (!writer) continue;
    committing_ = false;
    if (outcome.written) {
      rules_.MarkSaved(snapshot);
    } else {
      ++failed_writes_;
      failed_change_ = std::max(failed_change_, snapshot);
    }
    commit_ended_.notify_all();
    // Reported with no lock of the commit held: the callback may change
    // rules again.
    hold.unlock();
    if (!outcome.kept_aside.empty()) {
      ReportMsg(this, msg::kRuleFileDamaged, outcome.name.c_str(), outcome.kept_aside.c_str());
    }
    if (outcome.name_too_long) {
      ReportMsg(this, msg::kRuleFileNameTooLong);
    } else if (!outcome.written) {
      ReportMsg(this, msg::kRuleFileSaveFailed, outcome.name.c_str());
    }
    hold.lock();
  }
}

void CFileManage::SaveConfigIfChanged() {
  if (rules_.Unsaved()) CommitRules(rules_.LatestChange());
}

}  // namespace vornu
