// Threads, locks, ticks and the clock on POSIX.
#include <sched.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "kelpra.h"
#include "kelpra_internal.h"

namespace {

// Shared by the handle and the running thread; whichever lets go last frees
// it, so closing the handle of a running thread simply detaches it.
struct ThreadState {
  std::mutex mutex;
  std::condition_variable ended_signal;
  bool ended = false;
};

// Live thread handles. A lookup hands out a reference, so a wait in one
// thread and a close in another never race on freed memory, and a second
// close of one handle fails instead of freeing twice.
class ThreadRegistry {
 public:
  sys_handle Add(std::shared_ptr<ThreadState> state) {
    std::lock_guard lock(mutex_);
    const sys_handle handle = next_++;
    threads_.emplace(handle, std::move(state));
    return handle;
  }
  std::shared_ptr<ThreadState> Find(sys_handle handle) {
    std::lock_guard lock(mutex_);
    const auto found = threads_.find(handle);
    return found == threads_.end() ? nullptr : found->second;
  }
  bool Remove(sys_handle handle) {
    std::lock_guard lock(mutex_);
    return threads_.erase(handle) == 1;
  }

 private:
  std::mutex mutex_;
  sys_handle next_ = 1;
  std::map<sys_handle, std::shared_ptr<ThreadState>> threads_;
};

ThreadRegistry& Registry() {
  // Never destroyed: detached threads may still end after exit begins.
  static auto* registry = new ThreadRegistry;
  return *registry;
}

}  // namespace

extern "C" KELPRA_API sys_handle sys_CreateThread(sys_thread_routine routine, void* argument,
                                                  uint32_t flags) {
  if (routine == nullptr || flags != 0) return 0;
  try {
    auto state = std::make_shared<ThreadState>();
    std::thread([routine, argument, state] {
      try {
        routine(argument);
      } catch (...) {
        // A routine that throws ends its thread like one that returns.
      }
      std::lock_guard lock(state->mutex);
      state->ended = true;
      state->ended_signal.notify_all();
    }).detach();
    return Registry().Add(std::move(state));
  } catch (...) {
    return 0;
  }
}

extern "C" KELPRA_API uint32_t sys_WaitForSingleObject(sys_handle handle, uint32_t milliseconds) {
  try {
    const std::shared_ptr<ThreadState> state = Registry().Find(handle);
    if (state == nullptr) return KELPRA_WAIT_FAILED;
    std::unique_lock lock(state->mutex);
    if (milliseconds == KELPRA_INFINITE) {
      state->ended_signal.wait(lock, [&] { return state->ended; });
      return KELPRA_WAIT_OBJECT_0;
    }
    return state->ended_signal.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                        [&] { return state->ended; })
               ? KELPRA_WAIT_OBJECT_0
               : KELPRA_WAIT_TIMEOUT;
  } catch (...) {
    return KELPRA_WAIT_FAILED;
  }
}

extern "C" KELPRA_API int32_t sys_CloseHandle(sys_handle handle) {
  try {
    return Registry().Remove(handle) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

void kelpra::NativeSleep(uint32_t milliseconds) {
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

uint32_t kelpra::NativeTickCount() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t ms =
      static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  // Wraps, as the Win32 tick does, but skips 0: callers use tick 0 to mean
  // "run now".
  const uint32_t tick = static_cast<uint32_t>(ms);
  return tick != 0 ? tick : 1;
}

extern "C" KELPRA_API sys_handle sys_InitializeCriticalSection(void) {
  try {
    return reinterpret_cast<sys_handle>(new std::recursive_mutex);
  } catch (...) {
    return 0;
  }
}

namespace {

std::recursive_mutex* Lock(sys_handle lock) {
  return lock == 0 || lock == KELPRA_INVALID ? nullptr
                                             : reinterpret_cast<std::recursive_mutex*>(lock);
}

}  // namespace

extern "C" KELPRA_API void sys_DeleteCriticalSection(sys_handle lock) { delete Lock(lock); }

extern "C" KELPRA_API void sys_EnterCriticalSection(sys_handle lock) {
  if (auto* mutex = Lock(lock)) {
    try {
      mutex->lock();
    } catch (...) {
      std::abort();  // going on without the lock would corrupt what it guards
    }
  }
}

extern "C" KELPRA_API int32_t sys_TryEnterCriticalSection(sys_handle lock) {
  auto* mutex = Lock(lock);
  return mutex != nullptr && mutex->try_lock() ? 1 : 0;
}

extern "C" KELPRA_API void sys_LeaveCriticalSection(sys_handle lock) {
  if (auto* mutex = Lock(lock)) mutex->unlock();
}

extern "C" KELPRA_API uint32_t sys_GetProcessorCount(void) {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<uint32_t>(count);
  }
  const unsigned online = std::thread::hardware_concurrency();
  return online > 0 ? online : 1;
}
