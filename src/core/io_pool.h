#ifndef VORNU_CORE_IO_POOL_H_
#define VORNU_CORE_IO_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "kelpra.h"

namespace vornu {

// How many threads a job may spend on its system calls. The host
// configuration's key "threads" of section "vornu" (read at init) wins:
// 1 keeps every job on its own thread, as before the pool; 2 to 16 is the
// count. Unset, zero or unreadable: `automatic`, which each job chooses
// from where the pool has been measured to pay. Never less than 1.
int JobThreads(int automatic);

// A small set of threads that run tasks for one job. The job's own thread
// submits and is not counted: IoPool(3) starts 3 helpers. Tasks run in no
// fixed order and may run at once, so what must stay ordered (messages,
// the archive's bytes) stays on the job's thread.
//
// Submit blocks while `depth` tasks are waiting, so a fast producer cannot
// queue a whole tree. A task must not throw; it should do a batch of work
// (a few hundred deletions, one file): each hand-over costs a lock and a
// wake-up. Wait returns once every submitted task has finished; the
// destructor waits too, so nothing a task does outlives its pool.
// One thread submits and waits; tasks may run on any helper.
class IoPool {
 public:
  IoPool(int helpers, size_t depth);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // False when no helper could be started: the caller runs the task itself.
  bool Submit(std::function<void()> task);
  void Wait();
  int helpers() const { return static_cast<int>(threads_.size()); }

 private:
  static uint32_t Run(void* pool);
  void Serve();

  std::mutex mutex_;
  std::condition_variable work_;     // a task queued, or closing
  std::condition_variable settled_;  // room in the queue, or a task done
  std::deque<std::function<void()>> queue_;
  size_t depth_;
  size_t running_ = 0;
  bool closing_ = false;
  std::vector<sys_handle> threads_;
};

}  // namespace vornu

#endif  // VORNU_CORE_IO_POOL_H_
