/*
 * Tests the traces function of the library that PemraTest loads: line format, refused calls, text
 * length, choice of file, rotation and concurrent writers. What was written is read back through
 * ReadTrace, which itself fails the test on a partial or malformed line. Tests that need a target
 * or a limit set the environment before their first traces call, because that call fixes the
 * target.
 */
#include <thread>

#include "pemra_fixture.h"
#include "start_gate.h"
#include "trace_text.h"

namespace vornu_test {
namespace {

TEST_F(PemraTest, LineCarriesLocalTimeIdsLevelAndTheTextInTheLogsEncoding) {
  ScopedHalfHourZone zone;
  const std::string text = "100% done %s%n \xD6\xD0\xCE\xC4 D:\\data\\\xB0\x5C";
  // The line keeps only milliseconds, so the lower bound is cut to them too: a call at 12.3456 s
  // is logged as 12.345 and would otherwise seem to come before the test began.
  const auto before = std::chrono::floor<std::chrono::milliseconds>(Clock::now());
  ASSERT_EQ(traces_(7, text.c_str()), 0);
  const auto after = Clock::now();

  const std::vector<TraceLine> lines = ReadTrace(log_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, GbkAsLogged(text)) << "never used as a format";
  EXPECT_EQ(lines[0].level, 7);
  EXPECT_EQ(lines[0].process_id, CurrentProcessId());
  EXPECT_EQ(lines[0].thread_id, CurrentThreadId());
  EXPECT_GE(lines[0].time, before);
  EXPECT_LE(lines[0].time, after);
}

TEST_F(PemraTest, RefusesNegativeLevelAndNullText) {
  struct Call {
    int32_t level;
    const char* text;
  };
  for (const Call call : {Call{-1, "text"}, Call{INT32_MIN, "text"}, Call{0, nullptr}}) {
    EXPECT_EQ(traces_(call.level, call.text), -1) << "level " << call.level;
  }
  // A refused call must not even create the file.
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(PemraTest, EachCallIsOneLineOfAtMost1023TextBytes) {
  struct Case {
    std::string text;
    std::string logged;
  };
  // Each line break byte becomes one space, so "\r\n" leaves two. The limit counts the bytes
  // passed in: 1,022 + 2 and 1,021 + 4 exceed 1,023 and lose the last character, while 1,019 + 4
  // fits exactly.
  const Case cases[] = {
      {"two\nlines\r\n", "two lines  "},
      {"", ""},
      {std::string(1023, 'b') + "c", std::string(1023, 'b')},
      // A two-byte character that does not fit whole is left out whole.
      {std::string(1022, 'a') + "\xD6\xD0", std::string(1022, 'a')},
      // So is a four-byte one (GB18030, for a name that GBK lacks).
      {std::string(1021, 'a') + "\x94\x39\xFC\x36", std::string(1021, 'a')},
      {std::string(1019, 'a') + "\x94\x39\xFC\x36",
       std::string(1019, 'a') + GbkAsLogged("\x94\x39\xFC\x36")},
  };
  for (const Case& c : cases) ASSERT_EQ(traces_(1, c.text.c_str()), 0);

  const std::vector<TraceLine> lines = ReadTrace(log_);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t index = 0; index < lines.size(); ++index) {
    EXPECT_EQ(lines[index].text, cases[index].logged) << "case " << index;
  }
}

TEST_F(PemraTest, CreatesMissingLogDirectory) {
  fs::remove_all(dir_.path() / "log");
  ASSERT_EQ(traces_(0, "first"), 0);
  EXPECT_EQ(ReadTrace(log_).size(), 1u);
}

TEST_F(PemraTest, TargetIsFixedByFirstCall) {
  ScopedEnv target("VORNU_TRACE", "custom/trace.txt");
  ASSERT_EQ(traces_(1, "here"), 0);
  fs::create_directory("elsewhere");
  // The target is relative, so a library that resolved it again would now write below "elsewhere".
  // The changed variable checks the same for the name.
  fs::current_path("elsewhere");
  ScopedEnv retarget("VORNU_TRACE", "moved.txt");
  ASSERT_EQ(traces_(1, "still here"), 0);

  const std::vector<TraceLine> lines = ReadTrace(dir_.path() / "custom/trace.txt");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].text, "still here");
  EXPECT_FALSE(fs::exists(log_));
  EXPECT_FALSE(fs::exists("moved.txt"));
}

TEST_F(PemraTest, UnwritableTargetFails) {
  ScopedEnv target("VORNU_TRACE", dir_.path().string().c_str());  // a directory
  EXPECT_EQ(traces_(1, "lost"), -1);
}

