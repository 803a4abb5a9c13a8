/*
 * Turns cleanup and backup rules into the two shapes the tool prints: JSON objects and rows of
 * text cells. A caller starts with ToJson or TableRow, may then pass the result through
 * AddExtension and AddLastRun, and hands finished rows to FormatTable. That order matters for
 * rows: AddExtension appends to whatever cell is last, which must still be the conditions, while
 * AddLastRun pushes a new last cell. Text from the fixed record fields goes through Utf8 on its
 * way out, so widths are measured on UTF-8.
 */
#include "rule_view.h"

#include <algorithm>
#include <cstring>

#include "event_view.h"
#include "host_system.h"
#include "kelpra.h"
#include "rule_flags.h"

namespace vornu::cli {

namespace {

// The array size comes from the type, so a field filled to its last byte without a terminator is
// still read within bounds; the copy then supplies the terminator that Utf8 relies on.
template <size_t N>
std::string Field(const char (&field)[N]) {
  return Utf8(std::string(field, strnlen(field, N)).c_str());
}

// Display width: one column per code point, two for wide (CJK) ones.
size_t DisplayWidth(const std::string& utf8) {
  size_t width = 0;
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char lead = static_cast<unsigned char>(utf8[i]);
    // The sequence length is read from the lead byte alone, so the text must be valid UTF-8. A
    // length that runs past the end merely ends the loop.
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Sequences of three or four bytes count as wide without looking at the code point: "é" (two
    // bytes) takes 1 column, "中" (three bytes) takes 2.
    width += length >= 3 ? 2 : 1;
    i += length;
  }
  return width;
}

// Builds the CONDITIONS cell from the filters that are set; zero numbers and empty descriptions
// add nothing, so a rule without filters gives an empty cell. With ext "log" and keep_days 30 the
// cell starts "ext log, older than 30d".
std::string Conditions(const ClearRule& rule) {
  std::vector<std::string> parts;
  if (rule.ext[0] != '\0') parts.push_back("ext " + Field(rule.ext));
  if (rule.keep_days != 0) parts.push_back("older than " + std::to_string(rule.keep_days) + "d");
  if (const std::string size = DescribeSizeRange(Field(rule.size_filter)); !size.empty()) {
    parts.push_back("size " + size);
  }
  if (const std::string date = DescribeDateRange(Field(rule.date_filter)); !date.empty()) {
    parts.push_back("modified " + date);
  }
  if (const std::string time = DescribeTimeRange(Field(rule.time_filter)); !time.empty()) {
    parts.push_back("time " + time);
  }
  if (rule.disk_free != 0) parts.push_back("min free " + std::to_string(rule.disk_free) + "%");
  std::string joined;
  for (const std::string& part : parts) joined += (joined.empty() ? "" : ", ") + part;
  return joined;
}

}  // namespace

std::string Utf8(const char* gbk) {
  // A two-byte GBK character becomes at most three bytes of UTF-8, so twice the input is enough
  // for it; the extra 4 keep the buffer non-empty for an empty text.
  std::string out(std::strlen(gbk) * 2 + 4, '\0');
  const int32_t length = sys_GbkToUtf8(gbk, out.data(), static_cast<int32_t>(out.size()));
  if (length >= 0) {
    out.resize(static_cast<size_t>(length));
    return out;
  }
  // Not valid GBK: keep the ASCII, mark the rest.
  std::string marked;
  // Works byte by byte, so one two-byte character can turn into two marks.
  for (const char* p = gbk; *p != '\0'; ++p)
    marked += (static_cast<unsigned char>(*p) < 0x80) ? *p : '?';
  return marked;
}

namespace {

// A flag's value, or null when the rule leaves it unset.
nlohmann::json Unset(const std::string& value) {
  return value.empty() ? nlohmann::json(nullptr) : nlohmann::json(value);
}

// What both kinds of rule share: the schedule as its flags take it.
template <typename Rule>
nlohmann::json CommonJson(const Rule& rule, const char* kind) {
  // The flag values are cut out of DescribeSchedule's sentence, so its wording is a contract here:
  // an interval must begin with "every ", and otherwise the time must be the last word. Changing
  // that wording breaks this JSON.
  const VornuSchedule& s = rule.schedule;
  const std::string words = DescribeSchedule(s);
  nlohmann::json json = {{"id", rule.id},
                         {"kind", kind},
                         {"enabled", rule.enable != 0},
                         {"desc", Field(rule.desc)},
                         {"schedule", words},
                         {"every", nullptr},
                         {"at", nullptr},
                         {"day", nullptr},
                         {"weekdays", nullptr}};
  // An interval excludes the other schedule keys, which stay null.
  if (s.interval != 0) {
    json["every"] = words.substr(std::strlen("every "));
    return json;
  }
  // Without a space rfind gives npos, and npos + 1 wraps to 0, so a sentence that is only a time
  // is taken whole.
  json["at"] = words.substr(words.rfind(' ') + 1);
  if (s.day != 0) json["day"] = std::to_string(s.day);
  // What stands before the last space is the weekday part: "mon,fri 02:30" would give "mon,fri"
  // here and "02:30" for at.
  if (s.wkday != 0) json["weekdays"] = words.substr(0, words.rfind(' '));
  return json;
}

}  // namespace

// Every value in the form its flag takes (null: not set), so that what
// `show --json` prints can be given back to `add` or `update`.
nlohmann::json ToJson(const ClearRule& rule) {
  nlohmann::json json = CommonJson(rule, "clean");
  json["path"] = Field(rule.path);
  json["ext"] = Unset(Field(rule.ext));
  json["older_than"] = Unset(rule.keep_days != 0 ? std::to_string(rule.keep_days) + "d" : "");
  json["size"] = Unset(DescribeSizeRange(Field(rule.size_filter)));
  json["modified"] = Unset(DescribeDateRange(Field(rule.date_filter)));
  json["time"] = Unset(DescribeTimeRange(Field(rule.time_filter)));
  json["min_free"] = Unset(rule.disk_free != 0 ? std::to_string(rule.disk_free) + "%" : "");
  return json;
}

nlohmann::json ToJson(const BackupRule& rule) {
  nlohmann::json json = CommonJson(rule, "backup");
  json["source"] = Field(rule.source);
  json["target"] = Field(rule.target);
  // Unlike the optional cleanup filters, zero is written as "0" and not as null.
  json["keep_days"] = std::to_string(rule.keep_days);
  return json;
}

const std::vector<std::string>& TableHeader() {
  // The columns must stay in the order in which both TableRow overloads fill their cells.
  // CONDITIONS has to remain last, because AddExtension writes to the final cell.
  static const std::vector<std::string> header = {"ID",   "KIND",  "ENABLED",   "SCHEDULE",
                                                  "DESC", "PATHS", "CONDITIONS"};
  return header;
}

std::vector<std::string> TableRow(const ClearRule& rule) {
  return {std::to_string(rule.id),
          "clean",
          rule.enable != 0 ? "yes" : "no",
          DescribeSchedule(rule.schedule),
          Field(rule.desc),
          Field(rule.path),
          Conditions(rule)};
}

std::vector<std::string> TableRow(const BackupRule& rule) {
  return {std::to_string(rule.id),
          "backup",
          rule.enable != 0 ? "yes" : "no",
          DescribeSchedule(rule.schedule),
          Field(rule.desc),
          Field(rule.source) + " -> " + Field(rule.target),
          rule.keep_days != 0 ? "keep " + std::to_string(rule.keep_days) + "d" : "keep all"};
}

void AddExtension(const VornuxRuleExt& ext, const std::string& excludes, bool backup,
                  uint32_t disk_free, nlohmann::json* json, std::vector<std::string>* row) {
  std::vector<std::string> globs;
  for (size_t start = 0; start < excludes.size();) {
    // Without a further newline find returns npos, which min turns into the end of the text. Empty
    // pieces are skipped, so "a\n\nb" gives two globs.
    const size_t end = std::min(excludes.find('\n', start), excludes.size());
    if (end > start) globs.push_back(excludes.substr(start, end - start));
    start = end + 1;
  }
  std::vector<std::string> parts;
  if (!globs.empty()) {
    std::string text = "exclude ";
    for (size_t i = 0; i < globs.size(); ++i) text += (i ? "," : "") + globs[i];
    parts.push_back(text);
  }
  // Set even without excludes, as an empty list, so the key is present for both kinds of rule.
  if (json != nullptr) (*json)["exclude"] = globs;
  if (backup) {
    const bool own = (ext.flags & VORNUX_EXT_OWN_ARCHIVES) != 0;
    if (ext.keep_last != 0) parts.push_back("keep last " + std::to_string(ext.keep_last));
    parts.push_back(own ? "own archives" : "any .bkp names");
    if (json != nullptr) {
      (*json)["keep_last"] = ext.keep_last;
      (*json)["own_archives"] = own;
    }
  } else {
    const bool filtered = (ext.flags & VORNUX_EXT_FREE_FILTERED) != 0;
    const bool keep_dirs = (ext.flags & VORNUX_EXT_KEEP_EMPTY_DIRS) != 0;
    // The row mentions freeing only if the rule has a minimum free share, whereas the JSON below
    // carries free_scope for any cleanup rule.
    if (disk_free != 0) {
      if (ext.free_high != 0)
        parts.push_back("freeing up to " + std::to_string(ext.free_high) + "%");
      parts.push_back(filtered ? "frees filtered files only" : "frees any file");
    }
    if (keep_dirs) parts.push_back("keeps empty dirs");
    if (json != nullptr) {
      (*json)["free_scope"] = filtered ? "filtered" : "any";
      // Replaces the single value that ToJson stored under min_free, so ToJson has to run first. A
      // share of 10 with an upper mark of 20 becomes "10%:20%".
      if (disk_free != 0 && ext.free_high != 0) {
        (*json)["min_free"] =
            std::to_string(disk_free) + "%:" + std::to_string(ext.free_high) + "%";
      }
      (*json)["keep_empty_dirs"] = keep_dirs;
    }
  }
  if (row != nullptr && !row->empty()) {
    for (const std::string& part : parts) {
      // The parts continue the list that Conditions began, hence the same ", " separator and the
      // test for a cell that is still empty.
      std::string& conditions = row->back();
      conditions += (conditions.empty() ? "" : ", ") + part;
    }
  }
}

std::optional<time_t> LastRunEnd(const VornuxRuleExt& ext) {
  // A zero date is the mark for a rule that never ran; the time is not consulted, since zero there
  // is simply midnight.
  if (ext.last_date == 0) return std::nullopt;
  std::tm local{};
  // The date is a decimal YYYYMMDD and the time a decimal HHMMSS: 20240315 gives tm_year 124,
  // tm_mon 2 and tm_mday 15, and 93005 gives 09:30:05.
  local.tm_year = static_cast<int>(ext.last_date / 10000) - 1900;
  local.tm_mon = static_cast<int>(ext.last_date / 100 % 100) - 1;
  local.tm_mday = static_cast<int>(ext.last_date % 100);
  local.tm_hour = static_cast<int>(ext.last_time / 10000);
  local.tm_min = static_cast<int>(ext.last_time / 100 % 100);
  local.tm_sec = static_cast<int>(ext.last_time % 100);
  // A negative value lets mktime work out whether daylight saving time applied at that moment; 0
  // would shift summer times by an hour in zones that have it.
  local.tm_isdst = -1;
  const time_t when = std::mktime(&local);
  if (when == static_cast<time_t>(-1)) return std::nullopt;
  return when;
}

void AddLastRun(const VornuxRuleExt& ext, nlohmann::json* json, std::vector<std::string>* row) {
  // The end time decides everything below: without one, the stored outcome is ignored, because it
  // describes no run.
  const std::optional<time_t> end = LastRunEnd(ext);
  const std::string outcome = end ? OutcomeName(ext.last_outcome) : "";
  if (json != nullptr) {
    (*json)["last_run"] = end ? nlohmann::json(IsoTime(*end)) : nlohmann::json(nullptr);
    (*json)["last_outcome"] = end ? nlohmann::json(outcome) : nlohmann::json(nullptr);
  }
  if (row == nullptr) return;
  if (!end) {
    // A cell is pushed even without a run, so rows keep the same number of cells.
    row->push_back("-");
    return;
  }
  const std::tm local = LocalTime(*end);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
  row->push_back(std::string(when) + " " + outcome);
}

std::string FormatTable(const std::vector<std::string>& header,
                        const std::vector<std::vector<std::string>>& rows) {
  // The header fixes the number of columns. Cells beyond it are neither measured nor printed, so a
  // caller that adds last-run cells needs a header cell for them too.
  std::vector<size_t> widths(header.size(), 0);
  auto measure = [&widths](const std::vector<std::string>& row) {
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], DisplayWidth(row[i]));
    }
  };
  measure(header);
  // Measuring has to cover the rows before the first emit: the padding is an unsigned subtraction
  // that would wrap if a cell were wider than its column.
  for (const auto& row : rows) measure(row);
  std::string out;
  auto emit = [&](const std::vector<std::string>& row) {
    std::string line;
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      line += row[i];
      // Two spaces separate the columns, so a 4-column cell in a column 7 wide is followed by 5.
      // Trailing blanks are stripped afterwards, which keeps rows with empty last cells short.
      if (i + 1 < row.size()) line += std::string(widths[i] - DisplayWidth(row[i]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  };
  emit(header);
  for (const auto& row : rows) emit(row);
  return out;
}

}  // namespace vornu::cli
