#include "message_hub.h"

#include <algorithm>

namespace vornu::cli {

MessageHub::MessageHub(Deliver deliver, size_t queue_limit)
    : deliver_(std::move(deliver)), queue_limit_(queue_limit), sender_([this] { Run(); }) {}

MessageHub::~MessageHub() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  sender_.join();
}

void MessageHub::Publish(const std::string& text) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (watchers_.empty()) return;
    if (queue_.size() >= queue_limit_) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(text);
  }
  changed_.notify_all();
}

void MessageHub::AddWatcher(void* watcher) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (std::find(watchers_.begin(), watchers_.end(), watcher) == watchers_.end()) {
    watchers_.push_back(watcher);
  }
}

void MessageHub::RemoveWatcher(void* watcher) {
  std::lock_guard<std::mutex> hold(mutex_);
  watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), watcher), watchers_.end());
}

size_t MessageHub::WatcherCount() {
  std::lock_guard<std::mutex> hold(mutex_);
  return watchers_.size();
}

size_t MessageHub::Dropped() {
  std::lock_guard<std::mutex> hold(mutex_);
  return dropped_;
}

void MessageHub::Flush() {
  std::unique_lock<std::mutex> hold(mutex_);
  changed_.wait(hold, [this] { return (queue_.empty() && !sending_) || stopping_; });
}

void MessageHub::Run() {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    changed_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::string text = std::move(queue_.front());
    queue_.pop_front();
    std::vector<void*> watchers = watchers_;
    sending_ = true;
    hold.unlock();
    std::vector<void*> gone;
    for (void* watcher : watchers) {
      if (!deliver_(watcher, text)) gone.push_back(watcher);
    }
    hold.lock();
    sending_ = false;
    for (void* watcher : gone) {
      watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), watcher), watchers_.end());
    }
    changed_.notify_all();
  }
}

}  // namespace vornu::cli
