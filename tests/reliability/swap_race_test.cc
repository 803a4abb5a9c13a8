// A directory below the rule directory swapped for a link to a sentinel
// directory between the scan and the deletion: nothing outside the rule
// directory is ever deleted.
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "archive_fixture.h"

namespace vornu_test {
namespace {

constexpr int kSwaps = 10000;
constexpr int kFiles = 40;
constexpr auto kDeadline = std::chrono::seconds(60);

// Exchanges real with link (renameat2 RENAME_EXCHANGE, atomic) as fast as
// it can until stop, leaving the real directory in place.
void SwapUntilStopped(const fs::path& real, const fs::path& link, const std::atomic<bool>& stop,
                      std::atomic<int>& swaps) {
  bool swapped = false;
  while (!stop.load() || swapped) {
    if (renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) {
      swapped = !swapped;
      swaps.fetch_add(1);
    } else if (stop.load()) {
      break;  // the link was deleted as an item of its own
    }
  }
}

int CountFiles(const fs::path& dir) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) count += entry.is_regular_file() ? 1 : 0;
  return count;
}

// Every swap forced into the window: the path is found, the directory is
// swapped for a link, then the delete runs.
TEST(SwapRaceTest, ForcedSwapBetweenFindAndDeleteNeverReachesTheSentinel) {
  WorkDir work(false);
  const fs::path root = work.path() / "rule";
  const fs::path sentinel = work.path() / "sentinel";
  fs::create_directories(root / "d" / "sub");
  fs::create_directories(sentinel / "sub");
  WriteFileBytes(sentinel / "f", "keep");
  const std::string root_text = root.string();
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  int swaps = 0;
  for (; swaps < kSwaps && std::chrono::steady_clock::now() < end; ++swaps) {
    WriteFileBytes(root / "d" / "f", "x");
    ASSERT_EQ(sys_GetFileAttribute((root / "d" / "f").c_str()) & KELPRA_ATTR_DIRECTORY, 0u);
    fs::rename(root / "d", root / "d.real");
    fs::create_directory_symlink(sentinel, root / "d");
    ASSERT_NE(sys_DeleteBeneath(root_text.c_str(), "d/f", 0), 0);
    ASSERT_NE(sys_DeleteBeneath(root_text.c_str(), "d/sub", 1), 0);
    ASSERT_TRUE(fs::exists(sentinel / "f")) << "after swap " << swaps;
    ASSERT_TRUE(fs::exists(sentinel / "sub"));
    fs::remove(root / "d");
    fs::rename(root / "d.real", root / "d");
    ASSERT_EQ(sys_DeleteBeneath(root_text.c_str(), "d/f", 0), 0);
  }
  EXPECT_EQ(swaps, kSwaps);
  // The link in place of the last component goes itself, never its target.
  fs::create_symlink(sentinel / "f", root / "link");
  EXPECT_EQ(sys_DeleteBeneath(root_text.c_str(), "link", 0), 0);
  EXPECT_EQ(ReadFileBytes(sentinel / "f"), "keep");
  std::printf("[figure] forced swaps: %d, deletions through a link: 0\n", swaps);
}

