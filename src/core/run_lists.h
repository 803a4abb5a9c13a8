// The run lists of the worker: built from the enabled rules, rebuilt when
// rules change, freed when the worker ends.
#ifndef VORNU_CORE_RUN_LISTS_H_
#define VORNU_CORE_RUN_LISTS_H_

#include <cstdint>
#include <memory>

#include "rule_store.h"
#include "run_entries.h"
#include "vornu.h"

namespace vornu {

// Prepares the run-list form of a cleanup rule: ext split at ",", filters
// parsed (sizes in bytes), its DiskEntry found or appended to the lists'
// disk list. None when a filter text does not parse. Call with the rule
// store's lock held. Also used for the retention entries of backup rules,
// which append the result to the cleanup run list themselves.
// ext: the rule's extension (null: none).
std::unique_ptr<ClearRunEntry> PrepareClearEntry(RunLists& lists, const ClearRule& rule,
                                                 const RuleExtension* ext = nullptr);

// Clears the run-lists-stale flag, frees the run lists and builds them from
// the enabled rules in stored order: cleanup rules first, then backup rules.
void BuildRunLists(RuleStore& rules, RunLists& lists);
// Frees the cleanup run list, the disk list and the backup run list.
void FreeRunLists(RuleStore& rules, RunLists& lists);
// The lists of a manual run: the one rule with this id, cleanup rules
// searched first, whether enabled or not. False when no entry was made.
bool BuildManualRunLists(RuleStore& rules, RunLists& lists, int32_t id);

// Refreshes total and free bytes of every DiskEntry (sys_GetDiskSpace; a
// failure leaves the figures as they were).
void RefreshDisks(RunLists& lists);

}  // namespace vornu

#endif  // VORNU_CORE_RUN_LISTS_H_
