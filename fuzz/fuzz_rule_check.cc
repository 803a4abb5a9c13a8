// Rule validation of arbitrary 440-byte (cleanup) and 564-byte (backup)
// records, through add and update; an accepted rule is deleted again.
#include <cstring>

#include "fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vornu_fuzz::Work(true);
  if (size == sizeof(ClearRule)) {
    ClearRule rule;
    std::memcpy(&rule, data, sizeof rule);
    ClearRule copy = rule;
    if (vornu_add_clear(&copy) == VORNU_OK) {
      ClearRule update = rule;
      update.id = copy.id;
      vornu_update_clear(&update);
      vornu_del_rule(copy.id);
    }
    vornu_update_clear(&rule);
  } else if (size == sizeof(BackupRule)) {
    BackupRule rule;
    std::memcpy(&rule, data, sizeof rule);
    BackupRule copy = rule;
    if (vornu_add_backup(&copy) == VORNU_OK) {
      BackupRule update = rule;
      update.id = copy.id;
      vornu_update_backup(&update);
      vornu_del_rule(copy.id);
    }
    vornu_update_backup(&rule);
  }
  if (vornu_get_clear_list(nullptr) != 0 || vornu_get_backup_list(nullptr) != 0) std::abort();
  return 0;
}
