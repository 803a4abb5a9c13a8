// Task execution shared by the scheduler, the manual run, cleanup and
// backup-rule execution: the run lists, the due test, entry preparation and the executors.
#ifndef VORNU_CORE_RUN_LISTS_H_
#define VORNU_CORE_RUN_LISTS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "kelpra.h"
#include "run_entries.h"
#include "vornu.h"

namespace vornu {

class CFileManage;

// --- due test ----------------------------------------------------------------

// The due test. tick 0 (manual run) is always due and leaves the
// slot alone. An interval schedule is due when the slot is 0 (fresh entry)
// or when tick - slot >= interval x 60,000 (unsigned, so the wrap of the
// tick after 49.7 days does no harm); the slot then takes the tick. Any
// other schedule is due once in its minute HHMM of a matching day: day of
// the month (0 = any), weekday mask (0 = any; bit 0 Monday ... bit 5
// Saturday, bit 6 Sunday), the slot marking the minute as served.
// IsDue reads the local time (only when it needs it); IsDueAt is the same
// test at a given local time.
bool IsDue(uint32_t tick, const VornuSchedule& schedule, uint32_t& slot);
bool IsDueAt(uint32_t tick, const VornuSchedule& schedule, uint32_t& slot, const SysTime& now);

// --- run lists ---------------------------------------------------------------

// Prepares the run-list form of a cleanup rule: ext split at ",", filters
// parsed (sizes in bytes), its DiskEntry found or appended to the manager's
// disk list. None when a filter text does not parse. Call with the manager's
// lock held. Also used for the retention entries of backup rules,
// which append the result to the cleanup run list themselves.
std::unique_ptr<ClearRunEntry> PrepareClearEntry(CFileManage& manager, const ClearRule& rule);

// Clears the run-lists-stale flag, frees the run lists and builds them from
// the enabled rules in stored order: cleanup rules first, then backup rules.
void BuildRunLists(CFileManage& manager);
// Frees the cleanup run list, the disk list and the backup run list.
void FreeRunLists(CFileManage& manager);
// The lists of a manual run: the one rule with this id, cleanup rules
// searched first, whether enabled or not. False when no entry was made.
bool BuildManualRunLists(CFileManage& manager, int32_t id);

// Refreshes total and free bytes of every DiskEntry (sys_GetDiskSpace; a
// failure leaves the figures as they were).
void RefreshDisks(CFileManage& manager);

// --- executors ---------------------------------------------------------------

// Runs one cleanup entry when the due test passes; tick 0 forces
// the run.
void RunClearEntry(CFileManage& manager, ClearRunEntry& entry, uint32_t tick);

// --- backup seam -------------------------------------------------------------
// Defined in backup_run.cc, which the backup-rule execution replaces. The
// list build calls PrepareBackupEntry, with the manager's lock held, for
// every enabled backup rule after all cleanup rules (the manual run: for the
// one rule named); it may append retention entries (PrepareClearEntry) to
// the cleanup run list and returns the entry to append, or none. The
// scheduler pass and the manual run call RunBackupEntry for every backup
// entry after the cleanup entries, with the pass tick (manual run: 0).
std::unique_ptr<BackupRunEntry> PrepareBackupEntry(CFileManage& manager, const BackupRule& rule);
void RunBackupEntry(CFileManage& manager, BackupRunEntry& entry, uint32_t tick);
// Before a retention entry of rule prunes: false (reported) while the
// rule's last backup has failed; otherwise *keep is the full path of the
// newest whole archive of the rule's own name in its target (empty when
// there is none), which the pruning leaves alone.
bool PrepareRetention(CFileManage& manager, const BackupRule& rule, std::string* keep);

// --- worker routines -------------------------------------------------------------

// The scheduler thread and the manual-run thread; the
// argument is the manager.
uint32_t SchedulerThread(void* manager);
uint32_t ManualRunThread(void* manager);

}  // namespace vornu

#endif  // VORNU_CORE_RUN_LISTS_H_
