// The backup seam of the run lists (Part 4.2). Backup-rule execution
// replaces these two definitions: until then no backup rule takes part in a
// run, and a manual run of a backup rule finds no entry (-988).
#include "run_lists.h"

namespace vornu {

std::unique_ptr<BackupRunEntry> PrepareBackupEntry(CFileManage& /*manager*/,
                                                   const BackupRule& /*rule*/) {
  return nullptr;
}

void RunBackupEntry(CFileManage& /*manager*/, BackupRunEntry& /*entry*/, uint32_t /*tick*/) {}

}  // namespace vornu
