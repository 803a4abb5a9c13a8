// Plans: a manual run of one rule, walked with the run's own code on the
// caller's thread, each deletion or write replaced by a report.
#include <cstring>
#include <string>

#include "archive.h"
#include "archive_paths.h"
#include "backup_run.h"
#include "cleanup.h"
#include "manager.h"
#include "path_trust.h"
#include "report_msg.h"
#include "run_lists.h"
#include "vornu_ext.h"

namespace vornu {

namespace {

// Where a plan's items go: the host's callback and the running totals.
class PlanOutput {
 public:
  PlanOutput(VornuxPlanCallback callback, void* context, int32_t rule_id)
      : callback_(callback), context_(context), rule_id_(rule_id) {
    totals_.size = sizeof totals_;
  }
  VornuxPlanItem NewItem(uint32_t action, uint32_t reasons, uint64_t bytes) {
    VornuxPlanItem item{};
    item.size = sizeof item;
    item.action = action;
    item.reasons = reasons;
    item.rule_id = rule_id_;
    // Numbering starts at 1 and runs through the whole plan, across cleanup and archive entries,
    // since PlanLists passes one PlanOutput to both.
    item.index = ++index_;
    item.bytes = bytes;
    return item;
  }
  // Adds the item to the totals before the callback sees it; the totals are kept even when
  // callback_ is null.
  void Emit(const VornuxPlanItem& item, const char* path) {
    switch (item.action) {
      case VORNUX_PLAN_DELETE_FILE:
        ++totals_.files;
        totals_.bytes_freed += item.bytes;
        break;
      case VORNUX_PLAN_DELETE_DIR:
        ++totals_.dirs;
        break;
      case VORNUX_PLAN_PRUNE:
        ++totals_.pruned;
        totals_.bytes_freed += item.bytes;
        break;
      default:
        ++totals_.archived;
        totals_.bytes_archived += item.bytes;
        break;
    }
    if (callback_ != nullptr) callback_(&item, path, context_);
  }
  VornuxPlanTotals& totals() { return totals_; }

 private:
  VornuxPlanCallback callback_;
  void* context_;
  int32_t rule_id_;
  int64_t index_ = 0;
  VornuxPlanTotals totals_{};
};

// A cleanup's actor that records instead of deleting.
class PlanActor : public CleanupActor {
 public:
  PlanActor(PlanOutput& out, bool retention) : out_(out), retention_(retention) {}

  void Begin(const ClearRule&) override {}
  void Scanning(const char*) override {}
  void Keep(const ScanEntry&, bool) override {}
  Removal Remove(const Selection& selected, uint64_t* freed) override {
    const ScanEntry& item = selected.item;
    *freed = 0;
    const uint32_t action = item.directory != 0 ? VORNUX_PLAN_DELETE_DIR
                            : retention_        ? VORNUX_PLAN_PRUNE
                                                : VORNUX_PLAN_DELETE_FILE;
    VornuxPlanItem planned = out_.NewItem(action, selected.reasons, item.size);
    planned.date = item.date;
    planned.time = item.time;
    if (item.directory == 0) *freed = item.size;
    if ((selected.reasons & VORNUX_REASON_FREE_SPACE) != 0) {
      planned.free_before = selected.free_before;
      planned.free_after = selected.free_before + *freed;
      planned.free_wanted = selected.free_wanted;
    }
    out_.Emit(planned, item.path);
    return Removal::kRemoved;
  }
  void End(const ClearRule&, bool complete) override { complete_ = complete_ && complete; }
  bool complete() const { return complete_; }

