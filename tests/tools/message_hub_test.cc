// Messages fanned out to watchers without holding up the producer.
#include "message_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>

namespace vornu::cli {
namespace {

// Long enough for any loaded machine; only a hang reaches it.
constexpr std::chrono::seconds kWatchdog{30};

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
  ASSERT_TRUE(hub.Flush(&alive, kWatchdog));
  ASSERT_TRUE(hub.Flush(&dead, kWatchdog));  // ends once it was found gone
  EXPECT_EQ(received[&alive], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(hub.WatcherCount(), 1u);
  hub.RemoveWatcher(&alive);
  hub.Publish("c");
  ASSERT_TRUE(hub.Flush(&alive, kWatchdog));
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
  ASSERT_TRUE(hub.Flush(&watcher, kWatchdog));
  EXPECT_GE(hub.Dropped(), 6u);
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back(), "9") << "the newest message survives";
}

// A watcher that answers late (a subscriber that takes seconds per message)
// holds up neither the other watchers nor their flushes; it loses its oldest
// messages past its queue's bound, is told how many, and its own flush ends
// at its deadline.
TEST(MessageHub, ASlowWatcherNeverSlowsAnotherAndIsToldWhatItLost) {
  std::mutex mutex;
  std::condition_variable changed;
  bool slow_entered = false;
  bool release = false;
  std::map<void*, std::vector<std::string>> received;
  int fast = 0;
  int slow = 0;
  MessageHub hub(
      [&](void* watcher, const std::string& text) {
        std::unique_lock<std::mutex> hold(mutex);
        if (watcher == &slow) {
          slow_entered = true;
          changed.notify_all();
          changed.wait(hold, [&] { return release; });
        }
        received[watcher].push_back(text);
        return true;
      },
      3);
  hub.AddWatcher(&slow);
  hub.AddWatcher(&fast);
  hub.Publish("0");
  ASSERT_TRUE(hub.Flush(&fast, kWatchdog));
  {
    std::unique_lock<std::mutex> hold(mutex);
    ASSERT_TRUE(changed.wait_for(hold, kWatchdog, [&] { return slow_entered; }));
  }
  std::vector<std::string> all = {"0"};
  // Each flush of the fast watcher ends while the slow one still holds "0".
  for (int i = 1; i < 10; ++i) {
    hub.Publish(std::to_string(i));
    all.push_back(std::to_string(i));
    ASSERT_TRUE(hub.Flush(&fast, kWatchdog));
  }
  {
    std::lock_guard<std::mutex> hold(mutex);
    EXPECT_EQ(received[&fast], all);
    EXPECT_TRUE(received[&slow].empty());
  }
  EXPECT_FALSE(hub.Flush(&slow, std::chrono::milliseconds(50))) << "its flush has a deadline";
  {
    std::lock_guard<std::mutex> hold(mutex);
    release = true;
    changed.notify_all();
  }
  ASSERT_TRUE(hub.Flush(&slow, kWatchdog));
  std::lock_guard<std::mutex> hold(mutex);
  EXPECT_EQ(received[&slow],
            (std::vector<std::string>{"0", MessageHub::LostNotice(6), "7", "8", "9"}));
  EXPECT_EQ(hub.Dropped(), 6u);
}

}  // namespace
}  // namespace vornu::cli
