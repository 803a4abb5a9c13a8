// The single worker slot shared by the scheduler, the manual run and the
// archive jobs.
#include <memory>
#include <mutex>

#include "manager.h"
#include "messages.h"
#include "report_msg.h"

namespace vornu {

namespace {

// The manager whose worker runs on this thread, if any.
thread_local const CFileManage* t_worker_of = nullptr;

struct Launch {
  const CFileManage* manager;
  sys_thread_routine routine;
  void* argument;
};

uint32_t WorkerEntry(void* argument) {
  const std::unique_ptr<Launch> launch(static_cast<Launch*>(argument));
  t_worker_of = launch->manager;
  const uint32_t result = launch->routine(launch->argument);
  t_worker_of = nullptr;
  return result;
}

}  // namespace

bool CFileManage::OnWorkerThread() const { return t_worker_of == this; }

void CFileManage::ReapWorker() {
  if (OnWorkerThread()) return;
  sys_handle worker = 0;
  {
    std::lock_guard<std::mutex> hold(worker_mutex_);
    worker = worker_.exchange(0);
  }
  if (worker != 0) {
    sys_WaitForSingleObject(worker, KELPRA_INFINITE);
    sys_CloseHandle(worker);
  }
}

bool CFileManage::ClaimWorker() {
  if (OnWorkerThread()) return false;
  uint8_t expected = 0;
  if (!running_.compare_exchange_strong(expected, 1)) return false;
  // A previous worker has cleared the flag; it may still be on its way out.
  ReapWorker();
  events().BeginJob(sys_GetTickCount());
  return true;
}

bool CFileManage::LaunchWorker(sys_thread_routine routine, void* argument) {
  auto launch = std::make_unique<Launch>(Launch{this, routine, argument});
  std::lock_guard<std::mutex> hold(worker_mutex_);
  if (sys_handle previous = worker_.exchange(0)) sys_CloseHandle(previous);
  const sys_handle thread = sys_CreateThread(&WorkerEntry, launch.get(), 0);
  if (thread == 0) {
    running_.store(0);
    return false;
  }
  launch.release();  // now owned by the thread
  // The thread cannot finish before this store: FinishWorker takes the
  // mutex first.
  worker_.store(thread);
  return true;
}

bool CFileManage::FinishWorker(const std::function<void()>& report) {
  uint8_t expected = 1;
  if (!running_.compare_exchange_strong(expected, 0)) {
    ReportMsg(this, msg::kJobEnd);  // the stopper waits for this thread
    return false;
  }
  if (report) report();
  ReportMsg(this, msg::kJobEnd);
  sys_handle own = 0;
  {
    std::lock_guard<std::mutex> hold(worker_mutex_);
    own = worker_.exchange(0);
  }
  if (own != 0) sys_CloseHandle(own);  // detaches this thread
  return true;
}

bool CFileManage::StopWorker() {
  uint8_t expected = 1;
  const bool was_running = running_.compare_exchange_strong(expected, 0);
  if (was_running) ReportMsg(this, msg::kInterrupted);
  // From the worker's own thread: never wait for itself.
  ReapWorker();
  return was_running;
}

}  // namespace vornu
