// Messages fanned out to watchers without holding up the producer.
#include "message_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

namespace vornu::cli {
namespace {

TEST(MessageHub, EveryWatcherGetsEveryMessageAndAGoneOneIsDropped) {
  std::mutex mutex;
  std::map<void*, std::vector<std::string>> received;
  int alive = 1;
  int dead = 2;
  MessageHub hub([&](void* watcher, const std::string& text) {
    if (watcher == &dead) return false;
    std::lock_guard<std::mutex> hold(mutex);
    received[watcher].push_back(text);
    return true;
  });
  hub.Publish("before anyone watches");
  hub.AddWatcher(&alive);
  hub.AddWatcher(&dead);
  hub.AddWatcher(&alive);  // once only
  hub.Publish("a");
  hub.Publish("b");
  hub.Flush();
  EXPECT_EQ(received[&alive], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(hub.WatcherCount(), 1u);
  hub.RemoveWatcher(&alive);
  hub.Publish("c");
  hub.Flush();
  EXPECT_EQ(received[&alive].size(), 2u);
}

TEST(MessageHub, ASlowWatcherLosesTheOldestMessagesNotTheProducersTime) {
  std::atomic<bool> release{false};
  std::vector<std::string> received;
  int watcher = 0;
  MessageHub hub(
      [&](void*, const std::string& text) {
        while (!release.load()) std::this_thread::yield();
        received.push_back(text);
        return true;
      },
      3);
  hub.AddWatcher(&watcher);
  for (int i = 0; i < 10; ++i) hub.Publish(std::to_string(i));  // returns at once
  release.store(true);
  hub.Flush();
  EXPECT_GE(hub.Dropped(), 6u);
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back(), "9") << "the newest message survives";
}

}  // namespace
}  // namespace vornu::cli
