// Backup rules in the run lists. The list build calls PrepareBackupEntry,
// with the rule store's lock held, for every enabled backup rule after all
// cleanup rules (the manual run: for the one rule named); it may append a
// retention entry (PrepareClearEntry) to the cleanup run list and returns
// the entry to append, or none. The scheduler pass and the manual run call
// RunBackupEntry for every backup entry after the cleanup entries, with the
// pass tick (manual run: 0).
#ifndef VORNU_CORE_BACKUP_RUN_H_
#define VORNU_CORE_BACKUP_RUN_H_

#include <cstdint>
#include <memory>
#include <string>

#include "kelpra.h"
#include "run_entries.h"
#include "vornu.h"

namespace vornu {

class CFileManage;

// make_target: a missing target directory is made (a plan makes nothing).
std::unique_ptr<BackupRunEntry> PrepareBackupEntry(RunLists& lists, const BackupRule& rule,
                                                   bool make_target = true);
void RunBackupEntry(CFileManage& manager, BackupRunEntry& entry, uint32_t tick);

// Before a retention entry of rule prunes: false (reported) while the
// rule's last backup has failed; otherwise *keep is the full path of the
// newest whole archive of the rule's own name in its target (empty when
// there is none), which the pruning leaves alone.
bool PrepareRetention(CFileManage& manager, const BackupRule& rule, std::string* keep);

// target + separator + desc + "_YYYYMMDDhhmmss.bkp", of the local time.
std::string ArchiveName(const BackupRule& rule, const SysTime& now);

// A backup source is a directory or a file (judged by its directory) that
// PathTrusted passes.
bool SourceTrusted(CFileManage& manager, const char* source);

}  // namespace vornu

#endif  // VORNU_CORE_BACKUP_RUN_H_
