// One manual run of one cleanup rule (keep_days 30) over DIR through the
// module's exports, with a callback that counts messages. Prints the run's
// wall time, the message count and the growth of peak resident memory per
// scanned item. Usage: vornu_bench_cleanup DIR [WORKDIR]
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "vornu.h"

namespace {

std::atomic<long> g_messages{0};
std::atomic<long> g_deleting{0};
std::atomic<bool> g_done{false};

// "正在清理 " and "手动执行完成." in GBK.
const char kCleaning[] = "\xd5\xfd\xd4\xda\xc7\xe5\xc0\xed ";
const char kManualDone[] = "\xca\xd6\xb6\xaf\xd6\xb4\xd0\xd0\xcd\xea\xb3\xc9.";

void VORNU_CALL Count(const char* text, void*) {
  ++g_messages;
  if (std::strncmp(text, kCleaning, sizeof kCleaning - 1) == 0) ++g_deleting;
  if (std::strcmp(text, kManualDone) == 0) g_done = true;
}

long PeakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [WORKDIR]\n", argv[0]);
    return 2;
  }
  char dir[4096];
  if (realpath(argv[1], dir) == nullptr || std::strlen(dir) > 255) return 1;
  const std::string work = argc > 2 ? argv[2] : "/tmp/vornu-bench-work";
  mkdir(work.c_str(), 0755);
  if (chdir(work.c_str()) != 0) return 1;
  mkdir("data", 0755);
  unlink("data/vornu.dat");

  if (vornu_init() != 0 || vornu_regist_msg(&Count, nullptr) != 0) return 1;
  ClearRule rule{};
  rule.enable = 1;
  rule.keep_days = 30;
  std::strcpy(rule.desc, "bench");
  std::strcpy(rule.path, dir);
  if (vornu_add_clear(&rule) != 0) return 1;

  const long rss_before = PeakRssKb();
  const auto start = std::chrono::steady_clock::now();
  if (vornu_man_run(rule.id) != 0) return 1;
  while (!g_done) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long rss_peak = PeakRssKb();
  vornu_deinit();

  // Every scanned item gets one "正在扫描:%s" message; the rule's own scan
  // message, the start, end and manual-run messages are the rest.
  const long scanned = g_messages - g_deleting - 5;
  std::printf("run %.3f s, messages %ld, scanned %ld, deleted %ld, peak rss %ld -> %ld KiB, "
              "%.1f bytes per item\n",
              seconds, g_messages.load(), scanned, g_deleting.load(), rss_before, rss_peak,
              scanned > 0 ? (rss_peak - rss_before) * 1024.0 / scanned : 0.0);
  return 0;
}
