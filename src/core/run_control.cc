// The starts and the stop of the scheduler and the manual run.
#include "manager.h"
#include "messages.h"
#include "report_msg.h"
#include "run_lists.h"
#include "scheduler.h"

namespace vornu {

// Starts the scheduler.
int32_t CFileManage::StartScheduler() {
  if (Running()) return VORNU_BUSY;
  {
    ManagerLock hold(rules_.lock());
    if (rules_.clear_rules().empty() && rules_.backup_rules().empty()) return VORNU_BUSY;
  }
  if (!ClaimWorker()) return VORNU_BUSY;
  ReportMsg(this, msg::kServiceStarted);
  return LaunchWorker(&SchedulerThread, this) ? VORNU_OK : VORNU_FAIL;
}

// Stops whatever worker runs.
int32_t CFileManage::StopRun() {
  StopWorker();
  return VORNU_OK;
}

// Runs one rule once, on a worker of its own.
int32_t CFileManage::StartManualRun(int32_t id) {
  if (!ClaimWorker()) return VORNU_BUSY;
  if (!BuildManualRunLists(rules_, run_lists_, id)) {
    ReleaseWorker();
    return VORNU_NO_RULE;
  }
  ReportMsg(this, msg::kManualRun, id);
  if (!LaunchWorker(&ManualRunThread, this)) {
    FreeRunLists(rules_, run_lists_);
    return VORNU_FAIL;
  }
  return VORNU_OK;
}

}  // namespace vornu
