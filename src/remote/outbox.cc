/*
 * Passes values from the posting threads to one sender thread through a queue under a single
 * mutex. Post starts the thread on demand and appends; Deliver takes one value, sends it unlocked
 * and then signals that it is idle. Close waits for an empty queue and an idle sender before it
 * stops the thread.
 */
#include "outbox.h"

#include <chrono>
#include <utility>

namespace vornu::remote {

Outbox::Outbox(Send send, size_t limit, Notice notice)
    : send_(send), limit_(limit), notice_(notice) {}

void Outbox::Post(tromvel_peer peer, std::string value) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (closing_) return;
  if (sender_ == 0) {
    sender_ = sys_CreateThread(&Outbox::RunSender, this, 0);
    if (sender_ == 0) return;  // lost, as a message to a gone peer is
  }
  if (queue_.size() >= limit_) {
    lost_peer_ = queue_.front().peer;
    queue_.pop_front();
    ++lost_;
  }
  queue_.push_back({peer, std::move(value)});
  changed_.notify_all();
}

void Outbox::Close(uint32_t timeout_ms) {
  sys_handle sender = 0;
  {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                      [this] { return queue_.empty() && !sending_; });
    closing_ = true;
    queue_.clear();
    lost_ = 0;
    sender = std::exchange(sender_, 0);
    changed_.notify_all();
  }
  if (sender != 0) {
    // Waits without the mutex: Deliver has to lock it again after a send before it can see
    // closing_ and return.
    sys_WaitForSingleObject(sender, KELPRA_INFINITE);
    sys_CloseHandle(sender);
  }
  std::lock_guard<std::mutex> hold(mutex_);
  closing_ = false;
}

uint32_t Outbox::RunSender(void* outbox) {
  static_cast<Outbox*>(outbox)->Deliver();
  return 0;
}

void Outbox::Deliver() {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    changed_.wait(hold, [this] { return closing_ || !queue_.empty(); });
    if (closing_) return;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    // Taken together with the value, so losses during this send are counted afresh for the next
    // one.
    const size_t lost = std::exchange(lost_, 0);
    const tromvel_peer lost_peer = lost_peer_;
    sending_ = true;
    hold.unlock();
    if (lost > 0 && notice_ != nullptr) send_(lost_peer, notice_(lost));
    send_(item.peer, item.value);
    hold.lock();
    sending_ = false;
    changed_.notify_all();
  }
}

}  // namespace vornu::remote
