// Fans the module's messages out to every watcher. The module has one
// callback slot; the service holds it and passes each message on here. The
// producing thread (often the worker) only queues: a slow watcher never
// slows a run, it loses its oldest messages instead.
#ifndef VORNU_TOOLS_VORNU_MESSAGE_HUB_H_
#define VORNU_TOOLS_VORNU_MESSAGE_HUB_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vornu::cli {

class MessageHub {
 public:
  // Delivers one GBK text to a watcher; false when the watcher is gone (it
  // is then dropped).
  using Deliver = std::function<bool(void* watcher, const std::string& text)>;

  MessageHub(Deliver deliver, size_t queue_limit = 10000);
  ~MessageHub();
  MessageHub(const MessageHub&) = delete;
  MessageHub& operator=(const MessageHub&) = delete;

  // From any thread; never blocks on a watcher.
  void Publish(const std::string& text);
  void AddWatcher(void* watcher);
  void RemoveWatcher(void* watcher);
  size_t WatcherCount();
  // Messages dropped because the queue was full.
  size_t Dropped();
  // Waits until every message published so far was handed to the watchers.
  void Flush();

 private:
  void Run();

  Deliver deliver_;
  const size_t queue_limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  std::vector<void*> watchers_;
  size_t dropped_ = 0;
  bool sending_ = false;
  bool stopping_ = false;
  std::thread sender_;
};

}  // namespace vornu::cli

#endif  // VORNU_TOOLS_VORNU_MESSAGE_HUB_H_
