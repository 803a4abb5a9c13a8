// The trace-log tests' fixture: pemra loaded fresh for each test, and its
// trace files read back line by line as a person or a script would.
#ifndef VORNU_TESTS_HOSTLIBS_PEMRA_FIXTURE_H_
#define VORNU_TESTS_HOSTLIBS_PEMRA_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "host_library.h"
#include "hostlib_api.h"
#include "work_dir.h"

namespace vornu_test {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

struct TraceLine {
  Clock::time_point time;
  uint64_t process_id;
  uint64_t thread_id;
  int32_t level;
  std::string text;
};

// Reads back one line (without its newline) as a person or a script would.
inline std::optional<TraceLine> ParseLine(const std::string& line) {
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
inline std::vector<TraceLine> ReadTrace(const fs::path& file) {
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

inline std::string Numbered(int number) {
  std::string text = "seq " + std::to_string(number) + " ";
  text.resize(60, '.');
  return text;
}

inline int NumberOf(const TraceLine& line) { return std::stoi(line.text.substr(4)); }

}  // namespace vornu_test

#endif  // VORNU_TESTS_HOSTLIBS_PEMRA_FIXTURE_H_
