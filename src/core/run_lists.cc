#include "run_lists.h"

#include <cstring>
#include <set>
#include <string>

#include "backup_run.h"
#include "due_test.h"

namespace vornu {

namespace {

constexpr uint64_t kBytesPerKilobyte = 1024;

// The extension of a stored rule, with the store's lock held; null: none.
const RuleExtension* StoredExtension(RuleStore& rules, int32_t id) {
  const auto found = rules.extensions().find(id);
  return found != rules.extensions().end() ? &found->second : nullptr;
}

// The kelpra limit of a drive text; mount points are short in practice.
constexpr int32_t kDriveTextSize = 4096;

// Size bounds in kilobytes to bytes. A negative lower bound admits every
// size; an upper bound with all bits set (hi 0) is no upper bound.
SizeRange ToBytes(const RangeFilter& range) {
  SizeRange bytes;
  bytes.lower = range.lower <= 0 ? 0 : static_cast<uint64_t>(range.lower) * kBytesPerKilobyte;
  bytes.upper =
      range.upper < 0 ? UINT64_MAX : static_cast<uint64_t>(range.upper) * kBytesPerKilobyte;
  return bytes;
}

// An upper bound with all bits set (hi 0) is no upper bound.
NumberRange ToNumbers(const RangeFilter& range) {
  return NumberRange{range.lower, range.upper == -1 ? INT64_MAX : range.upper};
}

// Splits the copy's ext at "," into its non-empty fragments.
void SplitExt(ClearRunEntry& entry) {
  char* text = entry.rule.ext;
  const size_t length = strnlen(text, sizeof entry.rule.ext);
  size_t start = 0;
  for (size_t i = 0; i <= length; ++i) {
    if (i == length || text[i] == ',') {
      if (i > start) entry.ext_fragments.emplace_back(text + start, i - start);
      start = i + 1;
    }
  }
}

DiskEntry* FindOrAddDisk(RunLists& lists, const char* path) {
  std::string drive(kDriveTextSize, '\0');
  if (sys_GetPathDrive(path, drive.data(), kDriveTextSize) == 0) {
    drive.resize(std::strlen(drive.c_str()));
  } else {
    // No disk can be named: the rule's own path stands for it, so that the
    // entry still has a disk (whose figures stay 0 if it cannot be read).
    drive = path;
  }
  for (const std::unique_ptr<DiskEntry>& disk : lists.disk_list) {
    if (disk->drive == drive) return disk.get();
  }
  auto disk = std::make_unique<DiskEntry>();
  disk->drive = std::move(drive);
  lists.disk_list.push_back(std::move(disk));
  return lists.disk_list.back().get();
}

}  // namespace

std::unique_ptr<ClearRunEntry> PrepareClearEntry(RunLists& lists, const ClearRule& rule,
                                                 const RuleExtension* ext) {
  auto entry = std::make_unique<ClearRunEntry>();
  entry->rule = rule;
  // Texts of a rule read from a damaged file may lack their terminator.
  if (!IsTerminated(entry->rule.path) || !IsTerminated(entry->rule.desc) ||
      !IsTerminated(entry->rule.size_filter) || !IsTerminated(entry->rule.date_filter) ||
      !IsTerminated(entry->rule.time_filter)) {
    return nullptr;
  }
  SplitExt(*entry);

  std::optional<RangeFilter> range;
  if (!ParseRange(entry->rule.size_filter, &range)) return nullptr;
  if (range) entry->size_filter = ToBytes(*range);
  if (!ParseRange(entry->rule.date_filter, &range)) return nullptr;
  if (range) entry->date_filter = ToNumbers(*range);
  if (!ParseRange(entry->rule.time_filter, &range)) return nullptr;
  if (range) entry->time_filter = ToNumbers(*range);

  entry->disk = FindOrAddDisk(lists, entry->rule.path);
  if (ext != nullptr) {
    entry->ext = *ext;
    entry->exclusions = Exclusions(*ext);
  }
  return entry;
}

namespace {

std::pair<char, int32_t> SlotKey(const ClearRunEntry& entry) {
  return entry.retention_for != nullptr ? std::pair<char, int32_t>('r', entry.retention_for->id)
                                        : std::pair<char, int32_t>('c', entry.rule.id);
}
std::pair<char, int32_t> SlotKey(const BackupRunEntry& entry) { return {'b', entry.rule.id}; }

// A slot the scheduler has set (a manual run's entries never set one).
template <typename Entry>
void KeepSlots(const std::vector<std::unique_ptr<Entry>>& entries, KeptSlots& kept) {
  for (const std::unique_ptr<Entry>& entry : entries) {
    if (entry->last_run != 0) kept[SlotKey(*entry)] = {entry->rule.schedule, entry->last_run};
  }
}

// A rule whose schedule is unchanged carries on from its slot; a new one, or
// one with a new schedule, starts fresh (due at the first pass).
template <typename Entry>
void RestoreSlots(const std::vector<std::unique_ptr<Entry>>& entries, const KeptSlots& kept) {
  for (const std::unique_ptr<Entry>& entry : entries) {
    const auto found = kept.find(SlotKey(*entry));
    if (found != kept.end() &&
        std::memcmp(&found->second.schedule, &entry->rule.schedule, sizeof(VornuSchedule)) == 0) {
      entry->last_run = found->second.slot;
    }
  }
}

// An interval rule without a slot of this module's lifetime carries on from
// its last scheduled run as the side file keeps it (a service restart).
template <typename Entry>
void SlotsFromLastRuns(RuleStore& rules, const std::vector<std::unique_ptr<Entry>>& entries) {
  SysTime now{};
  sys_GetLocalTime(&now);
  const int64_t minute = LocalMinute(now);
  const uint32_t tick = sys_GetTickCount();
  for (const std::unique_ptr<Entry>& entry : entries) {
    if (entry->last_run != 0 || entry->rule.schedule.interval == 0) continue;
    if constexpr (std::is_same_v<Entry, ClearRunEntry>) {
      if (entry->retention_for != nullptr) continue;
    }
    // Only while the schedule is the one it ran with.
    const RuleExtension* ext = StoredExtension(rules, entry->rule.id);
    if (ext == nullptr || ext->last_interval != entry->rule.schedule.interval) continue;
    entry->last_run = IntervalSlotAfter(tick, entry->rule.schedule.interval, ext->last_run, minute);
  }
}

// Slots of rules that no longer exist are dropped.
void ForgetDeletedSlots(RuleStore& rules, KeptSlots& kept) {
  std::set<int32_t> ids;
  for (const auto& stored : rules.clear_rules()) ids.insert(stored->record.id);
  for (const auto& stored : rules.backup_rules()) ids.insert(stored->record.id);
  std::erase_if(kept, [&](const auto& slot) { return ids.count(slot.first.second) == 0; });
}

}  // namespace

void FreeRunLists(RuleStore& rules, RunLists& lists) {
  ManagerLock hold(rules.lock());
  KeepSlots(lists.clear_run_list, lists.kept_slots);
  KeepSlots(lists.backup_run_list, lists.kept_slots);
  lists.clear();
}

void BuildRunLists(RuleStore& rules, RunLists& lists) {
  ManagerLock hold(rules.lock());
  rules.ClearRunListsStale();
  FreeRunLists(rules, lists);
  for (const std::unique_ptr<StoredClearRule>& stored : rules.clear_rules()) {
    if (stored->record.enable == 0) continue;
    if (auto entry =
            PrepareClearEntry(lists, stored->record, StoredExtension(rules, stored->record.id))) {
      lists.clear_run_list.push_back(std::move(entry));
    }
  }
  // Backup run entries: after every cleanup entry, so that the
  // retention entries they add follow the stored cleanup rules.
  for (const std::unique_ptr<StoredBackupRule>& stored : rules.backup_rules()) {
    if (stored->record.enable == 0) continue;
    if (auto entry =
            PrepareBackupEntry(lists, stored->record, StoredExtension(rules, stored->record.id))) {
      lists.backup_run_list.push_back(std::move(entry));
    }
  }
  ForgetDeletedSlots(rules, lists.kept_slots);
  RestoreSlots(lists.clear_run_list, lists.kept_slots);
  RestoreSlots(lists.backup_run_list, lists.kept_slots);
  SlotsFromLastRuns(rules, lists.clear_run_list);
  SlotsFromLastRuns(rules, lists.backup_run_list);
}

bool BuildManualRunLists(RuleStore& rules, RunLists& lists, int32_t id) {
  ManagerLock hold(rules.lock());
  FreeRunLists(rules, lists);
  for (const std::unique_ptr<StoredClearRule>& stored : rules.clear_rules()) {
    if (stored->record.id != id) continue;
    if (auto entry =
            PrepareClearEntry(lists, stored->record, StoredExtension(rules, stored->record.id))) {
      lists.clear_run_list.push_back(std::move(entry));
    }
    break;  // the first rule with the id ends the search
  }
  if (lists.clear_run_list.empty()) {
    // Backup run entry of a manual run, with its retention entry.
    for (const std::unique_ptr<StoredBackupRule>& stored : rules.backup_rules()) {
      if (stored->record.id != id) continue;
      if (auto entry = PrepareBackupEntry(lists, stored->record,
                                          StoredExtension(rules, stored->record.id))) {
        lists.backup_run_list.push_back(std::move(entry));
      }
      break;
    }
  }
  if (lists.clear_run_list.empty() && lists.backup_run_list.empty()) {
    FreeRunLists(rules, lists);  // a disk entry may have been made
    return false;
  }
  return true;
}

void RefreshDisks(RunLists& lists) {
  for (const std::unique_ptr<DiskEntry>& disk : lists.disk_list) {
    sys_GetDiskSpace(disk->drive.c_str(), &disk->total_bytes, &disk->free_bytes);
  }
}

}  // namespace vornu
