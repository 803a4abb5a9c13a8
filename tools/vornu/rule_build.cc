/*
 * Lays the settings a user gave over a rule record and its extension, and refuses combinations
 * that contradict each other or belong to the other kind of rule. ApplyClean and ApplyBackup start
 * with the shared schedule and enable steps, then convert just the settings that are present;
 * ApplyExt does the same for the extension and the exclude list. Checks and writes alternate, so
 * after a FlagError the record may be half changed and must not be used. CheckBackupRule judges a
 * finished record instead.
 */
#include "rule_build.h"

#include <filesystem>

#include "host_system.h"
#include "kelpra.h"
#include "rule_flags.h"
#include "rule_view.h"

namespace vornu::cli {

namespace {

void SetFlag(VornuxRuleExt& ext, uint32_t flag, bool on) {
  ext.flags = on ? ext.flags | flag : ext.flags & ~flag;
}

}  // namespace

std::string AbsolutePath(const std::string& path) {
  // lexically_normal folds "." and ".." by text alone, without following links: from /srv/a,
  // "../b" becomes /srv/b.
  return Utf8Of(std::filesystem::absolute(PathOfUtf8(path)).lexically_normal());
}

std::string Gbk(const std::string& utf8, const char* what) {
  char field[256];
  SetField(field, utf8, what);
  return field;
}

void ApplySchedule(VornuSchedule& schedule, const RuleFlags& f) {
  const bool calendar = f.at || f.day || f.weekdays;
  if (f.every && calendar)
    throw FlagError("--every cannot be combined with --at, --day or --weekdays");
  if (f.day && f.weekdays) throw FlagError("--day cannot be combined with --weekdays");
  // The whole schedule is replaced, so no clock time or day stays behind beside the interval.
  if (f.every) schedule = {ParseEvery(*f.every), 0, 0, 0};
  if (calendar) {
    // DescribeSchedule looks at the interval first, so it has to be 0 for a calendar schedule to
    // show. What is not given stays: "daily 03:00" with --day 5 becomes "day 5 03:00". Day and
    // weekdays displace each other.
    schedule.interval = 0;
    if (f.at) schedule.time = ParseAt(*f.at);
    if (f.day) schedule.day = ParseDay(*f.day), schedule.wkday = 0;
    if (f.weekdays) schedule.wkday = ParseWeekdays(*f.weekdays), schedule.day = 0;
  }
}

void ApplyEnable(int32_t& enable, const RuleFlags& f) {
  // With both flags set enabled wins, being applied last; with neither the stored value stays.
  if (f.disabled) enable = 0;
  if (f.enabled) enable = 1;
}

void ApplyClean(ClearRule& rule, const RuleFlags& f) {
  ApplySchedule(rule.schedule, f);
  ApplyEnable(rule.enable, f);
  if (f.desc) SetField(rule.desc, *f.desc, "--desc");
  if (f.path) SetField(rule.path, AbsolutePath(*f.path), "--path");
  if (f.ext) SetField(rule.ext, *f.ext, "--ext");
  // An empty text differs from an absent one: it removes the condition, here by storing 0 and for
  // the filters below by storing an empty field.
  if (f.older_than) rule.keep_days = f.older_than->empty() ? 0 : ParseOlderThan(*f.older_than);
  if (f.size) SetField(rule.size_filter, f.size->empty() ? "" : ParseSizeRange(*f.size), "--size");
  if (f.modified) {
    SetField(rule.date_filter, f.modified->empty() ? "" : ParseDateRange(*f.modified),
             "--modified");
  }
  if (f.time) SetField(rule.time_filter, f.time->empty() ? "" : ParseTimeRange(*f.time), "--time");
  if (f.min_free) {
    // Takes the part before the colon: "20%:30%" stores 20 here, while the 30 reaches the
    // extension through ApplyExt. Without a colon find gives npos and the whole text is parsed.
    rule.disk_free =
        f.min_free->empty() ? 0 : ParseMinFree(f.min_free->substr(0, f.min_free->find(':')));
  }
  if (f.source || f.target || f.keep_days) {
    throw FlagError("--source, --target and --keep-days belong to backup rules");
  }
}

void ApplyBackup(BackupRule& rule, const RuleFlags& f) {
  ApplySchedule(rule.schedule, f);
  ApplyEnable(rule.enable, f);
  if (f.desc) SetField(rule.desc, *f.desc, "--desc");
  if (f.source) SetField(rule.source, AbsolutePath(*f.source), "--source");
  if (f.target) SetField(rule.target, AbsolutePath(*f.target), "--target");
  if (f.keep_days) rule.keep_days = ParseDays(*f.keep_days);
  if (f.path || f.ext || f.older_than || f.size || f.modified || f.time || f.min_free) {
    throw FlagError("--path and the file conditions belong to cleanup rules");
  }
}

VornuxRuleExt DefaultExt(bool backup) {
  VornuxRuleExt ext{};
  ext.size = sizeof ext;
  ext.flags = backup ? VORNUX_EXT_OWN_ARCHIVES : VORNUX_EXT_FREE_FILTERED;
  return ext;
}

void ApplyExt(VornuxRuleExt& ext, std::string* excludes, const RuleFlags& f, bool backup,
              const std::optional<uint32_t>& free_high) {
  if (!f.exclude.empty() || f.clear_excludes) {
    // Clearing comes before appending, so both settings together replace the stored list, while
    // patterns alone are added to its end.
    if (f.clear_excludes) excludes->clear();
    for (const std::string& glob : f.exclude) {
      if (glob.empty()) throw FlagError("--exclude: an empty pattern");
      // The 255-byte limit holds for each pattern by itself, not for the joined list.
      const std::string gbk = Gbk(glob, "--exclude");
      *excludes += (excludes->empty() ? "" : "\n") + gbk;
    }
  }
  if (backup) {
    if (f.free_scope || f.keep_empty_dirs || f.remove_empty_dirs) {
      throw FlagError("--free-scope and --keep-empty-dirs belong to cleanup rules");
    }
    if (f.keep_last) ext.keep_last = ParseKeepLast(*f.keep_last);
    if (f.own_archives && f.any_bkp_names) {
      throw FlagError("--own-archives cannot be combined with --any-bkp-names");
    }
    // One bit carries both flags: own_archives sets it, any_bkp_names clears it, and with neither
    // the stored choice stays.
    if (f.own_archives || f.any_bkp_names) SetFlag(ext, VORNUX_EXT_OWN_ARCHIVES, f.own_archives);
    return;
  }
  if (f.keep_last || f.own_archives || f.any_bkp_names) {
    throw FlagError("--keep-last and --own-archives belong to backup rules");
  }
  if (f.free_scope) {
    if (*f.free_scope != "filtered" && *f.free_scope != "any") {
      throw FlagError("--free-scope: " + *f.free_scope + " is neither filtered nor any");
    }
    SetFlag(ext, VORNUX_EXT_FREE_FILTERED, *f.free_scope == "filtered");
  }
  if (f.keep_empty_dirs && f.remove_empty_dirs) {
    throw FlagError("--keep-empty-dirs cannot be combined with --remove-empty-dirs");
  }
  if (f.keep_empty_dirs || f.remove_empty_dirs) {
    SetFlag(ext, VORNUX_EXT_KEEP_EMPTY_DIRS, f.keep_empty_dirs);
  }
  // Written whenever --min-free is given, so a single share such as "20%" also resets an earlier
  // upper mark to 0.
  if (f.min_free) ext.free_high = free_high.value_or(0);
}

void CheckBackupRule(const BackupRule& rule) {
  if (rule.desc[0] == '\0') throw FlagError("--desc: a backup rule needs a name");
  if (get_str_type(rule.desc, 0) != 0) {
    throw FlagError("--desc: a backup rule's name must not be a number");
  }
  // "." and ".." contain no separator but name directories, so they are compared separately.
  if (gbk_last_sep(rule.desc, 1) != nullptr || std::string(rule.desc) == "." ||
      std::string(rule.desc) == "..") {
    throw FlagError("--desc: a backup rule's name must be a plain file name");
  }
  if (rule.source[0] == '\0' || !is_file_exist(rule.source)) {
    throw FlagError("--source: " + Utf8(rule.source) + " does not exist");
  }
  if ((sys_GetFileAttribute(rule.target) & KELPRA_ATTR_DIRECTORY) == 0) {
    throw FlagError("--target: " + Utf8(rule.target) + " is not a directory");
  }
}

}  // namespace vornu::cli
