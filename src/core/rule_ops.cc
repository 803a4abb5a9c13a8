// The operations on the two rule lists. Every search, change and walk holds
// the manager's lock; validation runs before it is taken.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "due_test.h"
#include "manager.h"
#include "messages.h"
#include "report_msg.h"
#include "trace.h"

namespace vornu {

namespace {

// Call with the lock held, and use the pointer only while it is held. Records sit behind
// unique_ptr, so growth of the vector does not move them, but erasing the rule frees its record.
template <typename Record>
StoredRule<Record>* FindRule(std::vector<std::unique_ptr<StoredRule<Record>>>& rules, int32_t id) {
  for (auto& stored : rules) {
    if (stored->record.id == id) return stored.get();
  }
  return nullptr;
}

// A change is acknowledged (0) only once the rule file holds it.
int32_t Acknowledge(CFileManage& manager, uint64_t change) {
  // Called after the block that held the lock has ended, so other threads can use the rules during
  // the disk write. A change of 0 means nothing was altered and gives VORNU_OK without a write. On
  // VORNU_FAIL the change stays in memory; it is not rolled back.
  return manager.CommitRules(change) ? VORNU_OK : VORNU_FAIL;
}

// The rule's extension as a change leaves it: ext, or none.
// The rule's schedule state stays with it.
void SetExtension(CFileManage& manager, int32_t id, const RuleExtension* ext) {
  ExtensionMap& extensions = manager.rules().extensions();
  const auto found = extensions.find(id);
  RuleExtension next = ext != nullptr ? *ext : RuleExtension{};
  // Must come before the empty() test, which also looks at the last run and the last end. A rule
  // that loses its last setting but has already run therefore keeps an entry, holding just its
  // schedule state.
  if (found != extensions.end()) next.KeepStateOf(found->second);
  if (next.empty()) {
    extensions.erase(id);
  } else {
    extensions[id] = std::move(next);
  }
}

// ext: the new rule's extension; null gives it none (a stale entry of a
// deleted rule with its id goes too).
template <typename Record>
int32_t AppendRule(CFileManage& manager, std::vector<std::unique_ptr<StoredRule<Record>>>& rules,
                   Record* rule, const RuleExtension* ext = nullptr) {
  // Declared outside the block so that the change number outlives the lock and can be committed
  // after its release.
  uint64_t change = 0;
  {
    ManagerLock hold(manager.rules().lock());
    auto stored = std::make_unique<StoredRule<Record>>();
    rules.reserve(rules.size() + 1);  // nothing changes if this throws
    // NextRuleId takes the same lock again, so that lock has to be re-entrant. Holding it from
    // here until push_back keeps two concurrent adds from drawing the same id.
    const int32_t id = manager.NextRuleId();
    if (id == 0) return VORNU_FAIL;  // the identifier space is used up
    change = manager.rules().MarkChanged();
    // Set before the copy, so the caller's record and the stored one carry the same id. The
    // caller's record keeps this id even when the commit then fails.
    rule->id = id;
    std::memcpy(&stored->record, rule, sizeof(Record));
    SetExtension(manager, id, ext);
    // Cannot reallocate after the reserve above, so the rule is added without a further chance of
    // failure.
    rules.push_back(std::move(stored));
  }
  return Acknowledge(manager, change);
}

// ext: the rule's new extension; null leaves its extension as it is.
template <typename Record>
int32_t ReplaceRule(CFileManage& manager, std::vector<std::unique_ptr<StoredRule<Record>>>& rules,
                    const Record* rule, const RuleExtension* ext = nullptr) {
  uint64_t change = 0;
  {
    ManagerLock hold(manager.rules().lock());
    // The id in the caller's record selects the rule, so an update cannot change an id. The whole
    // record is overwritten and counts as a change even if its bytes are equal.
    StoredRule<Record>* stored = FindRule(rules, rule->id);
    if (stored == nullptr) return VORNU_NO_RULE;
    change = manager.rules().MarkChanged();
    std::memcpy(&stored->record, rule, sizeof(Record));
    if (ext != nullptr) SetExtension(manager, rule->id, ext);
  }
  return Acknowledge(manager, change);
}

// With the lock held.
template <typename Record>
int32_t CopyHeldRule(std::vector<std::unique_ptr<StoredRule<Record>>>& rules, int32_t id,
                     Record* out) {
  // With a null out this is a plain test of whether the rule exists.
  StoredRule<Record>* stored = FindRule(rules, id);
  if (stored == nullptr) return VORNU_NO_RULE;
  if (out != nullptr) std::memcpy(out, &stored->record, sizeof(Record));
  return VORNU_OK;
}

// Waits for the lock. The record is copied out while it is held, so the caller gets a consistent
// copy that later changes do not affect.
template <typename Record>
int32_t CopyRule(CFileManage& manager, std::vector<std::unique_ptr<StoredRule<Record>>>& rules,
                 int32_t id, Record* out) {
  ManagerLock hold(manager.rules().lock());
  return CopyHeldRule(rules, id, out);
}

// Does not wait: nullopt says the lock was not obtained and nothing is known about the rule, which
// differs from VORNU_NO_RULE.
template <typename Record>
std::optional<int32_t> TryCopyRule(CFileManage& manager,
                                   std::vector<std::unique_ptr<StoredRule<Record>>>& rules,
                                   int32_t id, Record* out) {
  TryManagerLock hold(manager.rules().lock());
  if (!hold.held()) return std::nullopt;
  return CopyHeldRule(rules, id, out);
}

// Returns the full number of rules, not the number copied: with 5 rules and a capacity of 3, three
// are copied and 5 is returned. A null out asks for the count alone. The list may change between
// two calls, so a count from an earlier call can be out of date.
template <typename Record>
int32_t CopyRules(CFileManage& manager, std::vector<std::unique_ptr<StoredRule<Record>>>& rules,
                  Record* out, size_t capacity) {
  ManagerLock hold(manager.rules().lock());
  if (out != nullptr) {
    for (size_t i = 0; i < rules.size() && i < capacity; ++i)
      std::memcpy(&out[i], &rules[i]->record, sizeof(Record));
  }
  return static_cast<int32_t>(rules.size());
}

// Removes the first rule with the id; false when there is none.
template <const msg::Entry& kMessage, typename Record>
bool EraseRule(CFileManage& manager, std::vector<std::unique_ptr<StoredRule<Record>>>& rules,
               int32_t id, uint64_t* change) {
  // The caller holds the lock. *change is written only when a rule is found, so DeleteRule can try
  // one list after the other with the same variable.
  auto found = std::find_if(rules.begin(), rules.end(),
                            [id](const auto& stored) { return stored->record.id == id; });
  if (found == rules.end()) return false;
  *change = manager.rules().MarkChanged();
  // Out of the list before the message: the callback may change the list
  // (and move its elements) while it runs.
  const std::unique_ptr<StoredRule<Record>> removed = std::move(*found);
  // Ends the use of found, which erase invalidates. The removed record stays alive until return,
  // because the message below still reads its desc.
  rules.erase(found);
  // Ids can be given out again, so an entry left behind could pass to a later rule.
  manager.rules().extensions().erase(id);
  ReportMsg(&manager, kMessage, id, removed->record.desc);
  return true;
}

// True means the rule was found, whether or not it changed. When the value is already set, *change
// stays as it was, and neither a message nor a write follows.
template <const msg::Entry& kMessage, typename Record>
bool SetEnable(CFileManage& manager, std::vector<std::unique_ptr<StoredRule<Record>>>& rules,
               int32_t id, int32_t enable, uint64_t* change) {
  StoredRule<Record>* stored = FindRule(rules, id);
  if (stored == nullptr) return false;
  // Compares the raw values, so going from 1 to 2 is a change although both are reported as
  // enabled.
  if (stored->record.enable != enable) {
    *change = manager.rules().MarkChanged();
    stored->record.enable = enable;
    ReportMsg(&manager, kMessage, enable != 0 ? msg::kWordEnabled : msg::kWordDisabled, id,
              stored->record.desc);
  }
  return true;
}

}  // namespace

// The rule is not const because AppendRule writes the new id into it. A refused rule is left
// without one.
int32_t CFileManage::AddRule(ClearRule* rule) {
  if (!ChkRuleParam(rule)) {
    VORNU_TRACE_ERROR(kSourceManage, "CFileManage::AddRule", "return:%d", VORNU_FAIL);
    return VORNU_FAIL;
  }
  return AppendRule(*this, rules_.clear_rules(), rule);
}

int32_t CFileManage::UpdateRule(const ClearRule* rule) {
  if (!ChkRuleParam(rule)) {
    VORNU_TRACE_ERROR(kSourceManage, "CFileManage::UpdateRule", "return:%d", VORNU_FAIL);
    return VORNU_FAIL;
  }
  // No extension is passed, so the rule's exclusions and other extension settings survive this
  // update; UpdateRuleExt replaces them.
  return ReplaceRule(*this, rules_.clear_rules(), rule);
}

int32_t CFileManage::GetRule(int32_t id, ClearRule* out) {
  return CopyRule(*this, rules_.clear_rules(), id, out);
}

std::optional<int32_t> CFileManage::TryGetRule(int32_t id, ClearRule* out) {
  return TryCopyRule(*this, rules_.clear_rules(), id, out);
}

int32_t CFileManage::ListRules(ClearRule* out, size_t capacity) {
  return CopyRules(*this, rules_.clear_rules(), out, capacity);
}

int32_t CFileManage::AddBackup(BackupRule* rule) {
  if (!ChkBkupParam(rule)) {
    VORNU_TRACE_ERROR(kSourceBackup, "CFileManage::AddBackup", "return:%d", VORNU_FAIL);
    return VORNU_FAIL;
  }
  const int32_t result = AppendRule(*this, rules_.backup_rules(), rule);
  // Traced whatever the result, after the commit has ended. A failed add gives the same line, as
  // the result is not part of it.
  VORNU_TRACE_INFO("add backup rule:%s backup %s->%s", rule->desc, rule->source, rule->target);
  return result;
}

int32_t CFileManage::UpdateBackup(const BackupRule* rule) {
  if (!ChkBkupParam(rule)) {
    VORNU_TRACE_ERROR(kSourceBackup, "CFileManage::UpdateBackup", "return:%d", VORNU_FAIL);
    return VORNU_FAIL;
  }
  const int32_t result = ReplaceRule(*this, rules_.backup_rules(), rule);
  VORNU_TRACE_INFO("update backup rule:%s backup %s->%s ret=%d", rule->desc, rule->source,
                   rule->target, result);
  return result;
}

int32_t CFileManage::GetBackup(int32_t id, BackupRule* out) {
  return CopyRule(*this, rules_.backup_rules(), id, out);
}

std::optional<int32_t> CFileManage::TryGetBackup(int32_t id, BackupRule* out) {
  return TryCopyRule(*this, rules_.backup_rules(), id, out);
}

int32_t CFileManage::ListBackups(BackupRule* out, size_t capacity) {
  return CopyRules(*this, rules_.backup_rules(), out, capacity);
}

// Ids are drawn from one sequence for both lists, so an id alone is enough to find the rule. The
// backup list is searched only when the clear list has no match.
int32_t CFileManage::DeleteRule(int32_t id) {
  uint64_t change = 0;
  {
    // One hold covers both searches, so the lists cannot change between them. It ends before the
    // commit.
    ManagerLock hold(rules_.lock());
    if (!EraseRule<msg::kClearRuleDeleted>(*this, rules_.clear_rules(), id, &change) &&
        !EraseRule<msg::kBackupRuleDeleted>(*this, rules_.backup_rules(), id, &change)) {
      return VORNU_NO_RULE;
    }
  }
  return Acknowledge(*this, change);
}

// Setting the state a rule already has returns VORNU_OK at once: change stays 0 and CommitRules
// has nothing to wait for.
int32_t CFileManage::EnableRule(int32_t id, int32_t enable) {
  uint64_t change = 0;
  {
    ManagerLock hold(rules_.lock());
    if (!SetEnable<msg::kClearRuleEnabled>(*this, rules_.clear_rules(), id, enable, &change) &&
        !SetEnable<msg::kBackupRuleEnabled>(*this, rules_.backup_rules(), id, enable, &change)) {
      return VORNU_NO_RULE;
    }
  }
  return Acknowledge(*this, change);
}

int32_t CFileManage::AddRuleExt(ClearRule* rule, const RuleExtension& ext) {
  // The order matters: disk_free is read only from a rule that ChkRuleParam has accepted. The
  // extension is checked together with it, before the lock is taken.
  if (!ChkRuleParam(rule) || !ChkRuleExt(ext, false, rule->disk_free)) return VORNU_FAIL;
  return AppendRule(*this, rules_.clear_rules(), rule, &ext);
}

// ext replaces the extension settings as a whole; they are not merged. An empty ext removes them,
// while the schedule state is kept by SetExtension.
int32_t CFileManage::UpdateRuleExt(const ClearRule* rule, const RuleExtension& ext) {
  if (!ChkRuleParam(rule) || !ChkRuleExt(ext, false, rule->disk_free)) return VORNU_FAIL;
  return ReplaceRule(*this, rules_.clear_rules(), rule, &ext);
}

// The backup forms pass true and 0 to ChkRuleExt where the clear forms pass false and the rule's
// disk_free.
int32_t CFileManage::AddBackupExt(BackupRule* rule, const RuleExtension& ext) {
  if (!ChkBkupParam(rule) || !ChkRuleExt(ext, true, 0)) return VORNU_FAIL;
  return AppendRule(*this, rules_.backup_rules(), rule, &ext);
}

int32_t CFileManage::UpdateBackupExt(const BackupRule* rule, const RuleExtension& ext) {
  if (!ChkBkupParam(rule) || !ChkRuleExt(ext, true, 0)) return VORNU_FAIL;
  return ReplaceRule(*this, rules_.backup_rules(), rule, &ext);
}

// Looks for the rule first, so an unknown id gives VORNU_NO_RULE and leaves *out untouched. out
// must not be null.
int32_t CFileManage::GetRuleExt(int32_t id, RuleExtension* out) {
  ManagerLock hold(rules_.lock());
  if (FindRule(rules_.clear_rules(), id) == nullptr &&
      FindRule(rules_.backup_rules(), id) == nullptr) {
    return VORNU_NO_RULE;
  }
  *out = rules_.ExtensionOf(id);
  return VORNU_OK;
}

// Records the run in memory and marks the rules unsaved, without a commit, so the caller does not
// wait for the disk. The state reaches the side file with a later save, such as
// SaveConfigIfChanged.
void CFileManage::NoteScheduledRun(int32_t id, uint16_t interval, const SysTime& at) {
  if (id <= 0) return;
  ManagerLock hold(rules_.lock());
  if (FindRule(rules_.clear_rules(), id) == nullptr &&
      FindRule(rules_.backup_rules(), id) == nullptr) {
    return;  // deleted while it ran
  }
  // Creates the entry if the rule had none. The check above must come first, or a deleted rule
  // would get an entry again.
  RuleExtension& ext = rules_.extensions()[id];
  ext.last_run = LocalMinute(at);
  ext.last_interval = interval;
  rules_.MarkUnsaved();
}

// Like NoteScheduledRun this leaves the writing to a later save, but it records how and when the
// run ended.
void CFileManage::NoteRunEnd(int32_t id, uint32_t outcome, const SysTime& at) {
  if (id <= 0) return;
  ManagerLock hold(rules_.lock());
  if (FindRule(rules_.clear_rules(), id) == nullptr &&
      FindRule(rules_.backup_rules(), id) == nullptr) {
    return;
  }
  RuleExtension& ext = rules_.extensions()[id];
  // Packs the local time into decimal digits: 2024-03-07 09:05:30 becomes 20240307 and 90530. The
  // date is then never 0 for a real time, which is how a rule that has not run is told apart.
  ext.last_date = static_cast<uint32_t>(at.year * 10000 + at.month * 100 + at.day);
  ext.last_time = static_cast<uint32_t>(at.hour * 10000 + at.minute * 100 + at.second);
  ext.last_outcome = outcome;
  rules_.MarkUnsaved();
}

// Takes one more than the largest id in both lists: clear rules 3 and 7 with backup 5 give 8, and
// empty lists give 1. If rule 7 is then deleted the next id is 6, so numbers can return. The id is
// not reserved; the caller must hold the lock until the rule is in its list.
int32_t CFileManage::NextRuleId() {
  ManagerLock hold(rules_.lock());
  int32_t largest = 0;
  for (const auto& stored : rules_.clear_rules()) largest = std::max(largest, stored->record.id);
  for (const auto& stored : rules_.backup_rules()) largest = std::max(largest, stored->record.id);
  // 0 when the largest identifier is already the largest value.
  return largest == INT32_MAX ? 0 : largest + 1;
}

}  // namespace vornu
