#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host_library.h"
#include "hostlib_api.h"
#include "work_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using vornu_test::HostLibrary;
using vornu_test::ReadFileBytes;
using vornu_test::ScopedEnv;
using vornu_test::WorkDir;

struct TraceLine {
  Clock::time_point time;
  uint64_t process_id;
  uint64_t thread_id;
  int32_t level;
  std::string text;
};

// Reads back one line (without its newline) as a person or a script would.
std::optional<TraceLine> ParseLine(const std::string& line) {
  static const std::regex kLine(
      R"(^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}) \[(\d+):(\d+)\] L(\d+) ([^\n]*)$)");
  std::smatch match;
  if (!std::regex_match(line, match, kLine)) return std::nullopt;
  tm local{};
  local.tm_year = std::stoi(match[1]) - 1900;
  local.tm_mon = std::stoi(match[2]) - 1;
  local.tm_mday = std::stoi(match[3]);
  local.tm_hour = std::stoi(match[4]);
  local.tm_min = std::stoi(match[5]);
  local.tm_sec = std::stoi(match[6]);
  local.tm_isdst = -1;
  const auto time =
      Clock::from_time_t(mktime(&local)) + std::chrono::milliseconds(std::stoi(match[7]));
  return TraceLine{time, std::stoull(match[8]), std::stoull(match[9]),
                   static_cast<int32_t>(std::stol(match[10])), match[11]};
}

// Every line of a trace file, each checked to be whole and well formed.
std::vector<TraceLine> ReadTrace(const fs::path& file) {
  const std::string bytes = ReadFileBytes(file);
  std::vector<TraceLine> lines;
  size_t start = 0;
  while (start < bytes.size()) {
    const size_t end = bytes.find('\n', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << file << " ends inside a line: " << bytes.substr(start);
      break;
    }
    const std::string line = bytes.substr(start, end - start);
    if (auto parsed = ParseLine(line)) {
      lines.push_back(std::move(*parsed));
    } else {
      ADD_FAILURE() << file << " holds a broken line: " << line;
    }
    start = end + 1;
  }
  return lines;
}

class PemraTest : public ::testing::Test {
 protected:
  WorkDir dir_;
  ScopedEnv no_target_{"VORNU_TRACE", nullptr};
  ScopedEnv no_limit_{"VORNU_TRACE_MAX_BYTES", nullptr};
  HostLibrary library_{PEMRA_LIBRARY};
  traces_fn traces_ = library_.Find<traces_fn>("traces");
  const fs::path log_ = dir_.path() / "log/vornu.log";
  const fs::path rotated_ = dir_.path() / "log/vornu.log.1";

  void SetUp() override { ASSERT_NE(traces_, nullptr); }
};

// Local time with an offset of half an hour, so a line stamped in UTC or
// without the zone's minutes cannot pass for local time.
class ScopedZone {
 public:
  ScopedZone() { tzset(); }

 private:
  struct TzsetOnExit {
    ~TzsetOnExit() { tzset(); }  // after zone_ is restored
  };
  TzsetOnExit refresh_;
  ScopedEnv zone_{"TZ", "XYZ-05:30"};
};

TEST_F(PemraTest, LineCarriesLocalTimeIdsLevelAndVerbatimText) {
  ScopedZone zone;
  const std::string text = "100% done %s%n \xD6\xD0\xCE\xC4 D:\\data\\\xB0\x5C";
  const auto before = std::chrono::floor<std::chrono::milliseconds>(Clock::now());
  ASSERT_EQ(traces_(7, text.c_str()), 0);
  const auto after = Clock::now();

  const std::vector<TraceLine> lines = ReadTrace(log_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, text);
  EXPECT_EQ(lines[0].level, 7);
  EXPECT_EQ(lines[0].process_id, static_cast<uint64_t>(getpid()));
  EXPECT_EQ(lines[0].thread_id, static_cast<uint64_t>(gettid()));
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
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(PemraTest, EachCallIsOneLineOfAtMost1023TextBytes) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {"two\nlines\r\n", "two lines  "},
      {"", ""},
      {std::string(1023, 'b') + "c", std::string(1023, 'b')},
      // A two-byte character that does not fit whole is left out whole.
      {std::string(1022, 'a') + "\xD6\xD0", std::string(1022, 'a')},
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
  ScopedEnv target("VORNU_TRACE", dir_.path().c_str());  // a directory
  EXPECT_EQ(traces_(1, "lost"), -1);
}

std::string Numbered(int number) {
  std::string text = "seq " + std::to_string(number) + " ";
  text.resize(60, '.');
  return text;
}

int NumberOf(const TraceLine& line) { return std::stoi(line.text.substr(4)); }

TEST_F(PemraTest, RotatesAtLimitKeepingOnePreviousFile) {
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
  for (size_t index = 1; index < lines.size(); ++index) {
    EXPECT_EQ(NumberOf(lines[index]), NumberOf(lines[index - 1]) + 1);
  }
  EXPECT_GT(NumberOf(lines.front()), 0);

  // Rotated only because the next line would not have fit.
  const std::string current = ReadFileBytes(log_);
  EXPECT_GT(fs::file_size(rotated_) + current.find('\n') + 1, kLimit);
}

// Writes `count` numbered lines from each of `threads` threads at once and
// returns each thread's id.
std::vector<uint64_t> WriteFromThreads(traces_fn traces, int threads, int count) {
  std::vector<uint64_t> ids(threads);
  std::barrier start(threads);
  std::vector<std::thread> writers;
  for (int writer = 0; writer < threads; ++writer) {
    writers.emplace_back([&, writer] {
      ids[writer] = static_cast<uint64_t>(gettid());
      start.arrive_and_wait();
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
  std::vector<int> next(kThreads, 0);
  for (const TraceLine& line : lines) {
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
  WriteFromThreads(traces_, 4, 300);

  ASSERT_TRUE(fs::exists(rotated_));
  for (const fs::path& file : {log_, rotated_}) {
    EXPECT_LE(fs::file_size(file), kLimit) << file;
    EXPECT_FALSE(ReadTrace(file).empty()) << file;
  }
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
