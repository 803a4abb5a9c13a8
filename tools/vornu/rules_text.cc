/*
 * Converts rules between TOML text and the module's records, in both directions. Reading goes from
 * ReadRules through ParseRulesText to ReadRule, which collects a table's keys as RuleFlags, the
 * same form the command line uses, and lets BuildRule turn them into a record and extension.
 * Writing goes through RuleSettings, which FormatRulesText prints and which the apply step also
 * uses to compare rules. A setting therefore has to be known on both sides: a setter to read it
 * and an Add function to write it. Errors leave as RulesTextError with a file and, where there is
 * one, a line.
 */
#include "rules_text.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <toml++/toml.h>

#include "rule_build.h"
#include "rule_flags.h"
#include "rule_view.h"

namespace vornu::cli {

namespace {

namespace fs = std::filesystem;

// One byte is kept for the terminator, so an accepted name fits the origin field uncut and can be
// matched again later.
constexpr size_t kMaxNameBytes = sizeof(VornuxRuleExt::origin) - 1;

// ParseRulesText reads the line number back from behind the last colon, so nothing may follow it.
std::string Where(const std::string& file, const toml::source_region& region) {
  return file + ":" + std::to_string(region.begin.line);
}

bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  // The cast matters: passing a negative char to isalnum is undefined, and bytes of non-ASCII text
  // are negative where char is signed.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

// A value as the flag's text: a string, or a bare number.
std::string FlagText(const toml::node& value, const std::string& key) {
  // Both `keep_days = 30` and `keep_days = "30"` give "30", so the flag parsers see one form.
  // Booleans, floats and dates are refused.
  if (const auto* text = value.as_string()) return text->get();
  if (const auto* number = value.as_integer()) return std::to_string(number->get());
  throw FlagError(key + ": a text or a number is needed");
}

bool FlagSwitch(const toml::node& value, const std::string& key) {
  if (const auto* flag = value.as_boolean()) return flag->get();
  throw FlagError(key + ": true or false is needed");
}

std::vector<std::string> FlagList(const toml::node& value, const std::string& key) {
  // A single text stands for a list of one, so `exclude = "*.tmp"` needs no brackets.
  if (const auto* text = value.as_string()) return {text->get()};
  const auto* list = value.as_array();
  if (list == nullptr) throw FlagError(key + ": a list of texts is needed");
  std::vector<std::string> out;
  for (const toml::node& item : *list) {
    const auto* text = item.as_string();
    if (text == nullptr) throw FlagError(key + ": a list of texts is needed");
    out.push_back(text->get());
  }
  return out;
}

// Paths in a file name their directory whole: a relative one would depend
// on where the reader runs.
std::string AbsoluteOnly(const std::string& path, const std::string& key) {
  // Only the form is checked, not whether the path exists.
  if (!fs::path(path).is_absolute()) throw FlagError(key + ": '" + path + "' is not absolute");
  return path;
}

using Setter = void (*)(RuleFlags&, const toml::node&, const std::string&);

// These lambdas capture nothing, which is what lets them convert to the plain function pointers in
// the table.
#define VORNU_TEXT_FIELD(member) \
  [](RuleFlags& f, const toml::node& v, const std::string& k) { f.member = FlagText(v, k); }
#define VORNU_PATH_FIELD(member)                                \
  [](RuleFlags& f, const toml::node& v, const std::string& k) { \
    f.member = AbsoluteOnly(FlagText(v, k), k);                 \
  }
#define VORNU_SWITCH(member) \
  [](RuleFlags& f, const toml::node& v, const std::string& k) { f.member = FlagSwitch(v, k); }

// Every key a rule's table may hold, beside name and id.
const std::map<std::string, Setter>& Setters() {
  // A switch sets one of two opposite flags, so an explicit false differs from a missing key:
  // `enabled = false` sets disabled, while leaving the key out sets neither and the default of
  // BuildRule holds.
  static const std::map<std::string, Setter> setters = {
      {"desc", VORNU_TEXT_FIELD(desc)},
      {"path", VORNU_PATH_FIELD(path)},
      {"source", VORNU_PATH_FIELD(source)},
      {"target", VORNU_PATH_FIELD(target)},
      {"ext", VORNU_TEXT_FIELD(ext)},
      {"older_than", VORNU_TEXT_FIELD(older_than)},
      {"size", VORNU_TEXT_FIELD(size)},
      {"modified", VORNU_TEXT_FIELD(modified)},
      {"time", VORNU_TEXT_FIELD(time)},
      {"min_free", VORNU_TEXT_FIELD(min_free)},
      {"free_scope", VORNU_TEXT_FIELD(free_scope)},
      {"keep_days", VORNU_TEXT_FIELD(keep_days)},
      {"keep_last", VORNU_TEXT_FIELD(keep_last)},
      {"every", VORNU_TEXT_FIELD(every)},
      {"at", VORNU_TEXT_FIELD(at)},
      {"day", VORNU_TEXT_FIELD(day)},
      {"weekdays", VORNU_TEXT_FIELD(weekdays)},
      {"keep_empty_dirs",
       [](RuleFlags& f, const toml::node& v, const std::string& k) {
         (FlagSwitch(v, k) ? f.keep_empty_dirs : f.remove_empty_dirs) = true;
       }},
      {"own_archives",
       [](RuleFlags& f, const toml::node& v, const std::string& k) {
         (FlagSwitch(v, k) ? f.own_archives : f.any_bkp_names) = true;
       }},
      {"enabled", [](RuleFlags& f, const toml::node& v,
                     const std::string& k) { (FlagSwitch(v, k) ? f.enabled : f.disabled) = true; }},
      {"exclude",
       [](RuleFlags& f, const toml::node& v, const std::string& k) { f.exclude = FlagList(v, k); }},
  };
  return setters;
}

#undef VORNU_TEXT_FIELD
#undef VORNU_PATH_FIELD
#undef VORNU_SWITCH

// The flags over a new rule of its kind: its record and its extension.
void BuildRule(TextRule& rule, const RuleFlags& flags) {
  // Starts from defaults and never from the stored rule, so deleting a key from the text returns
  // that setting to its default.
  rule.ext = DefaultExt(rule.backup);
  rule.excludes.clear();
  if (rule.backup) {
    rule.archive = BackupRule{};
    // Set before the flags are applied, so that a new rule is enabled unless they say otherwise.
    rule.archive.enable = 1;
    ApplyBackup(rule.archive, flags);
    ApplyExt(rule.ext, &rule.excludes, flags, true, std::nullopt);
  } else {
    rule.clean = ClearRule{};
    rule.clean.enable = 1;
    ApplyClean(rule.clean, flags);
    // The upper mark has no key of its own; it is taken from the min_free text, which can hold two
    // shares, as in "10%:20%".
    ApplyExt(rule.ext, &rule.excludes, flags, false, UpperFreeMark(flags.min_free));
  }
}

// Kept apart from BuildRule because ReadRule also builds rules from one setting at a time, and
// those would fail these checks.
void CheckWhole(const TextRule& rule) {
  if (rule.backup) {
    if (rule.archive.source[0] == '\0') throw FlagError("a backup rule needs a source");
    if (rule.archive.target[0] == '\0') throw FlagError("a backup rule needs a target");
    if (rule.archive.desc[0] == '\0') throw FlagError("a backup rule needs a desc");
  } else if (rule.clean.path[0] == '\0') {
    throw FlagError("a cleanup rule needs a path");
  }
}

TextRule ReadRule(const toml::table& table, bool backup, const std::string& file) {
  TextRule rule;
  rule.backup = backup;
  rule.where = Where(file, table.source());
  RuleFlags flags;
  // The name and id are handled here and skip the setters; any other key must be in the table, so
  // a misspelt one is an error and not silently ignored.
  for (auto&& [key, value] : table) {
    const std::string name(key.str());
    const std::string at = Where(file, value.source());
    try {
      if (name == "name") {
        rule.name = FlagText(value, name);
        if (!ValidName(rule.name)) {
          throw FlagError("name: '" + rule.name + "' must be 1 to 63 letters, digits, '.', '_' " +
                          "or '-'");
        }
        continue;
      }
      if (name == "id") {
        const auto* number = value.as_integer();
        // TOML integers have 64 bits, so the range is checked before the value is narrowed to the
        // 32-bit record id.
        if (number == nullptr || number->get() <= 0 || number->get() > INT32_MAX) {
          throw FlagError("id: a rule id is needed");
        }
        rule.id = static_cast<int32_t>(number->get());
        continue;
      }
      const auto setter = Setters().find(name);
      if (setter == Setters().end()) throw FlagError(name + ": no such setting");
      // Each setting alone first, so that a bad one is told by its line.
      RuleFlags alone;
      setter->second(alone, value, name);
      TextRule scratch;
      scratch.backup = backup;
      BuildRule(scratch, alone);
      // Reached only when the setting passed alone; the shared flags thus collect valid values.
      setter->second(flags, value, name);
    } catch (const FlagError& error) {
      throw RulesTextError(at + ": " + error.what());
    }
  }
  try {
    if (rule.name.empty()) throw FlagError("the rule has no name");
    // Now the settings meet each other, so a conflict between them surfaces here. No single line
    // is to blame, and the error names the start of the table.
    BuildRule(rule, flags);
    CheckWhole(rule);
  } catch (const FlagError& error) {
    throw RulesTextError(rule.where + ": " + error.what());
  }
  return rule;
}

std::string TomlValue(const toml::node& node) {
  std::ostringstream out;
  // The visit recovers the concrete type, so toml++ prints the value in TOML syntax, with the
  // quotes and escapes a text needs.
  node.visit([&out](const auto& value) { out << value; });
  return out.str();
}

std::string Quoted(const std::string& utf8) { return TomlValue(toml::value<std::string>(utf8)); }

std::string ScheduleEvery(uint16_t interval) {
  // Whole hours are shortened: 120 gives "2h", while 90 stays "90m".
  return interval % 60 == 0 ? std::to_string(interval / 60) + "h" : std::to_string(interval) + "m";
}

std::string Clock(uint16_t time) {
  // The time is a decimal HHMM number, not minutes since midnight: 930 gives "09:30" and 5 gives
  // "00:05".
  const std::string minutes = std::to_string(time % 100);
  const std::string hours = std::to_string(time / 100);
  return (hours.size() < 2 ? "0" : "") + hours + ":" + (minutes.size() < 2 ? "0" : "") + minutes;
}

std::string Weekdays(uint16_t mask) {
  static const char* const kNames[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  std::string out;
  for (int bit = 0; bit < 7; ++bit) {
    // Bit 0 is Monday and bit 6 Sunday, so a mask of 17 (1 + 16) gives "mon,fri".
    if ((mask & (1u << bit)) != 0) out += (out.empty() ? "" : ",") + std::string(kNames[bit]);
  }
  return out;
}

using Settings = std::vector<std::pair<std::string, std::string>>;

void AddText(Settings& out, const char* key, const std::string& utf8) {
  // An empty text leaves the key out altogether, which a comparison then shows as "(none)".
  if (!utf8.empty()) out.emplace_back(key, Quoted(utf8));
}

void AddSchedule(Settings& out, const VornuSchedule& s) {
  // An interval stands alone; the clock time, day and weekdays are written only for a rule without
  // one.
  if (s.interval != 0) {
    AddText(out, "every", ScheduleEvery(s.interval));
    return;
  }
  AddText(out, "at", Clock(s.time));
  if (s.day != 0) out.emplace_back("day", std::to_string(s.day));
  if (s.wkday != 0) AddText(out, "weekdays", Weekdays(s.wkday));
}

void AddExcludes(Settings& out, const std::string& excludes) {
  if (excludes.empty()) return;
  toml::array list;
  std::string_view rest(excludes);
  while (!rest.empty()) {
    // The last glob has no newline behind it, so the end is capped at the remaining length; the
    // same cap on the prefix below keeps the view from being advanced beyond its end.
    const size_t end = std::min(rest.find('\n'), rest.size());
    list.push_back(Utf8(std::string(rest.substr(0, end)).c_str()));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  out.emplace_back("exclude", TomlValue(list));
}

void AddCleanSettings(Settings& out, const ClearRule& r, const VornuxRuleExt& ext) {
  AddText(out, "desc", Utf8(r.desc));
  AddText(out, "path", Utf8(r.path));
  AddText(out, "ext", Utf8(r.ext));
  // Zero means no limit and is left out. The unit makes this a text, so it is quoted, unlike the
  // bare numbers of a backup rule.
  if (r.keep_days != 0) AddText(out, "older_than", std::to_string(r.keep_days) + "d");
  AddText(out, "size", DescribeSizeRange(r.size_filter));
  AddText(out, "modified", DescribeDateRange(r.date_filter));
  AddText(out, "time", DescribeTimeRange(r.time_filter));
  // The upper mark is written only together with the lower one: 10 and 20 give "10%:20%", 10 alone
  // gives "10%".
  if (r.disk_free != 0) {
    AddText(out, "min_free",
            std::to_string(r.disk_free) + "%" +
                (ext.free_high != 0 ? ":" + std::to_string(ext.free_high) + "%" : ""));
  }
  // Written always: the command's default and the original one differ.
  AddText(out, "free_scope", (ext.flags & VORNUX_EXT_FREE_FILTERED) != 0 ? "filtered" : "any");
  if ((ext.flags & VORNUX_EXT_KEEP_EMPTY_DIRS) != 0) out.emplace_back("keep_empty_dirs", "true");
}

void AddBackupSettings(Settings& out, const BackupRule& r, const VornuxRuleExt& ext) {
  AddText(out, "desc", Utf8(r.desc));
  AddText(out, "source", Utf8(r.source));
  AddText(out, "target", Utf8(r.target));
  if (r.keep_days != 0) out.emplace_back("keep_days", std::to_string(r.keep_days));
  if (ext.keep_last != 0) out.emplace_back("keep_last", std::to_string(ext.keep_last));
  // Written in both states, so the file states the choice and does not lean on a default.
  out.emplace_back("own_archives", (ext.flags & VORNUX_EXT_OWN_ARCHIVES) != 0 ? "true" : "false");
}

}  // namespace

std::vector<TextRule> ParseRulesText(const std::string& text, const std::string& file_name) {
  toml::table document;
  try {
    // The file name is used only in messages; the text itself may come from anywhere.
    document = toml::parse(text, std::string_view(file_name));
  } catch (const toml::parse_error& error) {
    throw RulesTextError(Where(file_name, error.source()) + ": " +
                         std::string(error.description()));
  }
  std::vector<TextRule> rules;
  for (auto&& [key, value] : document) {
    const std::string kind(key.str());
    const bool backup = kind == "backup";
    const auto* list = value.as_array();
    // Only the double-bracket form passes: a single [clean] table is not an array, and an unknown
    // top-level key is refused with the same message. An empty document has no keys and gives no
    // rules.
    if ((!backup && kind != "clean") || list == nullptr || !list->is_array_of_tables()) {
      throw RulesTextError(Where(file_name, value.source()) + ": '" + kind +
                           "' is neither [[clean]] nor [[backup]]");
    }
    for (const toml::node& table : *list) {
      rules.push_back(ReadRule(*table.as_table(), backup, file_name));
    }
  }
  // In the order they were written.
  std::stable_sort(rules.begin(), rules.end(), [](const TextRule& a, const TextRule& b) {
    // toml++ walks a table by key, which puts the backup rules before the clean ones whatever
    // their place in the file. The line numbers restore the order and are compared as numbers,
    // since as text "10" would sort before "9". The last colon is used because the path may
    // contain others.
    return std::stoul(a.where.substr(a.where.rfind(':') + 1)) <
           std::stoul(b.where.substr(b.where.rfind(':') + 1));
  });
  return rules;
}

std::vector<TextRule> ReadRules(const std::string& path) {
  std::vector<fs::path> files;
  std::error_code error;
  // A directory contributes its own *.toml files and nothing from subdirectories; a path that is
  // not a directory is read whatever its extension.
  if (fs::is_directory(path, error)) {
    for (const fs::directory_entry& entry : fs::directory_iterator(path, error)) {
      if (entry.path().extension() == ".toml" && entry.is_regular_file(error)) {
        files.push_back(entry.path());
      }
    }
    if (error) throw RulesTextError(path + ": " + error.message());
    // Directory iteration has no defined order; sorting makes the order of the rules, and which of
    // two duplicates gets reported, the same on each run.
    std::sort(files.begin(), files.end());
  } else {
    files.emplace_back(path);
  }
  std::vector<TextRule> rules;
  // Names must be unique across files and across both kinds, because PlanApply finds stored rules
  // by name alone.
  std::map<std::string, std::string> seen;  // name -> where
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw RulesTextError(file.string() + ": cannot be read");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    for (TextRule& rule : ParseRulesText(text, file.string())) {
      const auto [found, added] = seen.emplace(rule.name, rule.where);
      // emplace leaves an existing entry as it is, so `found` still holds the place of the first
      // rule with this name.
      if (!added) {
        throw RulesTextError(rule.where + ": a rule named '" + rule.name + "' is already at " +
                             found->second);
      }
      rules.push_back(std::move(rule));
    }
  }
  return rules;
}

// Defines what makes two rules equal: PlanApply compares this list for the stored and the wanted
// rule, so a setting missing here could change without an update being planned. The order of the
// calls is also the order of keys in an exported file.
std::vector<std::pair<std::string, std::string>> RuleSettings(const TextRule& rule) {
  Settings out;
  if (rule.backup) {
    AddBackupSettings(out, rule.archive, rule.ext);
  } else {
    AddCleanSettings(out, rule.clean, rule.ext);
  }
  AddExcludes(out, rule.excludes);
  const VornuSchedule& schedule = rule.backup ? rule.archive.schedule : rule.clean.schedule;
  AddSchedule(out, schedule);
  const int32_t enable = rule.backup ? rule.archive.enable : rule.clean.enable;
  // Written even when true, so turning a rule off reads "enabled: true -> false" in a diff.
  out.emplace_back("enabled", enable != 0 ? "true" : "false");
  return out;
}

std::string FormatRulesText(const std::vector<TextRule>& rules) {
  std::string text =
      "# vornu rules: apply with `vornu apply FILE`. A rule with an id was made\n"
      "# by the command; apply takes it over under its name once it differs.\n";
  for (const TextRule& rule : rules) {
    text += rule.backup ? "\n[[backup]]\n" : "\n[[clean]]\n";
    text += "name = " + Quoted(rule.name) + "\n";
    // Present only for rules that StoredRules named by their id; rules that came from text are
    // found by name and need none.
    if (rule.id) text += "id = " + std::to_string(*rule.id) + "\n";
    // The values are already in TOML syntax, quoted where needed, so they are copied unchanged.
    for (const auto& [key, value] : RuleSettings(rule)) text += key + " = " + value + "\n";
  }
  return text;
}

}  // namespace vornu::cli