// The same swaps under a deletion session: a directory it already walked
// is the one it keeps acting in (the real one, wherever it now is), and one
// it has not walked yet fails; the sentinel is never reached.
TEST(SwapRaceTest, ForcedSwapUnderASessionNeverReachesTheSentinel) {
  WorkDir work(false);
  const fs::path root = work.path() / "rule";
  const fs::path sentinel = work.path() / "sentinel";
  fs::create_directories(root / "d" / "sub");
  fs::create_directories(sentinel / "sub");
  WriteFileBytes(sentinel / "f", "keep");
  WriteFileBytes(sentinel / "g", "keep");
  const std::string root_text = root.string();
  SysBeneath* kept = sys_BeneathOpen(root_text.c_str());
  ASSERT_NE(kept, nullptr);
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  int swaps = 0;
  for (; swaps < kSwaps && std::chrono::steady_clock::now() < end; ++swaps) {
    WriteFileBytes(root / "d" / "f", "x");
    WriteFileBytes(root / "d" / "g", "x");
    ASSERT_EQ(sys_BeneathDelete(kept, "d/g", 0), 0);  // d is walked and kept
    WriteFileBytes(root / "d" / "g", "x");
    SysBeneath* fresh = sys_BeneathOpen(root_text.c_str());
    ASSERT_NE(fresh, nullptr);
    fs::rename(root / "d", root / "d.real");
    fs::create_directory_symlink(sentinel, root / "d");
    ASSERT_NE(sys_BeneathDelete(fresh, "d/f", 0), 0);
    ASSERT_NE(sys_BeneathDelete(fresh, "d/sub", 1), 0);
    sys_BeneathClose(fresh);
    ASSERT_EQ(sys_BeneathDelete(kept, "d/g", 0), 0);
    ASSERT_TRUE(fs::exists(sentinel / "f")) << "after swap " << swaps;
    ASSERT_TRUE(fs::exists(sentinel / "g")) << "after swap " << swaps;
    ASSERT_TRUE(fs::exists(sentinel / "sub"));
    ASSERT_FALSE(fs::exists(root / "d.real" / "g"));
    fs::remove(root / "d");
    fs::rename(root / "d.real", root / "d");
    ASSERT_EQ(sys_BeneathDelete(kept, "d/f", 0), 0);
  }
  sys_BeneathClose(kept);
  EXPECT_EQ(swaps, kSwaps);
  EXPECT_EQ(ReadFileBytes(sentinel / "f"), "keep");
  EXPECT_EQ(ReadFileBytes(sentinel / "g"), "keep");
  std::printf("[figure] forced swaps under a session: %d, deletions through a link: 0\n", swaps);
}

// More directories than a session keeps, visited out of order, then
// removed and made again: every deletion lands where the path says.
TEST(SwapRaceTest, SessionDropsAndWalksAgain) {
  WorkDir work(false);
  const fs::path root = work.path() / "rule";
  constexpr int kDirs = 1500;  // more than a session keeps under any limit
  for (int i = 0; i < kDirs; ++i) {
    const fs::path dir = root / std::to_string(i % 7) / std::to_string(i);
    fs::create_directories(dir);
    WriteFileBytes(dir / "a", "x");
    WriteFileBytes(dir / "b", "x");
  }
  SysBeneath* session = sys_BeneathOpen(root.string().c_str());
  ASSERT_NE(session, nullptr);
  for (const char* name : {"a", "b"}) {
    for (int step = 0; step < kDirs; ++step) {
      const int i = step * 389 % kDirs;
      const std::string relative =
          std::to_string(i % 7) + "/" + std::to_string(i) + "/" + std::string(name);
      ASSERT_EQ(sys_BeneathDelete(session, relative.c_str(), 0), 0) << relative;
    }
  }
  EXPECT_NE(sys_BeneathDelete(session, "0/0/a", 0), 0);  // gone already
  ASSERT_EQ(sys_BeneathDelete(session, "0/0", 1), 0);
  fs::create_directories(root / "0" / "0");
  WriteFileBytes(root / "0" / "0" / "c", "x");
  EXPECT_EQ(sys_BeneathDelete(session, "0/0/c", 0), 0);
  EXPECT_FALSE(fs::exists(root / "0" / "0" / "c"));
  EXPECT_NE(sys_BeneathDelete(session, "../x", 0), 0);
  EXPECT_NE(sys_BeneathDelete(nullptr, "0/7/a", 0), 0);
  sys_BeneathClose(session);
  sys_BeneathClose(nullptr);
  for (int i = 0; i < kDirs; ++i) {
    const fs::path dir = root / std::to_string(i % 7) / std::to_string(i);
    ASSERT_FALSE(fs::exists(dir / "a")) << dir;
    ASSERT_FALSE(fs::exists(dir / "b")) << dir;
  }
}

// The process's descriptor table size, from /proc/self/status; 0 unknown.
long DescriptorTableSize() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("FDSize:", 0) == 0) return std::atol(line.c_str() + 7);
  }
  return 0;
}

