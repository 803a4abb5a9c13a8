/*
 * Builds and tears down the manager, and serves its configuration value and message sink. The
 * constructor creates the lock that ManagerLock enters, or throws. Registering a sink is refused
 * during a run.
 */
#include "manager.h"

#include "host_libs.h"
#include "messages.h"
#include "report_msg.h"
#include "run_entries.h"
#include "trace.h"

namespace vornu {

CFileManage::CFileManage() : lock_(sys_InitializeCriticalSection()) {
  if (lock_ == 0 || lock_ == KELPRA_INVALID) throw std::bad_alloc();
}

// The order matters: the worker stops before the lists it uses are emptied, changed rules are
// saved before ReleaseRules drops them, and the lock goes last.
CFileManage::~CFileManage() {
  StopWorker();
  if (rules_changed_.load() != 0) SaveConfigIfChanged();
  UnbindTraceLibrary();
  UnbindConfigLibrary();
  ReleaseRules();
  UnbindRemoteLibrary();
  clear_run_list_.clear();
  disk_list_.clear();
  backup_run_list_.clear();
  sys_DeleteCriticalSection(lock_);
}

void CFileManage::ReleaseRules() {
  ManagerLock hold(lock_);
  clear_rules_.clear();
  backup_rules_.clear();
}

int32_t CFileManage::SetConfig(const int32_t* value) {
  if (value == nullptr) {
    VORNU_TRACE_ERROR(kSourceManage, "CFileManage::SetConfig", "return:%d", VORNU_FAIL);
    return VORNU_FAIL;
  }
  return VORNU_OK;
}

int32_t CFileManage::GetConfig(int32_t* value) {
  if (value == nullptr) {
    VORNU_TRACE_ERROR(kSourceManage, "CFileManage::GetConfig", "return:%d", VORNU_FAIL);
    return VORNU_FAIL;
  }
  *value = config_value_;
  return VORNU_OK;
}

int32_t CFileManage::RegistMsg(MsgCallback callback, void* context) {
  if (Running()) return VORNU_BUSY;
  // Stored before the callback, so a thread that loads the new callback first then finds its
  // context.
  msg_context_.store(context);
  msg_callback_.store(callback);
  return VORNU_OK;
}

}  // namespace vornu
