// What the module sends to its remote subscriber, held for a sender thread
// of its own: the thread that reports (the worker, or a host thread that may
// hold the rule lock) only queues and never waits for the peer. The sender
// calls the peer value by value, in order, each call bounded by the remote
// library's call timeout. A subscriber that falls behind by more than the
// bound loses its oldest values and, where a notice is given, is told how
// many before its next value.
#ifndef VORNU_REMOTE_OUTBOX_H_
#define VORNU_REMOTE_OUTBOX_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "hostlib_api.h"
#include "kelpra.h"

namespace vornu::remote {

class Outbox {
 public:
  // Hands one value to the peer, on the sender thread.
  using Send = void (*)(tromvel_peer peer, const std::string& value);
  // The value that tells a peer it lost `lost` values; null: it is not told.
  using Notice = std::string (*)(size_t lost);

  Outbox(Send send, size_t limit, Notice notice);
  // Only after Close: the sender must have ended.
  ~Outbox() = default;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Any thread: queues the value for the peer (starting the sender when
  // none runs); never waits for a peer. Dropped while closing, or when no
  // sender thread can be made.
  void Post(tromvel_peer peer, std::string value);
  // Waits until every value posted so far was handed over, at most
  // timeout_ms, then drops what is left and ends the sender once its call
  // in progress returned. A later Post starts a new one.
  void Close(uint32_t timeout_ms);

 private:
  struct Item {
    tromvel_peer peer;
    std::string value;
  };

  static uint32_t RunSender(void* outbox);
  void Deliver();

  const Send send_;
  const size_t limit_;
  const Notice notice_;
  std::mutex mutex_;  // never held across a call to a peer
  std::condition_variable changed_;
  std::list<Item> queue_;  // holds no memory while empty
  size_t lost_ = 0;        // dropped and not yet told
  tromvel_peer lost_peer_ = nullptr;
  bool sending_ = false;
  bool closing_ = false;
  sys_handle sender_ = 0;
};

// An outbox of the module's own: never destroyed (a host may exit without
// vornu_deinit while its sender runs) and never on the heap, so that once
// Close has run nothing of it is left when the module is unloaded.
class ResidentOutbox {
 public:
  template <typename... Args>
  explicit ResidentOutbox(Args&&... args)
      : outbox_(new (storage_) Outbox(std::forward<Args>(args)...)) {}
  Outbox& get() { return *outbox_; }

 private:
  alignas(Outbox) unsigned char storage_[sizeof(Outbox)];
  Outbox* const outbox_;
};

}  // namespace vornu::remote

#endif  // VORNU_REMOTE_OUTBOX_H_
