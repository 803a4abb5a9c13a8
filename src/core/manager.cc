/*
 * Ends the manager's life in order, answers for its configuration value, records failed backups
 * under a mutex and lets callbacks change only while Running() is false.
 */
#include "manager.h"

#include <algorithm>

#include "trace.h"

namespace vornu {

CFileManage::CFileManage() = default;

CFileManage::~CFileManage() {
  // The worker is stopped first, so that rule state it noted before its end can be part of the
  // save.
  StopWorker();
  SaveConfigIfChanged();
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

bool CFileManage::BackupFailed(int32_t id) const {
  std::lock_guard<std::mutex> hold(failed_mutex_);
  return std::find(failed_backups_.begin(), failed_backups_.end(), id) != failed_backups_.end();
}

void CFileManage::NoteBackupResult(int32_t id, bool failed) {
  std::lock_guard<std::mutex> hold(failed_mutex_);
  // Erasing first keeps an id in the list at most once: two failures in a row leave one entry, and
  // a success leaves none.
  std::erase(failed_backups_, id);
  if (failed) failed_backups_.push_back(id);
}

int32_t CFileManage::RegistMsg(MsgCallback callback, void* context) {
  if (Running()) return VORNU_BUSY;
  SetMsgSink(callback, context);
  return VORNU_OK;
}

int32_t CFileManage::RegistEvent(VornuxEventCallback callback, void* context) {
  if (Running()) return VORNU_BUSY;
  events().Register(callback, context);
  return VORNU_OK;
}

}  // namespace vornu
