/*
 * Gives each test its own working directory and runs the module between Init and Deinit. Messages
 * gather in a locked list until a test takes them, while the trace log is parsed from disk again
 * at each call. The initialised_ flag tells teardown and restart whether the module must be
 * stopped first.
 */
#include "host_fixture.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelpra.h"
#include "trace_text.h"

namespace vornu_test {

namespace fs = std::filesystem;

namespace {

using KelpraConvert = int32_t (*)(const char*, char*, int32_t);

// Through the platform layer, which converts the same way on every platform.
std::string Convert(KelpraConvert convert, const std::string& text) {
  // Room for four output bytes per input byte and four more, so that even empty text gets a
  // buffer.
  std::string out(text.size() * 4 + 4, '\0');
  const int32_t length = convert(text.c_str(), out.data(), static_cast<int32_t>(out.size()));
  if (length < 0) throw std::runtime_error("text conversion");
  out.resize(static_cast<size_t>(length));
  return out;
}

}  // namespace

std::string Utf8ToGbk(const std::string& utf8) { return Convert(&sys_Utf8ToGbk, utf8); }
std::string GbkToUtf8(const std::string& gbk) { return Convert(&sys_GbkToUtf8, gbk); }

void VORNU_CALL MessageLog::Callback(const char* text, void* context) {
  auto* log = static_cast<MessageLog*>(context);
  std::lock_guard<std::mutex> hold(log->mutex_);
  log->messages_.emplace_back(text);
}

// Swapping under the lock empties the list in one step, so a message arriving meanwhile is kept
// for the next call.
std::vector<std::string> MessageLog::Take() {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::string> taken;
  taken.swap(messages_);
  return taken;
}

void HostTest::SetUp() { work_ = std::make_unique<WorkDir>(); }

void HostTest::TearDown() {
  // The module stops before its working directory goes away, since its rule file and log lie in
  // there.
  if (initialised_) Deinit();
  work_.reset();
}

void HostTest::WriteConfig(const char* log_switch, int threads) {
  const fs::path ini = work_->path() / "vornu.ini";
  if (log_switch == nullptr) {
    fs::remove(ini);
    return;
  }
  std::ofstream out(ini);
  out << "[vornu]\nlog=" << log_switch << "\n";
  if (threads != 0) out << "threads=" << threads << "\n";
}

// The file is rewritten while the module is stopped, so that Init starts it with the new setting.
void HostTest::RestartWithThreads(int threads) {
  if (initialised_) Deinit();
  WriteConfig("off", threads);
  Init();
}

void HostTest::Init() {
  ASSERT_EQ(vornu_init(), VORNU_OK);
  // Set before the callback is registered: if that fails, TearDown still stops the module.
  initialised_ = true;
  ASSERT_EQ(vornu_regist_msg(&MessageLog::Callback, &messages_), VORNU_OK);
}

void HostTest::Deinit() {
  ASSERT_EQ(vornu_deinit(), VORNU_OK);
  initialised_ = false;
}

std::vector<TraceLine> HostTest::TraceLines() const {
  // Lines look like "2026-12-22 18:32:33.123 [pid:tid] L2 text".
  std::vector<TraceLine> lines;
  std::ifstream in(work_->path() / "log" / "vornu.log", std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    const size_t marker = line.find("] L");
    if (marker == std::string::npos) continue;
    const size_t space = line.find(' ', marker + 3);
    if (space == std::string::npos) continue;
    TraceLine parsed;
    // In "] L2 text" the marker is the bracket, so the level starts at marker + 3 and ends before
    // the space: one character, "2".
    parsed.level = std::stoi(line.substr(marker + 3, space - marker - 3));
    std::optional<std::string> gbk = LoggedAsGbk(line.substr(space + 1));
    if (!gbk) {
      ADD_FAILURE() << "a trace line not in the log's encoding: " << line;
      continue;
    }
    parsed.text = std::move(*gbk);
    lines.push_back(parsed);
  }
  return lines;
}

void HostTest::ForgetTrace() {
  // Truncated, not removed: the trace library keeps its file open.
  std::error_code error;
  // With the error code, a log that does not exist yet is no failure.
  fs::resize_file(work_->path() / "log" / "vornu.log", 0, error);
}

std::vector<std::string> HostTest::TraceTexts(int level) const {
  std::vector<std::string> texts;
  for (const TraceLine& line : TraceLines()) {
    if (line.level == level) texts.push_back(line.text);
  }
  return texts;
}

ClearRule HostTest::MakeClearRule(const std::string& dir) {
  fs::create_directories(work_->path() / dir);
  // Zeroed first, so a test sets only the filters it needs. A path too long for its field fails
  // inside SetText, which returns early and leaves the field as it was.
  ClearRule rule{};
  rule.enable = 1;
  rule.keep_days = 7;
  SetText(rule.desc, "tidy");
  SetText(rule.path, (work_->path() / dir).string());
  return rule;
}

BackupRule HostTest::MakeBackupRule(const std::string& desc) {
  fs::create_directories(work_->path() / "source");
  fs::create_directories(work_->path() / "target");
  BackupRule rule{};
  rule.enable = 1;
  SetText(rule.desc, desc);
  SetText(rule.source, (work_->path() / "source").string());
  SetText(rule.target, (work_->path() / "target").string());
  return rule;
}

}  // namespace vornu_test
