// Rule validation: each check reports the reason of the first test that
// fails and refuses.
#include "rule_check.h"

#include <cstdlib>
#include <cstring>

#include "kelpra.h"
#include "manager.h"
#include "messages.h"
#include "report_msg.h"
#include "trace.h"

namespace vornu {

namespace {

constexpr uint16_t kMaxIntervalMinutes = 1440;
constexpr uint16_t kMaxDay = 31;
// This limit is exclusive, unlike the two above: wkday 254 passes and 255 is refused.
constexpr uint16_t kWkdayLimit = 255;
constexpr uint32_t kMinDiskFree = 5;
constexpr uint32_t kMaxDiskFree = 95;

bool IsDirectory(const char* path) {
  return (sys_GetFileAttribute(path) & KELPRA_ATTR_DIRECTORY) != 0;
}

template <size_t N>
bool IsEmpty(const char (&field)[N]) {
  return field[0] == '\0';
}

bool ClearRuleTextsTerminated(const ClearRule& rule) {
  return IsTerminated(rule.desc) && IsTerminated(rule.path) && IsTerminated(rule.ext) &&
         IsTerminated(rule.size_filter) && IsTerminated(rule.date_filter) &&
         IsTerminated(rule.time_filter);
}

bool BackupRuleTextsTerminated(const BackupRule& rule) {
  return IsTerminated(rule.desc) && IsTerminated(rule.source) && IsTerminated(rule.target);
}

// desc becomes part of an archive file name in target: it must not name a
// place outside it.
bool IsSafeFileNamePart(const char* text) {
  // These two names contain no separator, so the search below would let them through.
  if (std::strcmp(text, ".") == 0 || std::strcmp(text, "..") == 0) return false;
  return gbk_last_sep(text, 1) == nullptr;
}

}  // namespace

// Only the first failure is reported, and combinations are judged before single ranges: interval
// 2000 with day 5 yields kIntervalWithOthers, not kIntervalTooLong. A schedule of all zeros
// passes.
int ChkSchedule(CFileManage& manager, const VornuSchedule& s) {
  if (s.day != 0 && s.wkday != 0) {
    ReportMsg(&manager, msg::kDayWithWkday);
    return 0;
  }
  if (s.interval != 0 && (s.day != 0 || s.wkday != 0 || s.time != 0)) {
    ReportMsg(&manager, msg::kIntervalWithOthers);
    return 0;
  }
  if (s.interval > kMaxIntervalMinutes) {
    ReportMsg(&manager, msg::kIntervalTooLong, s.interval);
    return 0;
  }
  if (s.day > kMaxDay) {
    ReportMsg(&manager, msg::kDayTooLarge, s.day);
    return 0;
  }
  if (s.wkday >= kWkdayLimit) {
    ReportMsg(&manager, msg::kWkdayTooLarge, s.wkday, kWkdayLimit);
    return 0;
  }
  // time is hour * 100 + minute: 2359 is the largest value accepted, 2400 fails the first test and
  // 1260 the second, since its minutes are 60.
  if (s.time > 2359 || s.time % 100 > 59) {
    ReportMsg(&manager, msg::kBadTime, s.time);
    return 0;
  }
  return 1;
}

// Returns 1 for a text that is a usable range or sets no limit, and 0 for one it refuses. The text
// is split at the first comma after any leading ones: "10,20" gives lo 10 and hi 20, stored in
// *out unless out is null.
int ParseRange(const char* text, std::optional<RangeFilter>* out) {
  // Resetting first means that a refused or empty text leaves no earlier filter in *out.
  if (out != nullptr) out->reset();
  if (text == nullptr || text[0] == '\0') return 1;

  char work[32] = {};
  // The split below writes into this copy, not into the caller's text. work starts zeroed and
  // takes at most 31 bytes, so it stays terminated.
  std::strncpy(work, text, sizeof work - 1);

  char* first = work;
  while (*first == ',') ++first;
  // A text of commas alone, such as ",,", is refused, while an empty text was accepted above.
  if (*first == '\0') return 0;
  char* comma = std::strchr(first, ',');
  char* second = work + std::strlen(work);  // empty when there is no comma
  if (comma != nullptr) {
    *comma = '\0';
    second = comma + 1;
  }
  if (get_str_type(first, 0) != 1 || get_str_type(second, 0) != 1) return 0;

  // get_str_type kind 1 guarantees a value within 32 bits.
  const int32_t lo = static_cast<int32_t>(std::strtol(first, nullptr, 10));
  const int32_t hi = static_cast<int32_t>(std::strtol(second, nullptr, 10));
  if (lo > hi) return 0;
  // "0,0" counts as no filter: the result is 1 and *out stays empty.
  if (lo == 0 && hi == 0) return 1;
  if (out != nullptr) *out = RangeFilter{lo, hi == 0 ? int64_t{-1} : int64_t{hi}};
  return 1;
}

int CFileManage::ChkRuleParam(const ClearRule* rule) {
  static constexpr char kWhere[] = "CFileManage::ChkRuleParam";
  if (rule == nullptr) {
    VORNU_TRACE_ERROR(kSourceManage, kWhere, "return:%d", 0);
    return 0;
  }
  // Records also come from remote peers: never read past a field.
  if (!ClearRuleTextsTerminated(*rule)) {
    VORNU_TRACE_ERROR(kSourceManage, kWhere, "text field without terminator, return:%d", 0);
    return 0;
  }
  if (!ChkSchedule(*this, rule->schedule)) {
    VORNU_TRACE_ERROR(kSourceManage, kWhere, "return:%d", 0);
    return 0;
  }
  // disk_free is not among these conditions, so a rule that sets nothing but disk_free is refused.
  if (IsEmpty(rule->ext) && IsEmpty(rule->size_filter) && IsEmpty(rule->date_filter) &&
      IsEmpty(rule->time_filter) && rule->keep_days == 0) {
    ReportMsg(this, msg::kNoCondition);
    return 0;
  }
  if (rule->disk_free != 0 && (rule->disk_free < kMinDiskFree || rule->disk_free > kMaxDiskFree)) {
    ReportMsg(this, msg::kDiskFreeRange, static_cast<int>(rule->disk_free));
    return 0;
  }
  if (!IsDirectory(rule->path)) {
    ReportMsg(this, msg::kNotDirectory, rule->path);
    return 0;
  }
  if (!ParseRange(rule->size_filter, nullptr)) {
    ReportMsg(this, msg::kBadSizeFilter, rule->size_filter);
    return 0;
  }
  if (!ParseRange(rule->date_filter, nullptr)) {
    ReportMsg(this, msg::kBadDateFilter, rule->date_filter);
    return 0;
  }
  if (!ParseRange(rule->time_filter, nullptr)) {
    ReportMsg(this, msg::kBadTimeFilter, rule->time_filter);
    return 0;
  }
  return 1;
}

int CFileManage::ChkRuleExt(const RuleExtension& ext, bool backup, uint32_t disk_free) {
  static constexpr size_t kMaxExcludes = 4096;
  static constexpr uint32_t kMaxFreeShare = 95;
  constexpr uint32_t kCleanupFlags = VORNUX_EXT_KEEP_EMPTY_DIRS | VORNUX_EXT_FREE_FILTERED;
  const uint32_t allowed = backup ? VORNUX_EXT_OWN_ARCHIVES : kCleanupFlags;
  // Masking out the allowed bits leaves just the flags foreign to this kind of rule. keep_last
  // belongs to backups and free_high to cleanups, so each must be 0 for the other kind.
  if ((ext.flags & ~allowed) != 0 || (backup ? ext.free_high != 0 : ext.keep_last != 0)) {
    ReportMsg(this, msg::kExtNotForKind);
    return 0;
  }
  // With disk_free 10, a free_high of 11 to 95 passes, while 10 is refused because it must lie
  // above disk_free. A free_high of 0 skips the test.
  if (ext.free_high != 0 &&
      (disk_free == 0 || ext.free_high <= disk_free || ext.free_high > kMaxFreeShare)) {
    ReportMsg(this, msg::kFreeHighRange, static_cast<int32_t>(ext.free_high),
              static_cast<int32_t>(disk_free));
    return 0;
  }
  // The name stands on one line of the side file.
  for (const char byte : ext.origin) {
    // Without the cast, a byte from 0x80 up would be negative where char is signed, and would be
    // refused as lying below 0x20.
    const auto code = static_cast<unsigned char>(byte);
    if (code < 0x20 || code == 0x7F) {
      ReportMsg(this, msg::kBadOrigin);
      return 0;
    }
  }
  for (const std::string& glob : ext.excludes) {
    // The count is tested inside the loop, so a list of 4097 globs is refused at its first glob,
    // and the message names that one. A list of 4096 is still allowed.
    if (glob.size() > 255 || ext.excludes.size() > kMaxExcludes) {
      ReportMsg(this, msg::kBadExclude, glob.substr(0, 255).c_str());
      return 0;
    }
  }
  return 1;
}

int CFileManage::ChkBkupParam(const BackupRule* rule) {
  static constexpr char kWhere[] = "CFileManage::ChkBkupParam";
  if (rule == nullptr) {
    VORNU_TRACE_ERROR(kSourceBackup, kWhere, "return:%d", 0);
    return 0;
  }
  // This must run before the texts are used as C strings: the checks and traces below pass them on
  // without a field size.
  if (!BackupRuleTextsTerminated(*rule)) {
    VORNU_TRACE_ERROR(kSourceBackup, kWhere, "text field without terminator, return:%d", 0);
    return 0;
  }
  if (!ChkSchedule(*this, rule->schedule)) {
    VORNU_TRACE_ERROR(kSourceBackup, kWhere, "return:%d", 0);
    return 0;
  }
  if (get_str_type(rule->desc, 0) != 0) {
    VORNU_TRACE_ERROR(kSourceBackup, kWhere, "desc:%s must is string .", rule->desc);
    return 0;
  }
  if (!IsSafeFileNamePart(rule->desc)) {
    VORNU_TRACE_ERROR(kSourceBackup, kWhere, "desc:%s must be a plain file name .", rule->desc);
    return 0;
  }
  if (!IsDirectory(rule->target)) {
    VORNU_TRACE_ERROR(kSourceBackup, kWhere, "%s not is path...", rule->target);
    return 0;
  }
  if (!is_file_exist(rule->source)) {
    VORNU_TRACE_ERROR(kSourceBackup, kWhere, "%s no exist...", rule->source);
    return 0;
  }
  return 1;
}

}  // namespace vornu
