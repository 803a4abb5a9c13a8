/*
 * Publish appends each text to every live watcher's queue under one mutex, and each watcher's
 * thread runs Send to take texts off and pass them to deliver_ with the mutex released. A watcher
 * that is removed or whose delivery fails moves from watchers_ to retired_, which keeps it alive
 * until its thread has ended and JoinFinished joins it. Adding and removing watchers trigger that
 * joining, and the destructor joins whatever is left.
 */
#include "message_hub.h"

#include <algorithm>

namespace vornu::cli {

MessageHub::MessageHub(Deliver deliver, size_t queue_limit)
    : deliver_(std::move(deliver)), queue_limit_(queue_limit) {}

MessageHub::~MessageHub() {
  // The lists are emptied under the mutex but joined outside it, because a sender must take the
  // mutex to see gone and end.
  std::vector<std::shared_ptr<Watcher>> all;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& watcher : watchers_) {
      watcher->gone = true;
      watcher->changed.notify_all();
    }
    all = std::move(watchers_);
    all.insert(all.end(), retired_.begin(), retired_.end());
    retired_.clear();
  }
  for (auto& watcher : all) {
    if (watcher->sender.joinable()) watcher->sender.join();
  }
}

std::string MessageHub::LostNotice(size_t count) {
  return "vornu: " + std::to_string(count) + " earlier messages lost (this watcher fell behind)";
}

void MessageHub::Publish(const std::string& text) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto& watcher : watchers_) {
    // With a limit of 3 and messages 2, 3, 4 waiting, publishing 5 drops 2 and leaves 3, 4, 5.
    if (watcher->queue.size() >= queue_limit_) {
      watcher->queue.pop_front();
      ++watcher->lost;
      ++dropped_;
    }
    watcher->queue.push_back(text);
    watcher->changed.notify_all();
  }
}

void MessageHub::AddWatcher(void* id) {
  std::lock_guard<std::mutex> hold(mutex_);
  JoinFinished();
  for (auto& watcher : watchers_) {
    if (watcher->id == id) return;
  }
  auto watcher = std::make_shared<Watcher>();
  watcher->id = id;
  // The new thread blocks on mutex_ until this method returns, so the watcher is listed before
  // Send acts on it. The raw pointer stays valid because the watcher is owned until its thread is
  // joined.
  watcher->sender = std::thread([this, raw = watcher.get()] { Send(*raw); });
  watchers_.push_back(std::move(watcher));
}

void MessageHub::RemoveWatcher(void* id) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto it = watchers_.begin(); it != watchers_.end(); ++it) {
    if ((*it)->id != id) continue;
    (*it)->gone = true;
    (*it)->changed.notify_all();
    retired_.push_back(std::move(*it));
    watchers_.erase(it);
    break;
  }
  JoinFinished();
}

size_t MessageHub::WatcherCount() {
  std::lock_guard<std::mutex> hold(mutex_);
  return watchers_.size();
}

size_t MessageHub::Dropped() {
  std::lock_guard<std::mutex> hold(mutex_);
  return dropped_;
}

bool MessageHub::Flush(void* id, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(mutex_);
  // This copy keeps the condition variable alive if the watcher is retired and erased during the
  // wait.
  std::shared_ptr<Watcher> watcher;
  for (auto& candidate : watchers_) {
    if (candidate->id == id) watcher = candidate;
  }
  if (watcher == nullptr) return true;
  // Messages published during the wait must drain too. A watcher that goes away ends the wait with
  // true.
  return watcher->changed.wait_for(hold, timeout, [&] {
    return watcher->gone || (watcher->queue.empty() && !watcher->sending);
  });
}

void MessageHub::Send(Watcher& watcher) {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    watcher.changed.wait(hold, [&] { return watcher.gone || !watcher.queue.empty(); });
    // Being gone wins over a filled queue: texts still waiting are discarded.
    if (watcher.gone) break;
    std::string text;
    // The notice takes this turn alone; the surviving messages follow from the next one.
    if (watcher.lost > 0) {
      text = LostNotice(watcher.lost);
      watcher.lost = 0;
    } else {
      text = std::move(watcher.queue.front());
      watcher.queue.pop_front();
    }
    // The text has left the queue but isn't delivered yet, so this flag keeps Flush waiting while
    // the mutex is free.
    watcher.sending = true;
    hold.unlock();
    const bool delivered = deliver_(watcher.id, text);
    hold.lock();
    watcher.sending = false;
    if (!delivered && !watcher.gone) {
      watcher.gone = true;
      for (auto it = watchers_.begin(); it != watchers_.end(); ++it) {
        if (it->get() != &watcher) continue;
        retired_.push_back(std::move(*it));
        watchers_.erase(it);
        break;
      }
    }
    watcher.changed.notify_all();
  }
  watcher.finished = true;
  watcher.changed.notify_all();
}

void MessageHub::JoinFinished() {
  for (auto it = retired_.begin(); it != retired_.end();) {
    if (!(*it)->finished) {
      ++it;
      continue;
    }
    // Ended: its thread is past every use of the lock.
    if ((*it)->sender.joinable()) (*it)->sender.join();
    it = retired_.erase(it);
  }
}

}  // namespace vornu::cli