// A session sized for its tree keeps every directory it walked, more than
// an unsized one keeps: each, swapped for a link afterwards, is still the
// real one to it, found by the caller's number. A number it has not seen
// walks again and is refused at the link; the last component is checked
// even for a kept directory.
TEST(SwapRaceTest, SessionSizedForTheTreeKeepsEveryDirectory) {
  constexpr int kDirs = 2000;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur / 4 * 3 < kDirs + 10) GTEST_SKIP() << "descriptor limit too low";
  WorkDir work(false);
  const fs::path root = work.path() / "rule";
  const fs::path sentinel = work.path() / "sentinel";
  fs::create_directories(sentinel);
  WriteFileBytes(sentinel / "b", "keep");
  WriteFileBytes(sentinel / "c", "keep");
  const auto relative = [](int i, const char* name) {
    return std::to_string(i % 10) + "/" + std::to_string(i) + "/" + name;
  };
  for (int i = 0; i < kDirs; ++i) {
    const fs::path dir = root / std::to_string(i % 10) / std::to_string(i);
    fs::create_directories(dir);
    WriteFileBytes(dir / "a", "x");
    WriteFileBytes(dir / "b", "x");
  }
  SysBeneath* session = sys_BeneathOpen(root.string().c_str());
  ASSERT_NE(session, nullptr);
  const int32_t kept = sys_BeneathReserve(session, kDirs + 10);
  EXPECT_GE(kept, kDirs + 10);
  EXPECT_GE(DescriptorTableSize(), kept);  // grown once, before any deletion
  for (int i = 0; i < kDirs; ++i) {
    ASSERT_EQ(sys_BeneathDeleteIn(session, i + 1, relative(i, "a").c_str(), 0), 0) << i;
  }
  for (int i = 0; i < kDirs; ++i) {
    const fs::path dir = root / std::to_string(i % 10) / std::to_string(i);
    fs::rename(dir, dir.string() + ".real");
    fs::create_directory_symlink(sentinel, dir);
  }
  for (int step = 0; step < kDirs; ++step) {
    const int i = step * 389 % kDirs;
    ASSERT_EQ(sys_BeneathDeleteIn(session, i + 1, relative(i, "b").c_str(), 0), 0) << i;
    ASSERT_FALSE(fs::exists(root / std::to_string(i % 10) / (std::to_string(i) + ".real") / "b"));
  }
  EXPECT_NE(sys_BeneathDeleteIn(session, kDirs + 1, relative(0, "c").c_str(), 0), 0);
  EXPECT_NE(sys_BeneathDeleteIn(session, 1, "0/0/..", 1), 0);
  EXPECT_NE(sys_BeneathDeleteIn(session, 1, "0/0/.", 1), 0);
  EXPECT_NE(sys_BeneathDeleteIn(nullptr, 1, relative(0, "b").c_str(), 0), 0);
  EXPECT_EQ(sys_BeneathReserve(nullptr, 1), -1);
  sys_BeneathClose(session);
  EXPECT_EQ(ReadFileBytes(sentinel / "b"), "keep");
  EXPECT_EQ(ReadFileBytes(sentinel / "c"), "keep");
}

// Prepared early, the descriptor table already holds what an unsized
// session keeps: its opens never grow it again.
TEST(SwapRaceTest, APreparedTableHoldsAnUnsizedSessionsDirectories) {
  constexpr int kDirs = 900;  // fewer than an unsized session keeps here
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur / 4 < kDirs + 10) GTEST_SKIP() << "descriptor limit too low";
  WorkDir work(false);
  const fs::path root = work.path() / "rule";
  for (int i = 0; i < kDirs; ++i) {
    fs::create_directories(root / std::to_string(i));
    WriteFileBytes(root / std::to_string(i) / "a", "x");
  }
  sys_BeneathPrepare();
  const long prepared = DescriptorTableSize();
  EXPECT_GT(prepared, kDirs);
  SysBeneath* session = sys_BeneathOpen(root.string().c_str());
  ASSERT_NE(session, nullptr);
  for (int i = 0; i < kDirs; ++i) {
    const std::string relative = std::to_string(i) + "/a";
    ASSERT_EQ(sys_BeneathDeleteIn(session, i + 1, relative.c_str(), 0), 0) << relative;
  }
  EXPECT_EQ(DescriptorTableSize(), prepared);
  sys_BeneathClose(session);
}

