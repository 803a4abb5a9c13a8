// A minimal host of the module, as a host application would use it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "kelpra.h"
#include "vornu.h"

namespace {

// Converts module text for the terminal. When the conversion reports a negative result, for
// instance, the input is returned unchanged; either way the caller gets its own string, not a
// pointer into the local buffer.
std::string ToUtf8(const char* gbk) {
  char utf8[4096];
  if (sys_GbkToUtf8(gbk, utf8, sizeof utf8) < 0) return gbk;
  return utf8;
}

// Has the signature vornu_regist_msg expects; the context is the null given at registration and
// goes unused.
void VORNU_CALL PrintMessage(const char* text, void* /*context*/) {
  std::printf("  message: %s\n", ToUtf8(text).c_str());
}

// Returns string literals, so the caller frees nothing. Any code without a case of its own reads
// as "refused".
const char* Result(int32_t code) {
  switch (code) {
    case VORNU_OK:
      return "ok";
    case VORNU_BUSY:
      return "busy";
    case VORNU_NO_RULE:
      return "no such rule";
    case VORNU_NOT_INIT:
      return "not initialised";
    default:
      return "refused";
  }
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  // Without an argument the tick count goes into the name, so that separate runs normally get
  // separate directories.
  fs::path work = argc > 1 ? fs::path(argv[1])
                           : fs::temp_directory_path() /
                                 ("vornu-example-" + std::to_string(sys_GetTickCount()));
  fs::create_directories(work / "data");
  fs::create_directories(work / "log");
  fs::create_directories(work / "logs");
  fs::create_directories(work / "backups");
  // Has to come before vornu_init, because the module keeps its rule file in data/ below the
  // current directory.
  fs::current_path(work);
  std::printf("working directory: %s\n", work.c_str());

  std::printf("vornu_init: %s\n", Result(vornu_init()));
  vornu_regist_msg(PrintMessage, nullptr);

  ClearRule clear{};
  clear.enable = 1;
  clear.keep_days = 7;
  // The time is written as hours times 100 plus minutes: 3 * 100 + 0 = 300, which the listing
  // below prints as 0300.
  clear.schedule.time = 300;  // every day at 03:00
  std::snprintf(clear.desc, sizeof clear.desc, "old-logs");
  std::snprintf(clear.path, sizeof clear.path, "%s", (work / "logs").c_str());
  std::snprintf(clear.ext, sizeof clear.ext, ".log,.tmp");
  // The add writes the new rule's id back into the record, which is why it is passed by non-const
  // pointer and printed only afterwards, on its own line.
  const int32_t clear_result = vornu_add_clear(&clear);
  std::printf("add cleanup rule: %s (id %d)\n", Result(clear_result), clear.id);

  BackupRule backup{};
  backup.enable = 1;
  backup.keep_days = 30;
  // This schedule uses an interval in minutes where the cleanup rule uses a time of day.
  backup.schedule.interval = 60;  // every hour
  std::snprintf(backup.desc, sizeof backup.desc, "logs");
  std::snprintf(backup.source, sizeof backup.source, "%s", (work / "logs").c_str());
  std::snprintf(backup.target, sizeof backup.target, "%s", (work / "backups").c_str());
  const int32_t backup_result = vornu_add_backup(&backup);
  std::printf("add backup rule: %s (id %d)\n", Result(backup_result), backup.id);

  ClearRule refused{};
  std::snprintf(refused.path, sizeof refused.path, "%s", (work / "logs").c_str());
  // Only the path and disk_free are set; keep_days stays 0 and ext empty.
  refused.disk_free = 50;
  std::printf("add a rule with no condition: %s\n", Result(vornu_add_clear(&refused)));

  ClearRule clear_rules[16];
  // A null array asks for the count alone. The filling call is not told how large the array is, so
  // the count must be checked against its 16 entries first.
  const int32_t clear_count = vornu_get_clear_list(nullptr);
  if (clear_count > 0 && clear_count <= 16) vornu_get_clear_list(clear_rules);
  std::printf("cleanup rules: %d\n", clear_count);
  for (int32_t i = 0; i < clear_count && i < 16; ++i) {
    const ClearRule& r = clear_rules[i];
    std::printf("  id %d enable %d path %s ext '%s' keep_days %u time %04u\n", r.id, r.enable,
                ToUtf8(r.path).c_str(), r.ext, r.keep_days, r.schedule.time);
  }
  BackupRule backup_rules[16];
  // The same two steps as for the cleanup rules: count, check, then fill.
  const int32_t backup_count = vornu_get_backup_list(nullptr);
  if (backup_count > 0 && backup_count <= 16) vornu_get_backup_list(backup_rules);
  std::printf("backup rules: %d\n", backup_count);
  for (int32_t i = 0; i < backup_count && i < 16; ++i) {
    const BackupRule& r = backup_rules[i];
    std::printf("  id %d enable %d %s -> %s every %u min, keep %u days\n", r.id, r.enable,
                ToUtf8(r.source).c_str(), ToUtf8(r.target).c_str(), r.schedule.interval,
                r.keep_days);
  }

  // Addresses the rule by the id that vornu_add_backup stored in the record; 0 switches it off
  // without deleting it.
  std::printf("disable backup rule: %s\n", Result(vornu_enable_rule(backup.id, 0)));
  std::printf("vornu_deinit: %s\n", Result(vornu_deinit()));
  // Read after deinit, when the module has finished with the file. file_size throws if the file
  // does not exist, and the cast matches the %ju format.
  std::printf("rule file: %s (%ju bytes)\n", (work / "data" / "vornu.dat").c_str(),
              static_cast<uintmax_t>(fs::file_size(work / "data" / "vornu.dat")));
  return 0;
}
