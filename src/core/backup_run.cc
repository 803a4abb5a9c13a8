// Backup rules in the run lists: the run entry with its companion retention
// entry, and the execution of a due entry.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "backup_run.h"
#include "due_test.h"
#include "manager.h"
#include "messages.h"
#include "path_trust.h"
#include "report_msg.h"
#include "run_lists.h"

namespace vornu {

namespace {

// Copies a text field into another, cut to fit with its zero.
template <size_t To, size_t From>
void CopyText(char (&to)[To], const char (&from)[From]) {
  const size_t length = strnlen(from, std::min(To - 1, From));
  std::memcpy(to, from, length);
  to[length] = '\0';
}

// The cleanup rule that keeps keep_days days of archives below target.
ClearRule RetentionRule(const BackupRule& rule) {
  ClearRule retention{};
  retention.id = 0;
  retention.enable = 1;
  retention.keep_days = rule.keep_days;
  retention.disk_free = 0;
  retention.schedule.interval = 1;
  CopyText(retention.desc, rule.desc);
  CopyText(retention.path, rule.target);
  std::memcpy(retention.ext, ".bkp", sizeof(".bkp"));
  return retention;
}

}  // namespace

std::string ArchiveName(const BackupRule& rule, const SysTime& now) {
  char stamp[48];
  std::snprintf(stamp, sizeof(stamp), "_%04d%02d%02d%02d%02d%02d.bkp", now.year, now.month, now.day,
                now.hour, now.minute, now.second);
  std::string name(rule.target, strnlen(rule.target, sizeof(rule.target)));
  name += KELPRA_PATH_SEP;
  name.append(rule.desc, strnlen(rule.desc, sizeof(rule.desc)));
  name += stamp;
  return name;
}

namespace {

bool IsDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The names in the rule's target that are its own archives (desc +
// "_YYYYMMDDhhmmss.bkp") followed by suffix, with their stamps.
std::vector<std::string> RuleArchiveNames(const BackupRule& rule, std::string_view suffix) {
  const std::string_view desc(rule.desc, strnlen(rule.desc, sizeof(rule.desc)));
  std::string pattern(rule.target, strnlen(rule.target, sizeof(rule.target)));
  pattern += KELPRA_PATH_SEP_STR "*.*";
  std::vector<std::string> names;
  SysFindData found{};
  const sys_handle search = sys_FindFirstFile(pattern.c_str(), &found);
  if (search == KELPRA_INVALID) return names;
  constexpr std::string_view kExt = ".bkp";
  do {
    const std::string_view name(found.name);
    if ((found.attributes &
         (KELPRA_ATTR_DIRECTORY | KELPRA_ATTR_REPARSE_POINT | KELPRA_ATTR_DEVICE)) != 0 ||
        name.size() != desc.size() + 1 + 14 + kExt.size() + suffix.size() ||
        !name.starts_with(desc) || name[desc.size()] != '_' || !name.ends_with(suffix)) {
      continue;
    }
    const std::string_view rest = name.substr(desc.size() + 1);
    if (IsDigits(rest.substr(0, 14)) && rest.substr(14, kExt.size()) == kExt) {
      names.emplace_back(name);
    }
  } while (sys_FindNextFile(search, &found) != 0);
  sys_FindClose(search);
  return names;
}

// target + separator + name, the separator left out after one that ends
// target, as the cleanup scan joins them.
std::string InTarget(const BackupRule& rule, const std::string& name) {
  std::string path(rule.target, strnlen(rule.target, sizeof(rule.target)));
  const char* last = gbk_last_sep(path.c_str(), 0);
  if (path.empty() || last != path.c_str() + path.size() - 1) path += KELPRA_PATH_SEP;
  return path += name;
}

// What a crash of an earlier backup of this rule left behind.
void RemoveStaleTemporaries(const BackupRule& rule) {
  for (const std::string& name : RuleArchiveNames(rule, kTemporarySuffix)) {
    sys_DeleteFile(InTarget(rule, name).c_str());
  }
}

// The source is a directory or a file; a file is judged by its directory.
}  // namespace

bool SourceTrusted(CFileManage& manager, const char* source) {
  if ((sys_GetFileAttribute(source) & KELPRA_ATTR_DIRECTORY) != 0) {
    return PathTrusted(manager, source, true, "RunBackupEntry");
  }
  std::string holder(strlen(source) + 2, '\0');
  if (token_full_path(source, holder.data(), static_cast<int32_t>(holder.size()), 0) != 0) {
    return true;
  }
  return PathTrusted(manager, holder.c_str(), true, "RunBackupEntry");
}

bool PrepareRetention(CFileManage& manager, const BackupRule& rule, const RuleExtension& ext,
                      RetentionBounds* bounds) {
  if (manager.BackupFailed(rule.id)) {
    ReportMsg(&manager, msg::kRetentionPaused, rule.id, rule.desc);
    return false;
  }
  std::vector<std::string> names = RuleArchiveNames(rule, "");
  // The stamp orders them: newest first.
  std::sort(names.begin(), names.end(), std::greater<>());
  *bounds = RetentionBounds{};
  bounds->own_only = (ext.flags & VORNUX_EXT_OWN_ARCHIVES) != 0;
  bool whole_kept = false;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string path = InTarget(rule, names[i]);
    if (i < ext.keep_last) bounds->keep.insert(path);
    if (!whole_kept && IsWholeArchive(path.c_str())) {
      bounds->keep.insert(path);
      whole_kept = true;
    }
    if (bounds->own_only) bounds->own.insert(std::move(path));
  }
  return true;
}

