// The scheduler thread and the manual-run thread.
#include <memory>

#include "manager.h"
#include "messages.h"
#include "module.h"
#include "run_lists.h"

namespace vornu {

namespace {

constexpr uint32_t kSaveEveryMs = 20000;
constexpr uint32_t kPassPauseMs = 50;

}  // namespace

uint32_t SchedulerThread(void* argument) {
  CFileManage& manager = *static_cast<CFileManage*>(argument);
  BuildRunLists(manager);
  while (manager.Running()) {
    const uint32_t tick = sys_GetTickCount();
    uint32_t& last_save = Module().last_save_tick;
    if (tick - last_save >= kSaveEveryMs) {
      last_save = tick;
      manager.SaveConfigIfChanged();
    }
    if (manager.run_lists_stale_.load() != 0) BuildRunLists(manager);
    if (manager.clear_run_list_.empty() && manager.backup_run_list_.empty()) break;

    RefreshDisks(manager);
    for (const std::unique_ptr<ClearRunEntry>& entry : manager.clear_run_list_) {
      RunClearEntry(manager, *entry, tick);
    }
    // Backup run entries of this pass, after the cleanup entries.
    for (const std::unique_ptr<BackupRunEntry>& entry : manager.backup_run_list_) {
      RunBackupEntry(manager, *entry, tick);
    }
    sys_Sleep(kPassPauseMs);
  }
  FreeRunLists(manager);
  // Still set: the loop ended because nothing was left to run. Cleared: a
  // stop request came, and the stopper closes the handle.
  manager.FinishWorker(msg::kNoRuleLeft);
  return 0;
}

uint32_t ManualRunThread(void* argument) {
  CFileManage& manager = *static_cast<CFileManage*>(argument);
  RefreshDisks(manager);
  for (const std::unique_ptr<ClearRunEntry>& entry : manager.clear_run_list_) {
    RunClearEntry(manager, *entry, 0);
  }
  // Backup run entry of a manual run, after its retention entry.
  for (const std::unique_ptr<BackupRunEntry>& entry : manager.backup_run_list_) {
    RunBackupEntry(manager, *entry, 0);
  }
  FreeRunLists(manager);
  manager.FinishWorker(msg::kManualRunDone);
  return 0;
}

}  // namespace vornu
