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
#include <set>
#include <string>

#include "kelpra.h"
#include "run_entries.h"
#include "vornu.h"

namespace vornu {

class CFileManage;

// make_target: a missing target directory is made (a plan makes nothing).
// ext: the rule's extension (null: none), its retention entry's too.
std::unique_ptr<BackupRunEntry> PrepareBackupEntry(RunLists& lists, const BackupRule& rule,
                                                   const RuleExtension* ext = nullptr,
                                                   bool make_target = true);
void RunBackupEntry(CFileManage& manager, BackupRunEntry& entry, uint32_t tick);

// What a retention entry leaves alone, and what it may prune at most.
struct RetentionBounds {
  std::set<std::string> keep;  // full paths
  bool own_only = false;       // only the paths in `own` may go
  std::set<std::string> own;
};

// Before a retention entry of rule prunes: false (reported) while the
// rule's last backup has failed; otherwise bounds keeps the newest whole
// archive of the rule's own name in its target and, with the extension's
// keep_last N, the N newest of those names; with VORNUX_EXT_OWN_ARCHIVES
// only those names may go.
bool PrepareRetention(CFileManage& manager, const BackupRule& rule, const RuleExtension& ext,
                      RetentionBounds* bounds);

// target + separator + desc + "_YYYYMMDDhhmmss.bkp", of the local time.
std::string ArchiveName(const BackupRule& rule, const SysTime& now);

// A backup source is a directory or a file (judged by its directory) that
// PathTrusted passes.
bool SourceTrusted(CFileManage& manager, const char* source);

}  // namespace vornu

#endif  // VORNU_CORE_BACKUP_RUN_H_
