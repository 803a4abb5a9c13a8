#include "worker_pool.h"

namespace tromvel {

bool WorkerPool::Post(std::function<void()> task) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (stopping_) return false;
  if (threads_.empty()) {
    for (size_t i = 0; i < size_; ++i) threads_.emplace_back([this] { Run(); });
  }
  tasks_.push_back(std::move(task));
  ready_.notify_one();
  return true;
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
    threads.swap(threads_);
    dropped.swap(tasks_);
    ready_.notify_all();
  }
  for (std::thread& thread : threads) {
    if (thread.get_id() != std::this_thread::get_id())
      thread.join();
    else
      thread.detach();
  }
}

void WorkerPool::Run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      ready_.wait(hold, [this] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace tromvel
