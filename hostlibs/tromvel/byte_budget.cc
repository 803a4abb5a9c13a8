/*
 * Keeps one signed balance of free bytes and a first-come queue of waiters under a single mutex;
 * takes lower the balance, and Give raises it and then serves the queue from its front.
 */
#include "byte_budget.h"

#include <vector>

namespace tromvel {

bool ByteBudget::TakeOrWait(size_t size, std::function<void()> granted) {
  std::lock_guard<std::mutex> hold(mutex_);
  // A request that fits still queues behind earlier waiters, so small ones cannot starve a large
  // one.
  if (waiters_.empty() && static_cast<int64_t>(size) <= free_) {
    free_ -= static_cast<int64_t>(size);
    return true;
  }
  waiters_.push_back({size, std::move(granted)});
  return false;
}

bool ByteBudget::TryTake(size_t size) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (static_cast<int64_t>(size) > free_) return false;
  free_ -= static_cast<int64_t>(size);
  return true;
}

void ByteBudget::ForceTake(size_t size) {
  std::lock_guard<std::mutex> hold(mutex_);
  free_ -= static_cast<int64_t>(size);
}

void ByteBudget::Give(size_t size) {
  std::vector<std::function<void()>> granted;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    free_ += static_cast<int64_t>(size);
    while (!waiters_.empty() && static_cast<int64_t>(waiters_.front().size) <= free_) {
      // With 10 free and waiters of 6 and 8, the first leaves 4 and the second stays queued.
      free_ -= static_cast<int64_t>(waiters_.front().size);
      granted.push_back(std::move(waiters_.front().granted));
      waiters_.pop_front();
    }
  }
  for (auto& call : granted) call();
}

size_t ByteBudget::free_bytes() {
  std::lock_guard<std::mutex> hold(mutex_);
  return free_ > 0 ? static_cast<size_t>(free_) : 0;
}

void ByteBudget::DropWaiters() {
  // Outlives the lock below, so destroying a callback's captures may call Give without deadlock.
  std::deque<Waiter> dropped;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    dropped.swap(waiters_);
  }
}

}  // namespace tromvel
