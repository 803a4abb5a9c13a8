#include "manager.h"

#include "trace.h"

namespace vornu {

CFileManage::CFileManage() = default;

CFileManage::~CFileManage() {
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
