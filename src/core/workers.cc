// The worker operations. Their guards answer now; the work behind them
// comes with the scheduler and the archive jobs.
#include "manager.h"

namespace vornu {

int32_t CFileManage::StartScheduler() {
  if (Running()) return VORNU_BUSY;
  {
    ManagerLock hold(lock_);
    if (clear_rules_.empty() && backup_rules_.empty()) return VORNU_BUSY;
  }
  return VORNU_FAIL;
}

int32_t CFileManage::StopRun() {
  StopWorker();
  return VORNU_OK;
}

int32_t CFileManage::StartManualRun(int32_t /*id*/) {
  if (Running()) return VORNU_BUSY;
  return VORNU_FAIL;
}

}  // namespace vornu
