// Helpers of the task-execution tests: trees with set modification times,
// rules run by hand and waited for.
#ifndef VORNU_TESTS_MODULE_TASK_FIXTURE_H_
#define VORNU_TESTS_MODULE_TASK_FIXTURE_H_

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "file_times.h"
#include "host_fixture.h"

namespace vornu_test {

namespace fs = std::filesystem;

// Local noon `days` calendar days before today.
inline time_t NoonDaysAgo(int days) {
  const time_t now = time(nullptr);
  tm local = LocalTime(now);
  local.tm_mday -= days;
  local.tm_hour = 12;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  return mktime(&local);
}

// Sets the modification time of path (a link itself, never its target).
inline void SetMtime(const fs::path& path, time_t when) {
  ASSERT_TRUE(SetWriteTime(path, when)) << path;
}

inline void MakeFile(const fs::path& path, size_t bytes, time_t when) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
  SetMtime(path, when);
}

// Waits until no worker runs; false after the timeout.
inline bool WaitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (vornu_is_run() != 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline bool Contains(const std::vector<std::string>& texts, const std::string& gbk) {
  for (const std::string& text : texts) {
    if (text == gbk) return true;
  }
  return false;
}

// How many of the texts begin with prefix.
inline int CountStartingWith(const std::vector<std::string>& texts, const std::string& prefix) {
  int count = 0;
  for (const std::string& text : texts) count += text.starts_with(prefix) ? 1 : 0;
  return count;
}

class TaskTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    Init();
  }
  fs::path Dir(const std::string& name = "clean") const { return work_->path() / name; }

  // Collects messages until one equals the GBK form of utf8_last (or the
  // timeout passes); returns all collected.
  std::vector<std::string> MessagesUntil(
      const std::string& utf8_last, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return MessagesUntilAny({utf8_last}, timeout);
  }
  // The same, until one equals any of the texts (a job's possible ends).
  std::vector<std::string> MessagesUntilAny(
      const std::vector<std::string>& utf8_lasts,
      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::vector<std::string> lasts;
    for (const std::string& text : utf8_lasts) lasts.push_back(Utf8ToGbk(text));
    std::vector<std::string> all;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      for (std::string& text : Messages()) all.push_back(std::move(text));
      for (const std::string& last : lasts) {
        if (Contains(all, last)) return all;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "no message " << utf8_lasts.front();
    return all;
  }

  // Adds the rule, runs it by hand and waits for the end; returns the
  // messages of the run.
  std::vector<std::string> RunByHand(ClearRule& rule) {
    EXPECT_EQ(vornu_add_clear(&rule), VORNU_OK);
    Messages();
    EXPECT_EQ(vornu_man_run(rule.id), VORNU_OK);
    std::vector<std::string> all = MessagesUntil("手动执行完成.");
    EXPECT_TRUE(WaitIdle());
    return all;
  }
};

}  // namespace vornu_test

#endif  // VORNU_TESTS_MODULE_TASK_FIXTURE_H_
