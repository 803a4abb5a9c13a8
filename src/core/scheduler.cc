// The scheduler thread and the manual-run thread.
#include <memory>
#include <vector>

#include "scheduler.h"

#include "backup_run.h"
#include "cleanup.h"
#include "due_test.h"
#include "manager.h"
#include "messages.h"
#include "report_msg.h"
#include "run_lists.h"

namespace vornu {

namespace {

constexpr uint32_t kSaveEveryMs = 20000;
constexpr uint32_t kPassPauseMs = 50;

// The tick of the last periodic save, kept for the module's lifetime: a new
// scheduler or manager does not restart the period.
uint32_t g_last_save_tick = 0;

// The due-test fields of the run entries, side by side. The entries are
// large and go cold between passes; reading 1,000 of them every 50 ms was
// most of an idle scheduler's cost.
struct DueState {
  VornuSchedule schedule;
  uint32_t slot;
};

template <typename Entry>
void CollectDueStates(const std::vector<std::unique_ptr<Entry>>& entries,
                      std::vector<DueState>& states) {
  states.clear();
  states.reserve(entries.size());
  for (const std::unique_ptr<Entry>& entry : entries) {
    states.push_back({entry->rule.schedule, entry->last_run});
  }
}

// The due test against the compact state; the entry itself is touched only
// when its slot changes.
template <typename Entry>
bool TestDue(uint32_t tick, const SysTime& now, DueState& state,
             const std::unique_ptr<Entry>& entry) {
  const uint32_t before = state.slot;
  const bool due = IsDueAt(tick, state.schedule, state.slot, now);
  if (state.slot != before) entry->last_run = state.slot;
  return due;
}

// Runs one entry and keeps when it ended and how for its rule; a retention
// entry runs for its backup rule, whose own run is the one kept.
template <typename Entry, typename Run>
void RunAndNoteEnd(CFileManage& manager, Entry& entry, bool retention, Run run) {
  manager.events().TakeRuleOutcome();
  run(manager, entry, 0);
  int32_t outcome = manager.events().TakeRuleOutcome();
  if (retention) return;
  if (outcome < 0 && !manager.Running()) outcome = VORNUX_OUTCOME_INTERRUPTED;
  if (outcome < 0) return;
  SysTime end{};
  sys_GetLocalTime(&end);
  manager.NoteRunEnd(entry.rule.id, static_cast<uint32_t>(outcome), end);
}

void RunClear(CFileManage& manager, ClearRunEntry& entry) {
  RunAndNoteEnd(manager, entry, entry.retention_for != nullptr, &RunClearEntry);
}

void RunBackup(CFileManage& manager, BackupRunEntry& entry) {
  RunAndNoteEnd(manager, entry, false, &RunBackupEntry);
}

}  // namespace

uint32_t SchedulerThread(void* argument) {
  CFileManage& manager = *static_cast<CFileManage*>(argument);
  RuleStore& rules = manager.rules();
  RunLists& lists = manager.run_lists();
  std::vector<DueState> clear_states;
  std::vector<DueState> backup_states;
  const auto build = [&] {
    BuildRunLists(rules, lists);
    CollectDueStates(lists.clear_run_list, clear_states);
    CollectDueStates(lists.backup_run_list, backup_states);
  };
  build();
  while (manager.Running()) {
    const uint32_t tick = sys_GetTickCount();
    if (tick - g_last_save_tick >= kSaveEveryMs) {
      g_last_save_tick = tick;
      manager.SaveConfigIfChanged();
    }
    if (rules.RunListsStale()) build();
    if (lists.empty()) break;

    // The due test is made here, against one reading of the clock until an
    // entry runs; a due entry then runs as a manual one would (tick 0: no
    // second test). The disks' figures are read only when a cleanup entry
    // is due, before the first of them runs: most passes run nothing.
    SysTime now{};
    sys_GetLocalTime(&now);
    bool disks_fresh = false;
    for (size_t i = 0; i < clear_states.size(); ++i) {
      const std::unique_ptr<ClearRunEntry>& entry = lists.clear_run_list[i];
      if (!TestDue(tick, now, clear_states[i], entry)) continue;
      if (!disks_fresh) RefreshDisks(lists);
      disks_fresh = true;
      RunClear(manager, *entry);
      if (entry->retention_for == nullptr)
        manager.NoteScheduledRun(entry->rule.id, entry->rule.schedule.interval, now);
      sys_GetLocalTime(&now);  // a run may take minutes
    }
    // Backup run entries of this pass, after the cleanup entries.
    for (size_t i = 0; i < backup_states.size(); ++i) {
      const std::unique_ptr<BackupRunEntry>& entry = lists.backup_run_list[i];
      if (TestDue(tick, now, backup_states[i], entry)) {
        RunBackup(manager, *entry);
        manager.NoteScheduledRun(entry->rule.id, entry->rule.schedule.interval, now);
        sys_GetLocalTime(&now);
      }
    }
    sys_Sleep(kPassPauseMs);
  }
  FreeRunLists(rules, lists);
  // Still set: the loop ended because nothing was left to run. Cleared: a
  // stop request came, and the stopper closes the handle.
  manager.FinishWorker([&manager] { ReportMsg(&manager, msg::kNoRuleLeft); });
  return 0;
}

uint32_t ManualRunThread(void* argument) {
  CFileManage& manager = *static_cast<CFileManage*>(argument);
  RunLists& lists = manager.run_lists();
  RefreshDisks(lists);
  for (const std::unique_ptr<ClearRunEntry>& entry : lists.clear_run_list) {
    RunClear(manager, *entry);
  }
  // Backup run entry of a manual run, after its retention entry.
  for (const std::unique_ptr<BackupRunEntry>& entry : lists.backup_run_list) {
    RunBackup(manager, *entry);
  }
  FreeRunLists(manager.rules(), lists);
  manager.FinishWorker([&manager] { ReportMsg(&manager, msg::kManualRunDone); });
  return 0;
}

}  // namespace vornu
