// The trace function and the message channel at their limits, and the rule
// file's retry after a failed write, driven inside the module's code.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host_binding.h"
#include "manager.h"
#include "report_msg.h"
#include "trace.h"
#include "trace_text.h"
#include "vornu.h"
#include "work_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

// Opens the log by a relative path, so it reads the one in the current directory; a log that
// cannot be opened gives an empty list, not an error.
std::vector<std::string> TraceLog() {
  std::vector<std::string> lines;
  std::ifstream in("log/vornu.log", std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The text of a line: what follows "] L<level> ".
std::string TextOf(const std::string& line) {
  // The space is searched from the level's first digit, three bytes past the marker, because the
  // marker itself contains a space: "] L2 a 1" gives "a 1", inner space kept.
  const size_t marker = line.find("] L");
  return line.substr(line.find(' ', marker + 3) + 1);
}

// Binds the trace library directly instead of initialising the module. work_ is a member, so it
// exists before SetUp binds the library and is destroyed after TearDown has unbound it.
class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    BindTraceLibrary();
    ASSERT_NE(HostLibs().trace.traces, nullptr) << "the trace library is built beside kelpra";
  }
  void TearDown() override {
    // One of the tests turns the switch on; without this reset the next test would start with it
    // on.
    HostLibs().log_switch = 0;
    UnbindTraceLibrary();
  }
  vornu_test::WorkDir work_;
};

TEST_F(Frame, TraceLinesCarryThePrefixOnlyOnErrorsWithALocation) {
  EXPECT_EQ(WriteTrace(2, "manage", "CFileManage::X", 12, "a %d", 1), 0);
  EXPECT_EQ(WriteTrace(3, "manage", "CFileManage::X", 12, "b"), 0);
  EXPECT_EQ(WriteTrace(0, nullptr, nullptr, 0, "c"), 0);
  // Three refusals: a negative level, a text that formats to nothing and a null format. The count
  // of three lines below shows that they wrote nothing.
  EXPECT_EQ(WriteTrace(-1, nullptr, nullptr, 0, "negative"), VORNU_FAIL);
  EXPECT_EQ(WriteTrace(4, nullptr, nullptr, 0, "%s", ""), VORNU_FAIL);
  EXPECT_EQ(WriteTrace(4, nullptr, nullptr, 0, nullptr), VORNU_FAIL);
  const std::vector<std::string> lines = TraceLog();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(TextOf(lines[0]), "File:manage CFileManage::X(Line:12) a 1");
  EXPECT_NE(lines[0].find("] L2 "), std::string::npos);
  EXPECT_EQ(TextOf(lines[1]), "b");
  EXPECT_EQ(TextOf(lines[2]), "c");
}

TEST_F(Frame, OverlongTraceLineIsDroppedNotCut) {
  const std::string prefix = "File:manage F(Line:1) ";
  // The limit of 1023 bytes includes the prefix, which takes 22 here, so 1001 are left for the
  // text. The extra 'y' in the second call makes 1024.
  const std::string fits(1023 - prefix.size(), 'x');
  EXPECT_EQ(WriteTrace(2, "manage", "F", 1, "%s", fits.c_str()), 0);
  EXPECT_EQ(WriteTrace(2, "manage", "F", 1, "%sy", fits.c_str()), VORNU_FAIL);
  EXPECT_EQ(WriteTrace(4, nullptr, nullptr, 0, "%s", std::string(1023, 'z').c_str()), 0);
  EXPECT_EQ(WriteTrace(4, nullptr, nullptr, 0, "%s", std::string(1024, 'z').c_str()), VORNU_FAIL);
  const std::vector<std::string> lines = TraceLog();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(TextOf(lines[0]), prefix + fits);
  EXPECT_EQ(TextOf(lines[1]), std::string(1023, 'z'));
}

std::vector<std::string> g_delivered;
void VORNU_CALL Collect(const char* text, void* context) {
  EXPECT_EQ(context, &g_delivered);
  g_delivered.emplace_back(text);
}