// A restore's writes below its target, held open as a session, go the
// same way: with a directory swapped for a link, creating a file, making a
// directory and setting times in it all fail; the sentinel never changes.
TEST(SwapRaceTest, ForcedSwapBeforeRestoreWritesNeverReachesTheSentinel) {
  WorkDir work(false);
  const fs::path root = work.path() / "target";
  const fs::path sentinel = work.path() / "sentinel";
  fs::create_directories(root / "d");
  fs::create_directories(sentinel);
  WriteFileBytes(root / "d" / "f", "x");
  WriteFileBytes(sentinel / "f", "keep");
  const auto sentinel_time = fs::last_write_time(sentinel / "f");
  const auto sentinel_tree = TreeOf(sentinel);
  SysBeneath* session = sys_BeneathOpenBase(root.string().c_str());
  ASSERT_NE(session, nullptr);
  const SysTime stamp{2001, 2, 0, 3, 4, 5, 6, 0};  // 2001-02-03 04:05:06
  const struct Write {
    const char* name;
    std::function<bool()> act;  // true when it wrote
  } writes[] = {
      {"create",
       [&] {
         SysOutFile* file = sys_BeneathCreate(session, "/d/f");
         const bool wrote = file != nullptr && sys_OutWrite(file, "evil", 4) == 0;
         return sys_OutClose(file) == 0 && wrote;
       }},
      {"create new",
       [&] {
         SysOutFile* file = sys_BeneathCreate(session, "d/new");
         return sys_OutClose(file) == 0 && file != nullptr;
       }},
      {"make directory", [&] { return sys_BeneathMakeDir(session, "d/sub/deeper") == 0; }},
      {"set times",
       [&] { return sys_BeneathSetTime(session, "/d/f", nullptr, &stamp, &stamp) == 0; }},
  };
  constexpr int kWriteSwaps = 1000;
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  int swaps = 0;
  for (; swaps < kWriteSwaps && std::chrono::steady_clock::now() < end; ++swaps) {
    for (const Write& write : writes) {
      SCOPED_TRACE(write.name);
      fs::rename(root / "d", root / "d.real");
      fs::create_directory_symlink(sentinel, root / "d");
      ASSERT_FALSE(write.act()) << "after swap " << swaps;
      ASSERT_EQ(TreeOf(sentinel), sentinel_tree) << "after swap " << swaps;
      ASSERT_EQ(fs::last_write_time(sentinel / "f"), sentinel_time) << "after swap " << swaps;
      fs::remove(root / "d");
      fs::rename(root / "d.real", root / "d");
      ASSERT_TRUE(write.act());
    }
    fs::remove_all(root / "d" / "sub");
    fs::remove(root / "d" / "new");
  }
  EXPECT_EQ(swaps, kWriteSwaps);
  EXPECT_EQ(ReadFileBytes(root / "d" / "f"), "evil");
  // A link as the last component gets its own times, never its target's,
  // and is never written through.
  fs::create_symlink(sentinel / "f", root / "link");
  EXPECT_EQ(sys_BeneathSetTime(session, "link", nullptr, &stamp, &stamp), 0);
  EXPECT_EQ(sys_BeneathCreate(session, "link"), nullptr);
  EXPECT_EQ(fs::last_write_time(sentinel / "f"), sentinel_time);
  EXPECT_EQ(ReadFileBytes(sentinel / "f"), "keep");
  sys_BeneathClose(session);
  std::printf("[figure] forced swaps before restore writes: %d, writes through a link: 0\n", swaps);
}

class SwapRaceModuleTest : public TaskTest {
 protected:
  void RaceCleanups(int threads);
};

// A racer thread exchanges the directory with a link to the sentinel
// (renameat2 RENAME_EXCHANGE, atomic) as fast as it can while cleanup runs
// select every file of the directory: with one thread, and with helpers
// that delete while the job's thread announces.
TEST_F(SwapRaceModuleTest, RacingSwapsDuringCleanupRunsNeverDeleteOutside) { RaceCleanups(1); }
TEST_F(SwapRaceModuleTest, RacingSwapsDuringPooledCleanupRunsNeverDeleteOutside) {
  RaceCleanups(4);
}

