// The threads on which calls are delivered, started with the first task.
#ifndef VORNU_HOSTLIBS_TROMVEL_WORKER_POOL_H_
#define VORNU_HOSTLIBS_TROMVEL_WORKER_POOL_H_

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tromvel {

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads) : size_(threads) {}
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False once stopped: the task is dropped.
  bool Post(std::function<void()> task);
  // Drops what is queued and joins every thread; a running task finishes.
  void Stop();

 private:
  void Run();

  const size_t size_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
  // Mirrors of tasks_.size() and of the workers looking for a task before
  // they sleep, read without the lock.
  std::atomic<size_t> queued_{0};
  std::atomic<size_t> spinning_{0};
};

}  // namespace tromvel

#endif  // VORNU_HOSTLIBS_TROMVEL_WORKER_POOL_H_
