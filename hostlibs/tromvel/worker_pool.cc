#include "worker_pool.h"

#include <chrono>

namespace tromvel {

namespace {

// How long a worker that finished a task keeps looking for the next before
// it sleeps: under load a task comes sooner, and waking a sleeper costs more.
constexpr auto kSpin = std::chrono::microseconds(50);

}  // namespace

bool WorkerPool::Post(std::function<void()> task) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (stopping_) return false;
  if (threads_.empty()) {
    for (size_t i = 0; i < size_; ++i) threads_.emplace_back([this] { Run(); });
  }
  tasks_.push_back(std::move(task));
  queued_.store(tasks_.size());
  // A looking worker takes it; otherwise wake a sleeping one.
  if (spinning_.load() == 0) ready_.notify_one();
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
    queued_.store(0);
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
    // Counted as looking until the lock is held, so that a task posted
    // meanwhile is seen below, under the lock.
    spinning_.fetch_add(1);
    const auto spin_end = std::chrono::steady_clock::now() + kSpin;
    while (queued_.load() == 0 && std::chrono::steady_clock::now() < spin_end) {
      std::this_thread::yield();
    }
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      spinning_.fetch_sub(1);
      ready_.wait(hold, [this] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
      queued_.store(tasks_.size());
      if (!tasks_.empty() && spinning_.load() == 0) ready_.notify_one();
    }
    task();
  }
}

}  // namespace tromvel
