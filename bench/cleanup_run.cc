// One manual run of one cleanup rule over DIR through the module's exports,
// with a callback that counts messages (no printing while it runs).
//   vornu_bench_cleanup [--keep-days N] [--ext LIST] [--disk-free PERCENT]
//                       [--exclude-mix N] [--plan] [--work WORKDIR] DIR
// --exclude-mix N gives the rule N exclusion globs that match no name of the
// workloads, a quarter each literal, "*SUFFIX", "PREFIX*" and general ones;
// --plan times vornux_plan of the rule instead of a run.
// Prints the run's wall time, the message counts and the growth of peak
// resident memory over the run; bench/run_bench.py divides it by the items
// of a walk of its own, made outside the timed run.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_host.h"
#include "vornu.h"
#include "vornu_ext.h"

namespace {

std::atomic<long> g_messages{0};
std::atomic<long> g_deleting{0};
vornu_bench::JobDone g_done;

// "正在清理 " and "手动执行完成." in GBK.
const char kCleaning[] = "\xd5\xfd\xd4\xda\xc7\xe5\xc0\xed ";
const char kManualDone[] = "\xca\xd6\xb6\xaf\xd6\xb4\xd0\xd0\xcd\xea\xb3\xc9.";

void VORNU_CALL Count(const char* text, void*) {
  ++g_messages;
  if (std::strncmp(text, kCleaning, sizeof kCleaning - 1) == 0) ++g_deleting;
  if (std::strcmp(text, kManualDone) == 0) {
    g_done.Signal();
  }
}

std::atomic<long> g_planned{0};

void VORNU_CALL CountPlanned(const VornuxPlanItem*, const char*, void*) { ++g_planned; }

std::string ExcludeMix(long count) {
  std::string text;
  for (long i = 0; i < count; ++i) {
    char glob[40];
    switch (i % 4) {
      case 0:
        std::snprintf(glob, sizeof glob, "keep%05ld.log", i);
        break;
      case 1:
        std::snprintf(glob, sizeof glob, "*.bak%05ld", i);
        break;
      case 2:
        std::snprintf(glob, sizeof glob, "cache%05ld*", i);
        break;
      default:
        std::snprintf(glob, sizeof glob, "tmp%05ld?x*.old", i);
        break;
    }
    text += (text.empty() ? "" : "\n") + std::string(glob);
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  ClearRule rule{};
  rule.enable = 1;
  std::string work = "/tmp/vornu-bench-work";
  const char* dir_arg = nullptr;
  long exclude_mix = 0;
  bool plan = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--keep-days" && has_value) {
      rule.keep_days = static_cast<uint32_t>(std::atol(argv[++i]));
    } else if (arg == "--disk-free" && has_value) {
      rule.disk_free = static_cast<uint32_t>(std::atol(argv[++i]));
    } else if (arg == "--ext" && has_value) {
      std::snprintf(rule.ext, sizeof rule.ext, "%s", argv[++i]);
    } else if (arg == "--exclude-mix" && has_value) {
      exclude_mix = std::atol(argv[++i]);
    } else if (arg == "--plan") {
      plan = true;
    } else if (arg == "--work" && has_value) {
      work = argv[++i];
    } else {
      dir_arg = argv[i];
    }
  }
  char dir[4096];
  if (dir_arg == nullptr || realpath(dir_arg, dir) == nullptr || std::strlen(dir) > 255) {
    std::fprintf(stderr, "usage: %s [--keep-days N] [--ext LIST] [--disk-free P] DIR\n", argv[0]);
    return 2;
  }
  mkdir(work.c_str(), 0755);
  if (chdir(work.c_str()) != 0) return 1;
  mkdir("data", 0755);
  unlink("data/vornu.dat");
  if (vornu_init() != 0 || vornu_regist_msg(&Count, nullptr) != 0) return 1;
  std::strcpy(rule.desc, "bench");
  std::strcpy(rule.path, dir);
  VornuxRuleExt ext{};
  ext.size = sizeof ext;
  if (vornux_add_clear_ext(&rule, &ext, ExcludeMix(exclude_mix).c_str()) != 0) return 1;

  const long rss_before = vornu_bench::PeakRssKb();
  const auto start = std::chrono::steady_clock::now();
  if (plan) {
    if (vornux_plan(rule.id, &CountPlanned, nullptr, nullptr) != 0) return 1;
  } else {
    if (vornu_man_run(rule.id) != 0) return 1;
    g_done.Wait();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long rss_peak = vornu_bench::PeakRssKb();
  vornu_deinit();

  std::printf("run %.3f s, messages %ld, deleted %ld, planned %ld, peak rss %ld -> %ld KiB\n",
              seconds, g_messages.load(), g_deleting.load(), g_planned.load(), rss_before,
              rss_peak);
  return 0;
}
