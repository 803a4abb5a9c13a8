// What a host test needs: a fresh working directory, the module's messages
// as UTF-8, the trace log read back, and rule records filled in.
#ifndef VORNU_TESTS_MODULE_HOST_FIXTURE_H_
#define VORNU_TESTS_MODULE_HOST_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelpra.h"
#include "vornu.h"
#include "work_dir.h"

namespace vornu_test {

std::string Utf8ToGbk(const std::string& utf8);
std::string GbkToUtf8(const std::string& gbk);

struct TraceLine {
  int level = 0;
  std::string text;  // GBK, as the module wrote it (the log holds UTF-8 on POSIX)
};

// Collects the messages the module delivers to its callback, as GBK.
class MessageLog {
 public:
  static void VORNU_CALL Callback(const char* text, void* context);
  std::vector<std::string> Take();  // returns and forgets what arrived

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes vornu.ini with the log switch text (null: no file at all) and,
  // unless 0, [vornu] threads.
  void WriteConfig(const char* log_switch, int threads = 0);
  // Starts the module again with [vornu] threads (0: unset); the log off.
  void RestartWithThreads(int threads);
  // Initialises the module and registers the message log.
  void Init();
  void Deinit();

  std::vector<TraceLine> TraceLines() const;
  // Removes the trace log, so that later reads see only what follows.
  void ForgetTrace();
  // Trace texts of one level.
  std::vector<std::string> TraceTexts(int level) const;
  std::vector<std::string> Messages() { return messages_.Take(); }

  // A cleanup rule on directory `dir` (created) with keep_days 7.
  ClearRule MakeClearRule(const std::string& dir = "clean");
  // A backup rule of source `source` (a directory, created) into `target`.
  BackupRule MakeBackupRule(const std::string& desc = "logs");

  // As the module names it: the current directory, then "<sep>data<sep>vornu.dat".
  std::string RuleFile() const {
    return work_->path().string() + KELPRA_PATH_SEP_STR "data" KELPRA_PATH_SEP_STR "vornu.dat";
  }

  std::unique_ptr<WorkDir> work_;
  MessageLog messages_;
  bool initialised_ = false;
};

// Copies text into a fixed field.
template <size_t N>
void SetText(char (&field)[N], const std::string& text) {
  ASSERT_LT(text.size(), N);
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), text.size());
}

}  // namespace vornu_test

#endif  // VORNU_TESTS_MODULE_HOST_FIXTURE_H_
