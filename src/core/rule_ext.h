// Rule extensions: the settings beyond the fixed records, kept per rule id in
// the side file data/vornu.ext beside the rule file. A rule without any has
// no entry, and a host that never sets one never gets the file.
#ifndef VORNU_CORE_RULE_EXT_H_
#define VORNU_CORE_RULE_EXT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "glob_index.h"
#include "vornu_ext.h"

namespace vornu {

struct RuleExtension {
  std::vector<std::string> excludes;  // globs (GBK), each non-empty
  uint32_t flags = 0;                 // VORNUX_EXT_*
  uint32_t keep_last = 0;             // backup: the newest archives retention keeps
  uint32_t free_high = 0;             // cleanup: percent free at which freeing stops
  // Schedule state, not a setting: the local minute (minutes since
  // 1970-01-01 of the local calendar) of the rule's last scheduled run.
  int64_t last_run = 0;
  uint32_t last_interval = 0;  // the interval the rule had at that run
  std::string origin;          // the rules-file entry it came from; a setting
  // Schedule state: when its last run (any) ended, local YYYYMMDD and
  // HHMMSS (date 0: never), and the VORNUX_OUTCOME_* it ended with.
  uint32_t last_date = 0;
  uint32_t last_time = 0;
  uint32_t last_outcome = 0;

  bool empty() const {
    return excludes.empty() && flags == 0 && keep_last == 0 && free_high == 0 && last_run == 0 &&
           origin.empty() && last_date == 0;
  }
  // Keeps the schedule state of `from`, which is no setting.
  void KeepStateOf(const RuleExtension& from) {
    last_run = from.last_run;
    last_interval = from.last_interval;
    last_date = from.last_date;
    last_time = from.last_time;
    last_outcome = from.last_outcome;
  }
  bool operator==(const RuleExtension&) const = default;
};

using ExtensionMap = std::map<int32_t, RuleExtension>;

// The extension of a record and its exclusion text ('\n' between globs; null
// or empty: none) as the extension interface passes them.
RuleExtension ExtensionOf(const VornuxRuleExt& ext, const char* excludes);
// The text of the globs, '\n' between them.
std::string ExcludeText(const RuleExtension& ext);

// The side file's text: a version line, then per rule its "rule ID" line
// and one line per setting. Lines it does not know are ignored by readers.
std::string FormatSideFile(const ExtensionMap& extensions);
// False when text is not a side file of a version this module reads.
bool ParseSideFile(const std::string& text, ExtensionMap* out);

// A rule's exclusions made ready to match: a glob without a separator is
// matched against an item's name, one with a separator ('/' or '\\')
// against its path relative to the rule's root.
class Exclusions {
 public:
  Exclusions() = default;
  explicit Exclusions(const RuleExtension& ext);
  bool empty() const { return names_ == nullptr && paths_ == nullptr; }
  bool Match(const char* relative, const char* name) const;

 private:
  // Shared by the copies a run's entries hold; never changed once made.
  std::shared_ptr<const GlobIndex> names_;
  std::shared_ptr<const GlobIndex> paths_;  // with this platform's separator
};

}  // namespace vornu

#endif  // VORNU_CORE_RULE_EXT_H_
