// The rule-file reader: an arbitrary data/vornu.dat loaded at init, listed
// and saved again at deinit.
#include <vector>

#include "fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vornu_fuzz::fs::path& work = vornu_fuzz::Work(false);
  vornu_fuzz::WriteBytes(work / "data" / "vornu.dat", data, size);
  if (vornu_init() != VORNU_OK) std::abort();
  const int32_t clears = vornu_get_clear_list(nullptr);
  const int32_t backups = vornu_get_backup_list(nullptr);
  if (clears < 0 || backups < 0) std::abort();
  // Every rule loaded comes from the file: no more than it can hold.
  if (static_cast<size_t>(clears) * sizeof(ClearRule) +
          static_cast<size_t>(backups) * sizeof(BackupRule) >
      size) {
    std::abort();
  }
  std::vector<ClearRule> clear_rules(static_cast<size_t>(clears));
  std::vector<BackupRule> backup_rules(static_cast<size_t>(backups));
  vornu_get_clear_list(clear_rules.data());
  vornu_get_backup_list(backup_rules.data());
  vornu_deinit();
  return 0;
}
