// The trace log written by several processes at once (they are forked).
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "pemra_fixture.h"

namespace vornu_test {
namespace {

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
