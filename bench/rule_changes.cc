// Rule changes per second with the write-through rule file: THREADS host
// threads each update a rule of their own for SECONDS; every update returns
// once the rule file holds it (changes made during a write share the next
// one). Also prints the floor: one atomic rule-file write (write, fsync,
// rename) after another, as many as fit in the same time.
// Usage: vornu_bench_rules [THREADS [SECONDS [RULES]]] [WORKDIR]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vornu.h"

namespace {

using Clock = std::chrono::steady_clock;

// Writes of a file of `bytes` bytes beside data/vornu.dat, each flushed and
// renamed over it, for `seconds`.
double FloorPerSecond(size_t bytes, int seconds) {
  const std::string content(bytes, 'r');
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  const auto start = Clock::now();
  long writes = 0;
  while (Clock::now() < end) {
    const int fd = open("data/floor.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(bytes) ||
        fsync(fd) != 0 || close(fd) != 0 || rename("data/floor.tmp", "data/floor.dat") != 0) {
      return 0;
    }
    ++writes;
  }
  unlink("data/floor.dat");
  return writes / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int rules = std::max(argc > 3 ? std::atoi(argv[3]) : 100, threads);
  const std::string work = argc > 4 ? argv[4] : "/tmp/vornu-bench-rules";
  mkdir(work.c_str(), 0755);
  if (chdir(work.c_str()) != 0) return 1;
  mkdir("data", 0755);
  mkdir("clean", 0755);
  unlink("data/vornu.dat");
  char dir[4096];
  if (realpath("clean", dir) == nullptr || vornu_init() != VORNU_OK) return 1;
  std::vector<ClearRule> own(static_cast<size_t>(rules));
  for (ClearRule& rule : own) {
    rule.enable = 1;
    rule.keep_days = 7;
    std::memcpy(rule.path, dir, std::min(std::strlen(dir), sizeof rule.path - 1));
    std::snprintf(rule.desc, sizeof rule.desc, "bench");
    if (vornu_add_clear(&rule) != VORNU_OK) return 1;
  }

  std::atomic<long> changes{0};
  std::atomic<bool> failed{false};
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      ClearRule rule = own[static_cast<size_t>(t)];
      for (uint32_t round = 0; Clock::now() < end; ++round) {
        rule.keep_days = 7 + round % 100;
        if (vornu_update_clear(&rule) != VORNU_OK) failed = true;
        changes.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : pool) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  vornu_deinit();
  struct stat info {};
  stat("data/vornu.dat", &info);
  const double floor = FloorPerSecond(static_cast<size_t>(info.st_size), seconds);
  std::printf(
      "{\"threads\": %d, \"rules\": %d, \"changes_per_s\": %.0f, "
      "\"file_writes_per_s_floor\": %.0f, \"failed\": %s}\n",
      threads, rules, changes.load() / elapsed, floor, failed ? "true" : "false");
  return failed ? 1 : 0;
}