TEST_F(PemraTest, RotatesAtLimitKeepingOnePreviousFile) {
  // A line takes 89 bytes plus the bracketed ids, so roughly 100: 60 of text, 28 of time, level
  // and spaces, and the newline.
  constexpr uintmax_t kLimit = 300;  // room for about three lines
  ScopedEnv limit("VORNU_TRACE_MAX_BYTES", "300");
  constexpr int kCount = 20;
  for (int number = 0; number < kCount; ++number) {
    ASSERT_EQ(traces_(2, Numbered(number).c_str()), 0);
  }

  ASSERT_TRUE(fs::exists(rotated_));
  EXPECT_LE(fs::file_size(log_), kLimit);
  EXPECT_LE(fs::file_size(rotated_), kLimit);
  std::vector<TraceLine> lines = ReadTrace(rotated_);
  const size_t rotated_lines = lines.size();
  for (TraceLine& line : ReadTrace(log_)) lines.push_back(std::move(line));
  ASSERT_GT(rotated_lines, 0u);
  ASSERT_GT(lines.size(), rotated_lines);

  // The newest lines, in order, nothing missing between the two files; the
  // oldest went with an earlier rotated file.
  EXPECT_EQ(NumberOf(lines.back()), kCount - 1);
  // The check also runs across the seam between the files, where a line lost during rotation would
  // show as a jump in the numbers.
  for (size_t index = 1; index < lines.size(); ++index) {
    EXPECT_EQ(NumberOf(lines[index]), NumberOf(lines[index - 1]) + 1);
  }
  // Two files of 300 bytes cannot hold all 20 lines, so number 0 must be gone.
  EXPECT_GT(NumberOf(lines.front()), 0);

  // Rotated only because the next line would not have fit.
  const std::string current = ReadFileBytes(log_);
  // The newline's offset plus one is the size of the first line in the current file. With three
  // lines of 98 bytes rotated, 294 + 98 = 392 is above 300, so the rotation was due.
  EXPECT_GT(fs::file_size(rotated_) + current.find('\n') + 1, kLimit);
}

// Writes `count` numbered lines from each of `threads` threads at once and
// returns each thread's id.
std::vector<uint64_t> WriteFromThreads(traces_fn traces, int threads, int count) {
  std::vector<uint64_t> ids(threads);
  StartGate start(threads);
  std::vector<std::thread> writers;
  for (int writer = 0; writer < threads; ++writer) {
    // writer is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before the function returns.
    writers.emplace_back([&, writer] {
      ids[writer] = CurrentThreadId();
      start.ArriveAndWait();
      for (int number = 0; number < count; ++number) {
        const std::string text = std::to_string(writer) + " " + Numbered(number);
        EXPECT_EQ(traces(3, text.c_str()), 0);
      }
    });
  }
  for (std::thread& thread : writers) thread.join();
  return ids;
}

TEST_F(PemraTest, ConcurrentThreadsWriteWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kCount = 500;
  const std::vector<uint64_t> ids = WriteFromThreads(traces_, kThreads, kCount);

  const std::vector<TraceLine> lines = ReadTrace(log_);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kCount));
  // The number expected next from each writer. Lines of different threads may mix freely, but
  // those of one thread must keep their order.
  std::vector<int> next(kThreads, 0);
  for (const TraceLine& line : lines) {
    // "3 seq 17 ..." splits at its first space into writer 3 and the text that Numbered(17) gives.
    const size_t space = line.text.find(' ');
    const int writer = std::stoi(line.text.substr(0, space));
    ASSERT_GE(writer, 0);
    ASSERT_LT(writer, kThreads);
    EXPECT_EQ(line.thread_id, ids[writer]);
    EXPECT_EQ(line.text.substr(space + 1), Numbered(next[writer]++));
  }
  for (int count : next) EXPECT_EQ(count, kCount);
}

TEST_F(PemraTest, ConcurrentThreadsRotateWithinLimit) {
  constexpr uintmax_t kLimit = 8192;
  ScopedEnv limit("VORNU_TRACE_MAX_BYTES", "8192");
  // 1,200 lines of more than 90 bytes come to over 100,000 bytes, far beyond the two files'
  // 16,384, so the file rotates repeatedly while the threads compete.
  WriteFromThreads(traces_, 4, 300);

  ASSERT_TRUE(fs::exists(rotated_));
  for (const fs::path& file : {log_, rotated_}) {
    EXPECT_LE(fs::file_size(file), kLimit) << file;
    EXPECT_FALSE(ReadTrace(file).empty()) << file;
  }
}

}  // namespace
}  // namespace vornu_test
