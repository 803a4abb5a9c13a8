// An idle scheduler: RULES enabled time-of-day cleanup rules whose minute is
// twelve hours away, running for SECONDS. Prints the process's CPU time
// over that span as a share of one core.
// Usage: vornu_bench_idle [RULES [SECONDS]] [WORKDIR]
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "vornu.h"

namespace {

// User plus system time of all threads in the process, so work on the module's own threads counts
// as well.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int rules = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  const std::string work = argc > 3 ? argv[3] : "/tmp/vornu-bench-idle";
  mkdir(work.c_str(), 0755);
  if (chdir(work.c_str()) != 0) return 1;
  mkdir("data", 0755);
  mkdir("clean", 0755);
  // Starts without the data file of an earlier run in the same directory, so its rules cannot add
  // to the count.
  unlink("data/vornu.dat");
  char dir[4096];
  if (realpath("clean", dir) == nullptr) return 1;

  if (vornu_init() != 0) return 1;
  // The clock is read once, so all rules get the same minute even if adding them takes a while.
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  for (int i = 0; i < rules; ++i) {
    ClearRule rule{};
    rule.enable = 1;
    rule.keep_days = 30;
    // Hour times 100 plus minute, wrapped at midnight: at 15:42 the hour is 27 % 24 = 3 and the
    // value 342, for 03:42.
    rule.schedule.time = static_cast<uint16_t>(((local.tm_hour + 12) % 24) * 100 + local.tm_min);
    std::snprintf(rule.desc, sizeof rule.desc, "idle%d", i);
    std::strcpy(rule.path, dir);
    if (vornu_add_clear(&rule) != 0) return 1;
  }
  if (vornu_auto_run() != 0) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(1));  // lists built
  // Taken after the pause, so adding the rules and starting the scheduler stay out of the figure.
  const double cpu_start = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = CpuSeconds() - cpu_start;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Asked before vornu_deinit, to show whether the scheduler was still running at the end of the
  // span.
  const int running = vornu_is_run();
  vornu_deinit();
  std::printf("%d rules, %.1f s: cpu %.3f s = %.2f %% of one core (scheduler running: %d)\n", rules,
              wall, cpu, 100.0 * cpu / wall, running);
  return 0;
}
