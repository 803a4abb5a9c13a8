// The command's rule flags (or the same settings read from a rules file)
// turned into a rule record and its extension. Every function throws
// FlagError with a message for the user when a setting does not fit.
#ifndef VORNU_TOOLS_VORNU_RULE_BUILD_H_
#define VORNU_TOOLS_VORNU_RULE_BUILD_H_

#include <optional>
#include <string>
#include <vector>

#include "vornu.h"
#include "vornu_ext.h"

namespace vornu::cli {

// Rule settings as given; unset ones leave the record's value.
struct RuleFlags {
  std::optional<std::string> desc, path, source, target, ext, older_than, size, modified, time,
      min_free, keep_days, every, at, day, weekdays;
  bool disabled = false;
  bool enabled = false;
  bool dry_run = false;  // add: show the rule's plan, store nothing
  // Rule extensions (the side file).
  std::vector<std::string> exclude;
  bool clear_excludes = false;  // update: drop every --exclude given before
  std::optional<std::string> keep_last, free_scope;
  bool own_archives = false, any_bkp_names = false;
  bool keep_empty_dirs = false, remove_empty_dirs = false;
};

// path made absolute and normal, from the current directory.
std::string AbsolutePath(const std::string& path);
// UTF-8 text as GBK that fits a 256-byte field.
std::string Gbk(const std::string& utf8, const char* what);

void ApplySchedule(VornuSchedule& schedule, const RuleFlags& f);
void ApplyEnable(int32_t& enable, const RuleFlags& f);
// The record fields of the flags over rule.
void ApplyClean(ClearRule& rule, const RuleFlags& f);
void ApplyBackup(BackupRule& rule, const RuleFlags& f);
// The extension a new rule made by the command starts from: freeing space
// deletes only filtered files, retention only the rule's own archives.
VornuxRuleExt DefaultExt(bool backup);
// The extension flags over ext and *excludes ('\n' between globs);
// free_high: UpperFreeMark of --min-free.
void ApplyExt(VornuxRuleExt& ext, std::string* excludes, const RuleFlags& f, bool backup,
              const std::optional<uint32_t>& free_high);
// A backup rule's refusal is reported only to the service's trace log: the
// common reasons are told here, before anything is sent.
void CheckBackupRule(const BackupRule& rule);

}  // namespace vornu::cli

#endif  // VORNU_TOOLS_VORNU_RULE_BUILD_H_
