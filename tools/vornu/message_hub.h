// Fans the module's messages out to every watcher. The module has one
// callback slot; the service holds it and passes each message on here. The
// producing thread (often the worker) only queues. Each watcher has its own
// bounded queue and its own sender, so a slow watcher slows no other and
// never a run: it loses its oldest messages instead and is told how many.
#ifndef VORNU_TOOLS_VORNU_MESSAGE_HUB_H_
#define VORNU_TOOLS_VORNU_MESSAGE_HUB_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vornu::cli {

class MessageHub {
 public:
  // Delivers one GBK text to a watcher, on that watcher's own thread; false
  // when the watcher is gone (it is then dropped).
  using Deliver = std::function<bool(void* watcher, const std::string& text)>;

  explicit MessageHub(Deliver deliver, size_t queue_limit = 10000);
  // Waits for every sender; a delivery in progress ends first.
  ~MessageHub();
  MessageHub(const MessageHub&) = delete;
  MessageHub& operator=(const MessageHub&) = delete;

  // From any thread; never blocks on a watcher.
  void Publish(const std::string& text);
  void AddWatcher(void* watcher);
  // Never waits for the watcher's sender.
  void RemoveWatcher(void* watcher);
  size_t WatcherCount();
  // Messages lost by watchers that fell behind, over all of them.
  size_t Dropped();
  // Waits until every message published so far was handed to this watcher,
  // at most timeout. True when it was (or it is no watcher).
  bool Flush(void* watcher, std::chrono::milliseconds timeout);

  // The notice a watcher gets before its next message after it lost count.
  static std::string LostNotice(size_t count);

 private:
  struct Watcher {
    void* id = nullptr;
    std::deque<std::string> queue;
    size_t lost = 0;  // not yet told
    bool sending = false;
    bool gone = false;
    bool finished = false;  // its sender ended
    std::condition_variable changed;
    std::thread sender;
  };

  void Send(Watcher& watcher);
  std::shared_ptr<Watcher> Find(void* id);
  // Joins the senders that ended; called with mutex_ held.
  void JoinFinished();

  Deliver deliver_;
  const size_t queue_limit_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Watcher>> watchers_;  // live ones
  std::vector<std::shared_ptr<Watcher>> retired_;   // senders still ending
  size_t dropped_ = 0;
};

}  // namespace vornu::cli

#endif  // VORNU_TOOLS_VORNU_MESSAGE_HUB_H_
