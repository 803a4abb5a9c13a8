#include "io_pool.h"

#include <utility>

#include "host_libs.h"

namespace vornu {

int JobThreads(int automatic) {
  const int setting = HostLibs().job_threads;
  if (setting > 0) return setting;
  return automatic < 1 ? 1 : automatic;
}

IoPool::IoPool(int helpers, size_t depth) : depth_(depth < 1 ? 1 : depth) {
  for (int i = 0; i < helpers; ++i) {
    const sys_handle thread = sys_CreateThread(&IoPool::Run, this, 0);
    if (thread == 0) break;
    threads_.push_back(thread);
  }
}

IoPool::~IoPool() {
  {
    std::unique_lock<std::mutex> hold(mutex_);
    settled_.wait(hold, [this] { return queue_.empty() && running_ == 0; });
    closing_ = true;
  }
  work_.notify_all();
  for (const sys_handle thread : threads_) {
    sys_WaitForSingleObject(thread, KELPRA_INFINITE);
    sys_CloseHandle(thread);
  }
}

bool IoPool::Submit(std::function<void()> task) {
  if (threads_.empty()) return false;
  {
    std::unique_lock<std::mutex> hold(mutex_);
    settled_.wait(hold, [this] { return queue_.size() < depth_; });
    queue_.push_back(std::move(task));
  }
  work_.notify_one();
  return true;
}

void IoPool::Wait() {
  std::unique_lock<std::mutex> hold(mutex_);
  settled_.wait(hold, [this] { return queue_.empty() && running_ == 0; });
}

uint32_t IoPool::Run(void* pool) {
  static_cast<IoPool*>(pool)->Serve();
  return 0;
}

void IoPool::Serve() {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    work_.wait(hold, [this] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closing, and nothing left
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    hold.unlock();
    settled_.notify_all();  // room in the queue
    task();
    task = nullptr;  // its captures go before the job may end
    hold.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) settled_.notify_all();
  }
}

}  // namespace vornu
