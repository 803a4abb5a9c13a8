// The command's output on a Windows console: UTF-8 on a UTF-8 console, the
// ANSI code page otherwise (run under Wine with code page 936).
#include <windows.h>

#include <gtest/gtest.h>

#include "console.h"

namespace vornu::cli {
namespace {

// Restores the console's output code page.
class OutputCodePage {
 public:
  OutputCodePage() : saved_(GetConsoleOutputCP()) {}
  ~OutputCodePage() {
    if (saved_ != 0) SetConsoleOutputCP(saved_);
  }

 private:
  UINT saved_;
};

struct Case {
  const char* utf8;
  const char* ansi;  // in code page 936
};
const Case kCases[] = {
    {"plain ascii", "plain ascii"},
    {"\xE6\xB8\x85\xE7\x90\x86 ok", "\xC7\xE5\xC0\xED ok"},  // 清理
    {"\xE0\xB8\x81", "?"},                                   // Thai: not in code page 936
};

// Without a console (output to a file or pipe) GetConsoleOutputCP() is 0.
TEST(Console, TextIsInTheAnsiCodePageOnAnyOtherConsole) {
  if (GetACP() != 936) {
    GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not 936";
  }
  const OutputCodePage restore;
  if (GetConsoleOutputCP() == CP_UTF8) {
    ASSERT_NE(SetConsoleOutputCP(936), 0);
  }
  for (const Case& c : kCases) EXPECT_EQ(ConsoleBytes(c.utf8), c.ansi) << c.utf8;
}

TEST(Console, TextStaysUtf8OnAUtf8Console) {
  const OutputCodePage restore;
  if (GetConsoleOutputCP() == 0 || SetConsoleOutputCP(CP_UTF8) == 0) {
    // Wine run from a shell or ctest gives the process no such console.
    GTEST_SKIP() << "no console here whose code page can be set";
  }
  for (const Case& c : kCases) EXPECT_EQ(ConsoleBytes(c.utf8), c.utf8);
}

}  // namespace
}  // namespace vornu::cli
