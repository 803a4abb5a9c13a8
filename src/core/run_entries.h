// Run-list forms of the rules, owned by the worker's lists.
#ifndef VORNU_CORE_RUN_ENTRIES_H_
#define VORNU_CORE_RUN_ENTRIES_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rule_check.h"
#include "rule_ext.h"
#include "vornu.h"

namespace vornu {

// One disk that some cleanup entry works on. The drive text is kelpra's
// sys_GetPathDrive of the rule's path: a drive ("C:") on Windows, the mount
// point of the file system on POSIX. Entries with the same text share one
// DiskEntry; kelpra gives two paths on one disk the same text.
struct DiskEntry {
  std::string drive;
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;
};

// Inclusive bounds in bytes.
struct SizeRange {
  uint64_t lower = 0;
  uint64_t upper = 0;
};

// Inclusive bounds of a date (YYYYMMDD) or time-of-day (HHMM) filter.
struct NumberRange {
  int64_t lower = 0;
  int64_t upper = 0;
};

struct ClearRunEntry {
  ClearRule rule{};
  std::vector<std::string_view> ext_fragments;  // into rule.ext, non-empty
  std::optional<SizeRange> size_filter;
  std::optional<NumberRange> date_filter;
  std::optional<NumberRange> time_filter;
  DiskEntry* disk = nullptr;  // owned by the run lists' disk list
  uint32_t last_run = 0;      // due-test slot
  // A backup rule's retention entry: the rule, in its BackupRunEntry
  // (the two live and die with the run lists together).
  const BackupRule* retention_for = nullptr;
  // The rule's extension (a retention entry: its backup rule's).
  RuleExtension ext;
  Exclusions exclusions;
};

struct BackupRunEntry {
  BackupRule rule{};
  uint32_t last_run = 0;  // due-test slot
  RuleExtension ext;
  Exclusions exclusions;
};

// The due-test slot of a rule, kept across rebuilds of the run lists and
// restarts of the scheduler while its schedule stays the same.
struct KeptSlot {
  VornuSchedule schedule;
  uint32_t slot;
};
// Keyed by the kind of entry ('c' cleanup, 'b' backup, 'r' a backup rule's
// retention) and the rule's id.
using KeptSlots = std::map<std::pair<char, int32_t>, KeptSlot>;

// The worker's lists: built from the enabled rules (run_lists.h), read by
// the one worker, freed when it ends. Built and freed with the rule store's
// lock held. The kept slots outlive the lists, for the manager's lifetime.
struct RunLists {
  std::vector<std::unique_ptr<ClearRunEntry>> clear_run_list;
  std::vector<std::unique_ptr<DiskEntry>> disk_list;
  std::vector<std::unique_ptr<BackupRunEntry>> backup_run_list;
  KeptSlots kept_slots;

  bool empty() const { return clear_run_list.empty() && backup_run_list.empty(); }
  // Frees the lists; the kept slots stay.
  void clear() {
    clear_run_list.clear();
    disk_list.clear();
    backup_run_list.clear();
  }
};

}  // namespace vornu

#endif  // VORNU_CORE_RUN_ENTRIES_H_