 private:
  PlanOutput& out_;
  bool retention_;
  bool complete_ = true;
};

// Plans the cleanup entries of lists, in run order; false when one refused.
bool PlanCleanupEntries(CFileManage& manager, RunLists& lists, PlanOutput& out) {
  RefreshDisks(lists);
  bool complete = true;
  for (const std::unique_ptr<ClearRunEntry>& entry : lists.clear_run_list) {
    // A disk_total of 0 means that no disk has been noted yet. The totals thus describe the disk
    // of the first entry with a disk_free limit, not the sum over several disks.
    if (entry->rule.disk_free != 0 && entry->disk != nullptr && out.totals().disk_total == 0) {
      out.totals().disk_total = entry->disk->total_bytes;
      out.totals().disk_free = entry->disk->free_bytes;
    }
    PlanActor actor(out, entry->retention_for != nullptr);
    ExecuteClearEntry(manager, *entry, actor);
    complete = complete && actor.complete();
  }
  return complete;
}

// Plans the archive of a backup entry: what gathering finds, in archive order.
bool PlanArchive(CFileManage& manager, const BackupRunEntry& entry, PlanOutput& out) {
  const BackupRule& rule = entry.rule;
  if (!PathTrusted(manager, rule.target, true, "PlanArchive") ||
      !SourceTrusted(manager, rule.source)) {
    return false;
  }
  SysTime now{};
  sys_GetLocalTime(&now);
  const std::string archive = ArchiveName(rule, now);
  std::string base;
  BackFileList list;
  // The target directory and the archive's own name are handed over as things to leave out, so
  // that the backup does not plan its own output.
  GatherBackFiles(
      manager, rule.source,
      LeftOut{rule.target, archive.c_str(), entry.exclusions.empty() ? nullptr : &entry.exclusions},
      base, list);
  std::string full;
  InArchiveOrder(list, [&](const BackFile& item) {
    // One buffer serves all items: assign puts it back to base before the next path is appended.
    // The pointer given to the callback is therefore good only during that call.
    full.assign(base);
    AppendNative(full, list.path(item));
    VornuxPlanItem planned =
        out.NewItem(VORNUX_PLAN_ARCHIVE, VORNUX_REASON_SOURCE, item.is_directory() ? 0 : item.size);
    const SysTime written = UnpackTime(item.last_write_time);
    // Packs the parts as decimal digits: 7 March 2024 at 09:05 gives date 20240307 and time 905.
    planned.date = written.year * 10000u + written.month * 100u + written.day;
    planned.time = written.hour * 100u + written.minute;
    out.Emit(planned, full.c_str());
    return true;
  });
  return true;
}

// Plans the entries built in lists and fills totals.
int32_t PlanLists(CFileManage& manager, RunLists& lists, PlanOutput& out,
                  VornuxPlanTotals* totals) {
  bool complete = true;
  {
    // The run's code sees Running() as true on this thread only while this scope lives, as a plan
    // holds no worker slot. The block ends the scope before the result is handed out.
    CFileManage::PlanningScope planning(manager);
    QuietReports quiet;
    complete = PlanCleanupEntries(manager, lists, out);
    for (const std::unique_ptr<BackupRunEntry>& entry : lists.backup_run_list) {
      // PlanArchive stands left of the && so that it runs even after an earlier entry failed; the
      // host still gets its items.
      complete = PlanArchive(manager, *entry, out) && complete;
    }
  }
  // An incomplete plan leaves *totals untouched, although the callback may already have received
  // items.
  if (!complete) return VORNU_FAIL;
  if (totals != nullptr) *totals = out.totals();
  return VORNU_OK;
}

}  // namespace

int32_t CFileManage::PlanRule(int32_t id, VornuxPlanCallback callback, void* context,
                              VornuxPlanTotals* totals) {
  // The run's own lists, built from a copy of the rule: the worker's lists
  // and the stored rules stay untouched.
  RunLists lists;
  {
    // The lock covers only the building of the entries. It is released before PlanLists runs, so
    // neither the walk nor the host's callback holds up other users of the rules.
    ManagerLock hold(rules_.lock());
    const RuleExtension ext = rules_.ExtensionOf(id);
    for (const std::unique_ptr<StoredClearRule>& stored : rules_.clear_rules()) {
      if (stored->record.id != id) continue;
      if (auto entry = PrepareClearEntry(lists, stored->record, &ext)) {
        lists.clear_run_list.push_back(std::move(entry));
      }
      break;
    }
    if (lists.clear_run_list.empty()) {
      for (const std::unique_ptr<StoredBackupRule>& stored : rules_.backup_rules()) {
        if (stored->record.id != id) continue;
        if (auto entry = PrepareBackupEntry(lists, stored->record, &ext, false)) {
          lists.backup_run_list.push_back(std::move(entry));
        }
        break;
      }
    }
  }
  // The lists are empty both when no rule has this id and when preparing its entry returned null;
  // the caller gets VORNU_NO_RULE either way.
  if (lists.empty()) return VORNU_NO_RULE;
  PlanOutput out(callback, context, id);
  return PlanLists(*this, lists, out, totals);
}

int32_t CFileManage::PlanClearRule(const ClearRule* rule, const RuleExtension& ext,
                                   VornuxPlanCallback callback, void* context,
                                   VornuxPlanTotals* totals) {
  if (rule == nullptr || !ChkRuleParam(rule) || !ChkRuleExt(ext, false, rule->disk_free)) {
    return VORNU_FAIL;
  }
  RunLists lists;
  std::unique_ptr<ClearRunEntry> entry = PrepareClearEntry(lists, *rule, &ext);
  if (entry == nullptr) return VORNU_FAIL;
  entry->rule.id = 0;
  lists.clear_run_list.push_back(std::move(entry));
  PlanOutput out(callback, context, 0);
  return PlanLists(*this, lists, out, totals);
}

int32_t CFileManage::PlanBackupRule(const BackupRule* rule, const RuleExtension& ext,
                                    VornuxPlanCallback callback, void* context,
                                    VornuxPlanTotals* totals) {
  if (rule == nullptr || !ChkBkupParam(rule) || !ChkRuleExt(ext, true, 0)) return VORNU_FAIL;
  RunLists lists;
  BackupRule copy = *rule;
  // The id is cleared in a copy because rule is const, and before preparation, so that the entry
  // is built with the same 0 that PlanOutput puts into the items.
  copy.id = 0;
  std::unique_ptr<BackupRunEntry> entry = PrepareBackupEntry(lists, copy, &ext, false);
  if (entry == nullptr) return VORNU_FAIL;
  lists.backup_run_list.push_back(std::move(entry));
  PlanOutput out(callback, context, 0);
  return PlanLists(*this, lists, out, totals);
}

}  // namespace vornu
