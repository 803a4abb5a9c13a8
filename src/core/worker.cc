// The single worker slot shared by the scheduler, the manual run and the
// archive jobs.
#include "manager.h"
#include "messages.h"
#include "report_msg.h"

namespace vornu {

bool CFileManage::ClaimWorker() {
  uint8_t expected = 0;
  return running_.compare_exchange_strong(expected, 1);
}

bool CFileManage::LaunchWorker(sys_thread_routine routine, void* argument) {
  // A worker that was stopped has had its handle closed by the stopper; one
  // that ended by itself closed it too. What is left here is a handle whose
  // thread ended before it was stored.
  if (sys_handle previous = worker_.exchange(0)) sys_CloseHandle(previous);
  sys_handle thread = sys_CreateThread(routine, argument, 0);
  if (thread == 0) {
    running_.store(0);
    return false;
  }
  // The thread may already have finished; then FinishWorker found no handle
  // and the next launch or stop closes it.
  worker_.store(thread);
  return true;
}

bool CFileManage::FinishWorker(const char* message) {
  uint8_t expected = 1;
  if (!running_.compare_exchange_strong(expected, 0)) return false;
  if (message != nullptr) ReportMsg(this, "%s", message);
  if (sys_handle own = worker_.exchange(0)) sys_CloseHandle(own);
  return true;
}

bool CFileManage::StopWorker() {
  uint8_t expected = 1;
  const bool was_running = running_.compare_exchange_strong(expected, 0);
  if (was_running) ReportMsg(this, msg::kInterrupted);
  if (sys_handle worker = worker_.exchange(0)) {
    sys_WaitForSingleObject(worker, KELPRA_INFINITE);
    sys_CloseHandle(worker);
  }
  return was_running;
}

}  // namespace vornu
