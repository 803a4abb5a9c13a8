// The single worker slot shared by the scheduler, the manual run and the
// archive jobs.
#include <memory>
#include <mutex>

#include "manager.h"
#include "messages.h"
#include "report_msg.h"

namespace vornu {

namespace {

// The manager whose worker runs on this thread, if any, and its run.
thread_local const CFileManage* t_worker_of = nullptr;
thread_local uint32_t t_generation = 0;
// The manager that this thread has claimed the slot of and not yet
// launched: a stop from its own message callback must not wait for it.
thread_local const CFileManage* t_claiming = nullptr;
// The manager whose interruption this thread is reporting: a start from
// that message's callback is refused, since the run is still ending.
thread_local const CFileManage* t_reporting_stop = nullptr;
// The manager that this thread plans a run of (PlanningScope).
thread_local const CFileManage* t_planning_of = nullptr;

struct Launch {
  const CFileManage* manager;
  sys_thread_routine routine;
  void* argument;
  uint32_t generation;
};

uint32_t WorkerEntry(void* argument) {
  const std::unique_ptr<Launch> launch(static_cast<Launch*>(argument));
  t_worker_of = launch->manager;
  t_generation = launch->generation;
  const uint32_t result = launch->routine(launch->argument);
  t_worker_of = nullptr;
  t_generation = 0;
  return result;
}

}  // namespace

bool CFileManage::OnWorkerThread() const { return t_worker_of == this; }

CFileManage::PlanningScope::PlanningScope(const CFileManage& manager) : was_(t_planning_of) {
  t_planning_of = &manager;
}
CFileManage::PlanningScope::~PlanningScope() { t_planning_of = was_; }

bool CFileManage::Planning() const { return t_planning_of == this; }

bool CFileManage::Running() const {
  if (t_planning_of == this) return true;
  const uint32_t running = running_.load();
  return OnWorkerThread() ? running == t_generation : running != 0;
}

void CFileManage::ReapSlot(std::unique_lock<std::mutex>& hold, uint32_t generation) {
  while (slot_generation_ != 0 && (generation == 0 || slot_generation_ == generation)) {
    if (worker_ == 0) {
      // Not launched yet, or another thread is reaping it.
      slot_changed_.wait(hold);
      continue;
    }
    const uint32_t reaped = slot_generation_;
    const sys_handle worker = worker_;
    worker_ = 0;
    hold.unlock();
    sys_WaitForSingleObject(worker, KELPRA_INFINITE);
    sys_CloseHandle(worker);
    hold.lock();
    if (slot_generation_ == reaped) slot_generation_ = 0;
    slot_changed_.notify_all();
  }
}

bool CFileManage::ClaimWorker() {
  if (OnWorkerThread() || t_reporting_stop == this) return false;
  std::unique_lock<std::mutex> hold(slot_mutex_);
  if (running_.load() != 0) return false;
  // A stop's interruption message ends its run: no start comes before it.
  slot_changed_.wait(hold, [this] { return !stop_reporting_; });
  // The previous worker was stopped or is reporting its end: it is reaped
  // before a new one begins.
  ReapSlot(hold, 0);
  if (running_.load() != 0 || slot_generation_ != 0) return false;  // another start won
  if (++last_generation_ == 0) ++last_generation_;
  slot_generation_ = last_generation_;
  slot_launched_ = false;
  running_.store(last_generation_);
  t_claiming = this;
  events().BeginJob(sys_GetTickCount());
  return true;
}

void CFileManage::ReleaseWorker() {
  std::lock_guard<std::mutex> hold(slot_mutex_);
  uint32_t claimed = slot_generation_;
  running_.compare_exchange_strong(claimed, 0);
  slot_generation_ = 0;
  t_claiming = nullptr;
  slot_changed_.notify_all();
}

bool CFileManage::LaunchWorker(sys_thread_routine routine, void* argument) {
  std::unique_lock<std::mutex> hold(slot_mutex_);
  t_claiming = nullptr;
  auto launch = std::make_unique<Launch>(Launch{this, routine, argument, slot_generation_});
  const sys_handle thread = sys_CreateThread(&WorkerEntry, launch.get(), 0);
  if (thread == 0) {
    uint32_t claimed = slot_generation_;
    running_.compare_exchange_strong(claimed, 0);
    slot_generation_ = 0;
    slot_changed_.notify_all();
    return false;
  }
  launch.release();  // now owned by the thread
  // The thread cannot free the slot before this store: FinishWorker takes
  // the mutex first.
  worker_ = thread;
  slot_launched_ = true;
  slot_changed_.notify_all();
  return true;
}

bool CFileManage::FinishWorker(const std::function<void()>& report) {
  uint32_t own = t_generation;
  if (own == 0 || !running_.compare_exchange_strong(own, 0)) {
    ReportMsg(this, msg::kJobEnd);  // the stopper reaps this thread
    return false;
  }
  // Reported before the slot is freed: the next run's messages follow.
  if (report) report();
  ReportMsg(this, msg::kJobEnd);
  sys_handle handle = 0;
  {
    std::lock_guard<std::mutex> hold(slot_mutex_);
    if (slot_generation_ == t_generation) {
      handle = worker_;
      worker_ = 0;
      slot_generation_ = 0;
    }
    slot_changed_.notify_all();
  }
  if (handle != 0) sys_CloseHandle(handle);  // detaches this thread
  return true;
}

bool CFileManage::StopWorker() {
  std::unique_lock<std::mutex> hold(slot_mutex_);
  // A start between its claim and its launch launches first, so that its
  // start message comes before this stop's interruption.
  if (t_claiming != this) {
    slot_changed_.wait(hold, [this] { return slot_generation_ == 0 || slot_launched_; });
  }
  uint32_t generation = running_.load();
  bool stopped = false;
  while (generation != 0 && !(stopped = running_.compare_exchange_weak(generation, 0))) {
  }
  if (!stopped) generation = slot_generation_;  // a stopped run not yet reaped, if any
  if (stopped) {
    stop_reporting_ = true;
    t_reporting_stop = this;
    hold.unlock();
    ReportMsg(this, msg::kInterrupted);
    hold.lock();
    t_reporting_stop = nullptr;
    stop_reporting_ = false;
    slot_changed_.notify_all();
  }
  // From the worker's own thread: never wait for itself.
  if (!OnWorkerThread() && t_claiming != this && generation != 0) ReapSlot(hold, generation);
  return stopped;
}

}  // namespace vornu
