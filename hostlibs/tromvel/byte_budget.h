// A pool of bytes shared by every connection, so that peers together can
// hold no more than the pool however many of them there are.
#ifndef VORNU_HOSTLIBS_TROMVEL_BYTE_BUDGET_H_
#define VORNU_HOSTLIBS_TROMVEL_BYTE_BUDGET_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace tromvel {

class ByteBudget {
 public:
  explicit ByteBudget(size_t bytes) : free_(static_cast<int64_t>(bytes)) {}

  // Takes size bytes now, or queues granted to be called (on the thread of
  // a later Give, without a lock held) once they were taken for it, first
  // come first served. True when taken now.
  bool TakeOrWait(size_t size, std::function<void()> granted);
  // Takes size bytes when they fit now.
  bool TryTake(size_t size);
  // Takes size bytes even past the pool's end (a few small frames).
  void ForceTake(size_t size);
  void Give(size_t size);
  size_t free_bytes();
  // Forgets every waiter without calling it.
  void DropWaiters();

 private:
  struct Waiter {
    size_t size;
    std::function<void()> granted;
  };
  std::mutex mutex_;
  int64_t free_;  // below 0 after ForceTake
  std::deque<Waiter> waiters_;
};

}  // namespace tromvel

#endif  // VORNU_HOSTLIBS_TROMVEL_BYTE_BUDGET_H_