TEST_F(Frame, MessagesOfUpTo1023BytesReachCallbackVerbatimAndTraceWhole) {
  HostLibs().log_switch = 1;
  CFileManage manager;
  ASSERT_EQ(manager.RegistMsg(&Collect, &g_delivered), VORNU_OK);
  // "'%s' is not a directory": the quotes and the GBK words around the path.
  const std::string around = std::string(msg::GbkText(msg::kNotDirectory)).replace(1, 2, "");
  // With the two bytes of %s taken out, what remains is exactly the fixed part, so this fill
  // brings the finished message to 1023 bytes, counted in GBK.
  const std::string fits(1023 - around.size(), 'm');
  const std::string longest = "'" + fits + around.substr(1);
  ReportMsg(&manager, msg::kNotDirectory, fits.c_str());
  // One byte over the limit: neither delivered nor traced, as the two entries expected in each
  // list show.
  ReportMsg(&manager, msg::kNotDirectory, (fits + "m").c_str());
  // The '%d' arrives inside an argument. If the finished text were used as a format again, it
  // would ask for a number that nobody passed.
  ReportMsg(&manager, msg::kNotDirectory, "file 100%d.log");
  const std::string percent = "'file 100%d.log" + around.substr(1);
  ASSERT_EQ(g_delivered, (std::vector<std::string>{longest, percent}));
  const std::vector<std::string> lines = TraceLog();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(TextOf(lines[0]), vornu_test::GbkAsLogged(longest)) << "counted as GBK, never cut";
  EXPECT_EQ(TextOf(lines[1]), vornu_test::GbkAsLogged(percent)) << "not formatted a second time";
  EXPECT_NE(lines[1].find("] L4 "), std::string::npos);

  g_delivered.clear();
  ASSERT_EQ(manager.RegistMsg(nullptr, nullptr), VORNU_OK);
  ReportMsg(&manager, msg::kNoCondition);
  EXPECT_TRUE(g_delivered.empty());
  EXPECT_EQ(TraceLog().size(), 3u) << "still traced without a callback";
}

std::vector<VornuxEvent> g_events;
void VORNU_CALL CollectEvent(const VornuxEvent* event, void*) { g_events.push_back(*event); }

// Numbers at their limits and a '%' among the arguments, with and without an
// event callback: the same text, and the English beside it in the event.
TEST_F(Frame, NumbersAndArgumentsFormatAlikeForEveryListener) {
  CFileManage manager;
  ASSERT_EQ(manager.RegistMsg(&Collect, &g_delivered), VORNU_OK);
  const std::string cleaning = msg::GbkText(msg::kCleaning);
  const std::string prefix = cleaning.substr(0, cleaning.find('%'));
  for (const bool events : {false, true}) {
    SCOPED_TRACE(events ? "with an event callback" : "text callback only");
    g_delivered.clear();
    g_events.clear();
    manager.events().Register(events ? &CollectEvent : nullptr, nullptr);
    // The last argument must come out untouched: '%d' is not filled in and '%%' does not shrink to
    // one '%'.
    ReportMsg(&manager, msg::kCleaning, 0, INT32_MIN, "a%d%%b");
    ReportMsg(&manager, msg::kCleaning, INT32_MAX, -7, "");
    ASSERT_EQ(g_delivered, (std::vector<std::string>{prefix + "0/-2147483648 a%d%%b",
                                                     prefix + "2147483647/-7 "}));
    ASSERT_EQ(g_events.size(), events ? 2u : 0u);
    if (events) {
      EXPECT_STREQ(g_events[0].english, "Deleting 0/-2147483648 a%d%%b");
      EXPECT_EQ(g_events[1].done, INT32_MAX);
    }
  }
  // "Cannot delete " is longer than its GBK words: the text fits, the
  // English has no room for the path, which goes whole or not at all.
  g_events.clear();
  const std::string failed = msg::GbkText(msg::kCleanFailed);
  // The two bytes of %s do not appear in the result, so a path of this length fills the GBK text
  // to exactly 1023 bytes.
  const std::string path(1023 - (failed.size() - 2), 'p');
  // CollectEvent is still registered here, left from the second pass of the loop.
  ReportMsg(&manager, msg::kCleanFailed, path.c_str());
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(std::string(g_events[0].text).size(), 1023u);
  EXPECT_STREQ(g_events[0].english, "Cannot delete ");
  manager.events().Register(nullptr, nullptr);
}

TEST_F(Frame, FailedRuleFileWriteIsRetriedAtTheNextSave) {
  CFileManage manager;
  ClearRule rule{};
  // One condition and an existing path make the rule acceptable, so that the VORNU_FAIL below
  // comes from the write and not from the rule checks, which answer with the same code.
  rule.keep_days = 1;
  std::snprintf(rule.path, sizeof rule.path, "%s", work_.path().string().c_str());
  // A directory in the place of the temporary file makes each write fail until it is removed. The
  // rule then stays marked as unsaved, which is what lets the later save write it.
  fs::create_directory("data/vornu.dat.tmp");
  EXPECT_EQ(manager.AddRule(&rule), VORNU_FAIL) << "not on disk, not acknowledged";
  manager.SaveConfigIfChanged();
  EXPECT_FALSE(fs::exists("data/vornu.dat"));
  EXPECT_EQ(manager.rules().Unsaved(), true) << "the change is not lost";
  fs::remove("data/vornu.dat.tmp");
  manager.SaveConfigIfChanged();
  EXPECT_EQ(fs::file_size("data/vornu.dat"), 12u + 440u);
  EXPECT_EQ(manager.rules().Unsaved(), false);
}

}  // namespace
}  // namespace vornu
