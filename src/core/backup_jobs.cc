// On-demand backup and restore: the two start operations and their worker.
#include "manager.h"

namespace vornu {

int32_t CFileManage::StartBackupJob(const char* /*source*/, const char* /*archive*/) {
  if (Running()) return VORNU_BUSY;
  return VORNU_FAIL;
}

int32_t CFileManage::StartRestoreJob(const char* /*archive*/, const char* /*target_dir*/) {
  if (Running()) return VORNU_BUSY;
  return VORNU_FAIL;
}

}  // namespace vornu
