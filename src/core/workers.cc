// The worker operations: the scheduler and the manual run;
// the archive jobs.
#include "manager.h"
#include "messages.h"
#include "report_msg.h"
#include "run_lists.h"

namespace vornu {

// Starts the scheduler.
int32_t CFileManage::StartScheduler() {
  if (Running()) return VORNU_BUSY;
  {
    ManagerLock hold(lock_);
    if (clear_rules_.empty() && backup_rules_.empty()) return VORNU_BUSY;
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
  if (!BuildManualRunLists(*this, id)) {
    ReleaseWorker();
    return VORNU_NO_RULE;
  }
  ReportMsg(this, msg::kManualRun, id);
  if (!LaunchWorker(&ManualRunThread, this)) {
    FreeRunLists(*this);
    return VORNU_FAIL;
  }
  return VORNU_OK;
}

}  // namespace vornu
