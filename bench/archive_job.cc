// One on-demand backup or restore through the module's exports, waited for
// by its completion message. Prints the wall time, the item messages and
// the peak resident memory.
// Usage: vornu_bench_archive backup SOURCE ARCHIVE [WORKDIR]
//        vornu_bench_archive restore ARCHIVE TARGET [WORKDIR]
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench_host.h"
#include "vornu.h"

namespace {

std::atomic<long> g_messages{0};
vornu_bench::JobDone g_done;

// "备份完成." and "还原完成." in GBK.
const char kBackupDone[] = "\xb1\xb8\xb7\xdd\xcd\xea\xb3\xc9.";
const char kRestoreDone[] = "\xbb\xb9\xd4\xad\xcd\xea\xb3\xc9.";

void VORNU_CALL Count(const char* text, void*) {
  ++g_messages;
  if (std::strcmp(text, kBackupDone) == 0 || std::strcmp(text, kRestoreDone) == 0) {
    g_done.Signal();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s backup|restore FROM TO [WORKDIR]\n", argv[0]);
    return 2;
  }
  const bool backup = std::strcmp(argv[1], "backup") == 0;
  if (argc > 4 && chdir(argv[4]) != 0) return 2;
  mkdir("data", 0755);
  mkdir("log", 0755);
  if (vornu_init() != 0 || vornu_regist_msg(&Count, nullptr) != 0) return 1;
  const long rss_before = vornu_bench::PeakRssKb();
  const auto start = std::chrono::steady_clock::now();
  const int32_t rc = backup ? vornu_backup(argv[2], argv[3]) : vornu_restore(argv[2], argv[3]);
  if (rc != 0) {
    std::fprintf(stderr, "start failed: %d\n", rc);
    return 1;
  }
  g_done.Wait();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long rss_after = vornu_bench::PeakRssKb();
  vornu_deinit();
  std::printf("%s %.3f s, messages %ld, peak rss %ld -> %ld KiB\n", argv[1], seconds,
              g_messages.load(), rss_before, rss_after);
  return 0;
}