std::unique_ptr<BackupRunEntry> PrepareBackupEntry(RunLists& lists, const BackupRule& rule,
                                                   const RuleExtension* ext, bool make_target) {
  auto entry = std::make_unique<BackupRunEntry>();
  entry->rule = rule;
  entry->last_run = 0;
  // Fields cut to their zero, so that a damaged stored rule reads no further.
  CopyText(entry->rule.desc, rule.desc);
  CopyText(entry->rule.source, rule.source);
  CopyText(entry->rule.target, rule.target);
  // A vanished source keeps the rule out until the lists are next built.
  if (is_file_exist(entry->rule.source) == 0) return nullptr;
  if (make_target && is_file_exist(entry->rule.target) == 0) create_path(entry->rule.target);
  if (entry->rule.keep_days != 0) {
    // The exclusions belong to the source, not to the target it prunes.
    RuleExtension retention_ext = ext != nullptr ? *ext : RuleExtension{};
    retention_ext.excludes.clear();
    std::unique_ptr<ClearRunEntry> retention =
        PrepareClearEntry(lists, RetentionRule(entry->rule), &retention_ext);
    if (retention == nullptr) return nullptr;
    retention->retention_for = &entry->rule;
    lists.clear_run_list.push_back(std::move(retention));
  }
  if (ext != nullptr) {
    entry->ext = *ext;
    entry->exclusions = Exclusions(*ext);
  }
  return entry;
}

void RunBackupEntry(CFileManage& manager, BackupRunEntry& entry, uint32_t tick) {
  if (!IsDue(tick, entry.rule.schedule, entry.last_run)) return;
  SysTime now{};
  sys_GetLocalTime(&now);
  const std::string archive = ArchiveName(entry.rule, now);
  ReportMsg(&manager, msg::kBackupRuleStart, entry.rule.id, entry.rule.desc);
  if (!PathTrusted(manager, entry.rule.target, true, "RunBackupEntry") ||
      !SourceTrusted(manager, entry.rule.source)) {
    ReportMsg(&manager, msg::kBackupRuleIncomplete, entry.rule.id, entry.rule.desc);
    return;
  }
  RemoveStaleTemporaries(entry.rule);
  manager.items_unnamed_ = false;
  const bool succeeded = BackupFiles(manager, entry.rule.source, archive.c_str(), entry.rule.target,
                                     entry.exclusions.empty() ? nullptr : &entry.exclusions);
  // A stop request is no failure of the rule's backups.
  manager.NoteBackupResult(entry.rule.id, !succeeded && manager.Running());
  if (manager.items_unnamed_) {
    ReportMsg(&manager, msg::kBackupRuleIncomplete, entry.rule.id, entry.rule.desc);
  } else {
    ReportMsg(&manager, msg::kBackupRuleDone, entry.rule.id, entry.rule.desc);
  }
}

}  // namespace vornu
