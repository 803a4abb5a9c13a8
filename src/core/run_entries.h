// Run-list forms of the rules, owned by the worker's lists.
#ifndef VORNU_CORE_RUN_ENTRIES_H_
#define VORNU_CORE_RUN_ENTRIES_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "rule_check.h"
#include "vornu.h"

namespace vornu {

// One disk that some cleanup entry works on.
struct DiskEntry {
  char drive[256] = {};
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;
};

// Inclusive bounds in bytes.
struct SizeRange {
  uint64_t lower = 0;
  uint64_t upper = 0;
};

struct ClearRunEntry {
  ClearRule rule{};
  std::vector<std::string_view> ext_fragments;  // into rule.ext
  std::optional<SizeRange> size_filter;
  std::optional<RangeFilter> date_filter;
  std::optional<RangeFilter> time_filter;
  DiskEntry* disk = nullptr;
  uint32_t last_run = 0;
};

struct BackupRunEntry {
  BackupRule rule{};
  uint32_t last_run = 0;
};

}  // namespace vornu

#endif  // VORNU_CORE_RUN_ENTRIES_H_
