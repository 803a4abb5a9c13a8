// Backup sources swapped between gathering and copying: a file for a link,
// a directory for a link to a directory, a file for a pipe. Nothing of the
// root-only sentinel is ever archived, no run hangs, a stop always returns.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "archive_fixture.h"

namespace vornu_test {
namespace {

constexpr int kRounds = 1000;
constexpr auto kDeadline = std::chrono::seconds(60);
const std::string kSecret = "SENTINEL-SECRET";

class BackupSwapTest : public ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    fs::create_directories(Dir("sentinel"));
    WriteFileBytes(Dir("sentinel") / "f", kSecret);
    WriteFileBytes(Dir("sentinel") / "g", kSecret);
    chmod((Dir("sentinel") / "f").c_str(), 0600);
    chmod((Dir("sentinel") / "g").c_str(), 0600);
  }
  // The source as gathering finds it: src/g, src/p, src/d/f.
  void MakeSource() {
    fs::remove_all(Src());
    fs::create_directories(Src() / "d");
    WriteFileBytes(Src() / "g", "plain g");
    WriteFileBytes(Src() / "p", "plain p");
    WriteFileBytes(Src() / "d" / "f", "plain f");
  }
  fs::path Src() const { return Dir("data") / "src"; }

  // Makes the swap for the entry a "backing up" message names.
  void Swap(const std::string& text) {
    const std::string prefix = Gbk("正在备份 ");
    if (text.rfind(prefix, 0) != 0) return;
    const std::string tail = text.substr(text.find(' ', prefix.size()) + 1);
    const std::string src = Src().string();
    if (tail == src + "/g") {
      fs::remove(Src() / "g");
      fs::create_symlink(Dir("sentinel") / "g", Src() / "g");
    } else if (tail == src + "/d/f") {
      fs::rename(Src() / "d", Src() / "d.real");
      fs::create_directory_symlink(Dir("sentinel"), Src() / "d");
    } else if (tail == src + "/p") {
      fs::remove(Src() / "p");
      mkfifo((Src() / "p").c_str(), 0600);
    }
  }
};

TEST_F(BackupSwapTest, SwapsBetweenGatheringAndCopyingNeverArchiveTheSentinel) {
  Hook([this](const std::string& text) { Swap(text); });
  const fs::path archive = Work() / "swapped.bkp";
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  int rounds = 0;
  for (; rounds < kRounds && std::chrono::steady_clock::now() < end; ++rounds) {
    MakeSource();
    ASSERT_EQ(vornu_backup(Src().c_str(), archive.c_str()), VORNU_OK);
    const std::vector<std::string> all = HookedUntil("备份完成.");
    ASSERT_TRUE(WaitIdle()) << "round " << rounds;
    const std::string bytes = ReadFileBytes(archive);
    ASSERT_EQ(bytes.find(kSecret), std::string::npos) << "round " << rounds;
    ASSERT_EQ(CountStartingWith(all, Gbk("文件已不是收集时的文件, 跳过:")), 3)
        << "round " << rounds;
    // The directories and nothing else.
    ASSERT_EQ(ParseArchive(bytes).entries.size(), 2u) << "round " << rounds;
  }
  EXPECT_EQ(rounds, kRounds);
  std::printf("[figure] backup swaps: %d rounds, %d swaps, sentinel bytes archived: 0\n", rounds,
              3 * rounds);
}

// A stop request right after a file was swapped for a pipe: the worker is
// never caught in an open that waits for a writer, so the stop returns.
TEST_F(BackupSwapTest, StopAfterAPipeSwapAlwaysReturns) {
  std::mutex mutex;
  std::condition_variable swapped;
  bool pipe_in = false;
  Hook([&](const std::string& text) {
    Swap(text);
    if (text.rfind(Gbk("正在备份 "), 0) == 0 && text.ends_with("/p")) {
      std::lock_guard<std::mutex> hold(mutex);
      pipe_in = true;
      swapped.notify_all();
    }
  });
  const fs::path archive = Work() / "stopped.bkp";
  for (int round = 0; round < 50; ++round) {
    MakeSource();
    pipe_in = false;
    ASSERT_EQ(vornu_backup(Src().c_str(), archive.c_str()), VORNU_OK);
    auto stopped = std::async(std::launch::async, [&] {
      std::unique_lock<std::mutex> hold(mutex);
      swapped.wait(hold, [&] { return pipe_in; });
      hold.unlock();
      return vornu_stop_run();
    });
    // A generous bound: only a hang exceeds it.
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "round " << round;
    ASSERT_TRUE(WaitIdle());
    hooked_.Take();
  }
}

}  // namespace
}  // namespace vornu_test
