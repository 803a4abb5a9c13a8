// The trace log on POSIX: UTF-8 for the people and tools that read it, and
// written by several processes at once (they are forked).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "pemra_fixture.h"

namespace vornu_test {
namespace {

// The module hands over GBK; the file holds UTF-8, so a plain byte search
// finds what the module said. What does not convert stays visible as \xHH.
TEST_F(PemraTest, GbkTextIsLoggedAsUtf8AndFoundByGrep) {
  const std::string cleaning = "\xD5\xFD\xD4\xDA\xC7\xE5\xC0\xED";  // 正在清理
  std::string chinese;
  for (int count = 0; count < 511; ++count) chinese += "\xD6\xD0";  // 中
  std::string wide;
  for (int count = 0; count < 511; ++count) wide += "中";
  struct Case {
    std::string gbk;
    std::string logged;
  };
  const Case cases[] = {
      {cleaning + ": D:\\data\\\xB0\x5C", "正在清理: D:\\data\\癨"},
      {"face \x94\x39\xFC\x36", "face 😀"},
      {"lone \x80 and \xFF, lead at the end \xB0", "lone \\x80 and \\xFF, lead at the end \\xB0"},
      {"bad trail \x81\x20x", "bad trail \\x81 x"},
      // A lead byte never carries a line break along: one call, one line.
      {"half \x81\x30\x81\nx",
       "half \\x81"
       "0\\x81 x"},
      {"forged \x81\n2026-01-01 00:00:00.000 [1:1] L2 x",
       "forged \\x81 2026-01-01 00:00:00.000 [1:1] L2 x"},
      // The longest texts still land whole, in one line.
      {chinese + "x", wide + "x"},
      {std::string(1023, '\x80'),
       [] {
         std::string escaped;
         for (int count = 0; count < 1023; ++count) escaped += "\\x80";
         return escaped;
       }()},
  };
  for (const Case& c : cases) ASSERT_EQ(traces_(4, c.gbk.c_str()), 0);

  const std::vector<TraceLine> lines = ReadTrace(log_);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t index = 0; index < lines.size(); ++index) {
    EXPECT_EQ(lines[index].text, cases[index].logged) << "case " << index;
  }
  const std::string grep = "grep -qF 正在清理 " + log_.string();
  EXPECT_EQ(std::system(grep.c_str()), 0) << grep;
}

TEST_F(PemraTest, ConcurrentProcessesWriteWholeLines) {
  constexpr int kProcesses = 3;
  constexpr int kCount = 300;
  std::map<uint64_t, int> next;  // by process id
  for (int child = 0; child < kProcesses; ++child) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int number = 0; number < kCount; ++number) {
        if (traces_(4, Numbered(number).c_str()) != 0) _exit(1);
      }
      _exit(0);
    }
    next[static_cast<uint64_t>(pid)] = 0;
  }
  for (int child = 0; child < kProcesses; ++child) {
    int status = 0;
    ASSERT_GT(wait(&status), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  const std::vector<TraceLine> lines = ReadTrace(log_);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kProcesses * kCount));
  for (const TraceLine& line : lines) {
    const auto writer = next.find(line.process_id);
    ASSERT_NE(writer, next.end()) << line.process_id;
    EXPECT_EQ(line.text, Numbered(writer->second++));
  }
}

}  // namespace
}  // namespace vornu_test
