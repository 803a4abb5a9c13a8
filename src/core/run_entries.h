// Run-list forms of the rules, owned by the worker's lists.
#ifndef VORNU_CORE_RUN_ENTRIES_H_
#define VORNU_CORE_RUN_ENTRIES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rule_check.h"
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
  DiskEntry* disk = nullptr;  // owned by the manager's disk list
  uint32_t last_run = 0;      // due-test slot
  // A backup rule's retention entry: the rule, in its BackupRunEntry
  // (the two live and die with the run lists together).
  const BackupRule* retention_for = nullptr;
};

struct BackupRunEntry {
  BackupRule rule{};
  uint32_t last_run = 0;  // due-test slot
};

}  // namespace vornu

#endif  // VORNU_CORE_RUN_ENTRIES_H_