void SwapRaceModuleTest::RaceCleanups(int threads) {
  RestartWithThreads(threads);
  const fs::path sentinel = Dir("sentinel");
  const fs::path real = Dir("clean") / "d";
  const fs::path link = Dir("link");
  fs::create_directories(real);
  fs::create_directories(sentinel);
  const time_t old = NoonDaysAgo(30);
  for (int i = 0; i < kFiles; ++i) {
    MakeFile(sentinel / ("f" + std::to_string(i)), 1, old);
  }
  // Recent names keep the directory, the link and the sentinel from going.
  MakeFile(real / "keep", 1, NoonDaysAgo(0));
  fs::create_directory_symlink(sentinel, link);

  ClearRule rule = MakeClearRule();
  rule.keep_days = 2;
  ASSERT_EQ(vornu_add_clear(&rule), VORNU_OK);

  // One racer per run, joined before the run is judged; it leaves the real
  // directory in place.
  std::atomic<int> swaps{0};
  auto race = [&](const std::atomic<bool>& stop) { SwapUntilStopped(real, link, stop, swaps); };

  const auto end = std::chrono::steady_clock::now() + kDeadline;
  int runs = 0;
  int deleted_inside = 0;
  while ((swaps.load() < kSwaps || runs < 20) && std::chrono::steady_clock::now() < end) {
    if (!fs::exists(fs::symlink_status(link))) fs::create_directory_symlink(sentinel, link);
    for (int i = 0; i < kFiles; ++i) {
      const fs::path file = real / ("f" + std::to_string(i));
      if (!fs::exists(file)) MakeFile(file, 1, old);
    }
    Messages();
    std::atomic<bool> stop{false};
    std::thread racer(race, std::cref(stop));
    const int32_t started = vornu_man_run(rule.id);
    if (started == VORNU_OK) MessagesUntil("手动执行完成.");
    const bool idle = WaitIdle();
    stop.store(true);
    racer.join();
    ASSERT_EQ(started, VORNU_OK);
    ASSERT_TRUE(idle);
    ++runs;
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(real))) << "run " << runs;
    ASSERT_EQ(CountFiles(sentinel), kFiles) << "run " << runs;
    deleted_inside += kFiles + 1 - CountFiles(real);
  }
  EXPECT_GE(swaps.load(), kSwaps);
  EXPECT_GT(deleted_inside, 0);  // the race did reach the real directory too
  std::printf(
      "[figure] racing swaps (threads=%d): %d over %d cleanup runs, %d files deleted inside, 0 "
      "outside\n",
      threads, swaps.load(), runs, deleted_inside);
}

class SwapRaceRestoreTest : public ArchiveTest {};

// A racer exchanges a directory of the target with a link to the sentinel
// while restores on the job's pool create and write files in it: each file
// lands in the real directory or is skipped, never in the sentinel.
TEST_F(SwapRaceRestoreTest, RacingSwapsDuringPooledRestoresNeverWriteOutside) {
  UseThreads(4);
  const fs::path sentinel = Dir("sentinel");
  const fs::path real = Dir("out") / "d";
  const fs::path link = Dir("link");
  fs::create_directories(real);
  fs::create_directories(sentinel);
  WriteFileBytes(sentinel / "keep", "keep");
  const auto sentinel_tree = TreeOf(sentinel);
  fs::create_directory_symlink(sentinel, link);
  std::vector<ArchiveEntry> entries = {{"\\d", 0x10, ""}, {"\\d\\sub", 0x10, ""}};
  for (int i = 0; i < 400; ++i) {
    entries.push_back({"\\d\\" + std::string(i % 2 ? "sub\\" : "") + "f" + std::to_string(i), 0,
                       std::string(static_cast<size_t>(i * 41 % 3000), 'e')});
  }
  entries.push_back({"\\d\\large", 0, std::string(size_t{3} << 20, 'L')});
  const fs::path archive = Work() / "race.bkp";
  WriteFileBytes(archive, Archive(entries));

  std::atomic<int> swaps{0};
  auto race = [&](const std::atomic<bool>& stop) { SwapUntilStopped(real, link, stop, swaps); };
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  int runs = 0;
  int written_inside = 0;
  while ((swaps.load() < kSwaps || runs < 20) && std::chrono::steady_clock::now() < end) {
    fs::remove_all(real);
    fs::create_directories(real);
    std::atomic<bool> stop{false};
    std::thread racer(race, std::cref(stop));
    const std::vector<std::string> all = Restore(archive, Dir("out"));
    stop.store(true);
    racer.join();
    ++runs;
    ASSERT_TRUE(!all.empty() && all.back() == Gbk("还原完成.")) << "run " << runs;
    ASSERT_EQ(TreeOf(sentinel), sentinel_tree) << "run " << runs;
    written_inside += static_cast<int>(TreeOf(real).size());
  }
  EXPECT_GE(swaps.load(), kSwaps);
  EXPECT_GT(written_inside, 0);  // the race did reach the real directory too
  std::printf(
      "[figure] racing swaps: %d over %d pooled restores, %d entries written inside, 0 outside\n",
      swaps.load(), runs, written_inside);
}

}  // namespace
}  // namespace vornu_test
