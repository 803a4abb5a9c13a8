// Cleanup with a pool of helpers: what the host sees is what one thread
// gives, and a stop leaves every file it had not yet deleted.
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cleanup_fixture.h"

namespace vornu_test {
namespace {

// Directories of files whose times interleave across directories, nested
// directories that empty, and ones that keep a new file.
void MakePoolTree(const fs::path& root, int dirs, int per_dir) {
  const time_t old = NoonDaysAgo(40);
  for (int d = 0; d < dirs; ++d) {
    const fs::path dir = root / ("d" + std::to_string(d)) / ("sub" + std::to_string(d % 3));
    for (int f = 0; f < per_dir; ++f) {
      MakeFile(dir / ("f" + std::to_string(f) + ".log"), 10 + f, old + 60 * (f * dirs + d));
    }
    if (d % 4 == 0) MakeFile(dir / "new.log", 1, NoonDaysAgo(0));
    if (d % 5 == 0) fs::create_directories(dir / "empty");  // removed after the files
  }
}

// The item messages of a run ("正在..." and failures), the root's path
// replaced.
std::vector<std::string> ItemsWithoutRoot(const std::vector<std::string>& texts,
                                          const std::string& root) {
  std::vector<std::string> out;
  for (std::string text : texts) {
    if (!text.starts_with(Utf8ToGbk("正在")) && !text.starts_with(Utf8ToGbk("清理失败"))) continue;
    for (size_t at = text.find(root); at != std::string::npos; at = text.find(root, at)) {
      text.replace(at, root.size(), "<root>");
    }
    out.push_back(text);
  }
  return out;
}

class CleanupPoolTest : public CleanupTest {
 protected:
  std::vector<std::string> RunWithThreads(int threads, const std::string& dir) {
    RestartWithThreads(threads);
    MakePoolTree(Dir(dir), 24, 30);
    ClearRule rule = MakeClearRule(dir);
    rule.keep_days = 30;
    const std::vector<std::string> texts = RunByHand(rule);
    EXPECT_TRUE(
        Contains(texts, Utf8ToGbk("清理规则:" + std::to_string(rule.id) + "(tidy) 执行完成.")));
    return ItemsWithoutRoot(texts, Dir(dir).string());
  }
};

TEST_F(CleanupPoolTest, APooledRunReportsExactlyWhatOneThreadReports) {
  const std::vector<std::string> one = RunWithThreads(1, "one");
  const std::vector<std::string> pooled = RunWithThreads(4, "pooled");
  EXPECT_EQ(pooled, one);
  EXPECT_EQ(CountStartingWith(one, Utf8ToGbk("正在清理 ")), 24 * 30 + 5);  // files, empty dirs
  EXPECT_EQ(Left("pooled"), Left("one"));
}

// Stops from the message callback, on the job's thread, at one
// announcement: no timing.
struct StopAt {
  std::string prefix;
  std::mutex mutex;
  std::vector<std::string> texts;
  static void VORNU_CALL Callback(const char* text, void* context) {
    auto* self = static_cast<StopAt*>(context);
    {
      std::lock_guard<std::mutex> hold(self->mutex);
      self->texts.emplace_back(text);
    }
    if (std::string(text).starts_with(self->prefix)) vornu_stop_run();
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> hold(mutex);
    return texts;
  }
};

TEST_F(CleanupPoolTest, AStopLeavesEveryFileNotYetAnnouncedAndNothingGoesAfterTheEnd) {
  RestartWithThreads(4);
  constexpr int kFiles = 5000;
  constexpr int kStopAt = 3000;  // past the first window handed over
  const time_t old = NoonDaysAgo(40);
  std::vector<fs::path> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(Dir() / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i)));
    MakeFile(files.back(), 1, old + 60 * i);  // the run's order is i's
  }
  ClearRule rule = Rule();
  rule.keep_days = 5;
  ASSERT_EQ(vornu_add_clear(&rule), VORNU_OK);
  StopAt stop;
  stop.prefix = Utf8ToGbk("正在清理 " + std::to_string(kStopAt) + "/");
  ASSERT_EQ(vornu_regist_msg(&StopAt::Callback, &stop), VORNU_OK);
  ASSERT_EQ(vornu_man_run(rule.id), VORNU_OK);
  ASSERT_TRUE(WaitIdle());
  Deinit();  // the worker is gone: no more calls into stop
  const std::vector<std::string> texts = stop.Take();
  EXPECT_TRUE(Contains(texts, Utf8ToGbk("手动中断执行.")));
  EXPECT_FALSE(Contains(texts, Utf8ToGbk("清理规则:1(tidy) 执行完成.")));
  EXPECT_EQ(CountStartingWith(texts, Utf8ToGbk("清理失败:")), 0) << "a stop is no failure";
  std::set<std::string> left;
  for (int i = 0; i < kFiles; ++i) {
    if (fs::exists(files[i])) left.insert(files[i].string());
    if (i >= kStopAt) {
      EXPECT_TRUE(fs::exists(files[i])) << "never announced: " << files[i];
    }
  }
  // The job has ended: its helpers are gone, and the tree stays as it is.
  int still = 0;
  for (const fs::path& file : files) still += fs::exists(file) ? 1 : 0;
  EXPECT_EQ(static_cast<size_t>(still), left.size());
}

}  // namespace
}  // namespace vornu_test
