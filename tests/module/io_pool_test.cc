/*
 * Checks how the host's thread setting and a job's own choice combine, then that the pool runs
 * tasks exactly once, finishes them before it is destroyed and refuses them when it has no
 * helpers. The first test swaps a stub into the shared host bindings and must put them back for
 * later tests.
 */
#include "io_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "host_binding.h"
#include "host_libs.h"

namespace vornu {
namespace {

// A global, because the config callback takes no context through which a test could pass the text.
const char* g_threads_text = nullptr;
const char* VORNU_CALL StubConfig(const char* key, const char* section) {
  return std::string(key) == "threads" && std::string(section) == "vornu" ? g_threads_text
                                                                          : nullptr;
}

TEST(JobThreads, TheHostSettingWinsAndAnythingElseLeavesTheJobsChoice) {
  struct Case {
    const char* text;
    int expected;  // with an automatic choice of 3
  };
  // From 1 to 16 the setting counts, blanks around it allowed; 17, zero, negative numbers and
  // trailing letters fall back to 3.
  const Case cases[] = {{nullptr, 3}, {"", 3},   {"0", 3},  {"1", 1},  {" 4 ", 4},
                        {"16", 16},   {"17", 3}, {"-2", 3}, {"2x", 3}, {"abc", 3}};
  const get_sys_cfg_fn saved = HostLibs().config.get_sys_cfg;
  HostLibs().config.get_sys_cfg = &StubConfig;
  for (const Case& c : cases) {
    g_threads_text = c.text;
    ReadJobThreads();
    EXPECT_EQ(JobThreads(3), c.expected) << (c.text ? c.text : "(unset)");
  }
  HostLibs().config.get_sys_cfg = nullptr;
  ReadJobThreads();
  EXPECT_EQ(JobThreads(0), 1);  // never less than one thread
  HostLibs().config.get_sys_cfg = saved;
  // Putting the pointer back does not read the setting again, so the stored count is cleared by
  // hand.
  HostLibs().job_threads = 0;
}

TEST(IoPool, EveryTaskRunsOnceAndWaitSeesThemAllDone) {
  constexpr int kTasks = 5000;
  // Declared before the pool, so the counters outlive tasks still queued if an assertion leaves
  // the test early.
  std::vector<std::atomic<int>> runs(kTasks);
  IoPool pool(3, 8);
  ASSERT_EQ(pool.helpers(), 3);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(pool.Submit([&runs, i] { ++runs[i]; }));
    pool.Wait();
    // Expects 1, then 2: a lost or repeated task shows, and so does a pool that Wait leaves
    // unusable.
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(runs[i].load(), round + 1) << i;
  }
}

TEST(IoPool, DestructionWaitsForWhatIsQueuedAndRunning) {
  std::atomic<int> done{0};
  {
    IoPool pool(2, 64);
    for (int i = 0; i < 64; ++i) {
      pool.Submit([&done] {
        sys_Sleep(1);  // still running when the pool goes
        ++done;
      });
    }
  }
  EXPECT_EQ(done.load(), 64);
}

TEST(IoPool, WithoutHelpersTheCallerKeepsTheTask) {
  IoPool pool(0, 4);
  EXPECT_EQ(pool.helpers(), 0);
  EXPECT_FALSE(pool.Submit([] {}));
  pool.Wait();  // nothing to wait for
}

}  // namespace
}  // namespace vornu
