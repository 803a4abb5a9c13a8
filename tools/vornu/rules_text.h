// Rules as text: TOML files with one [[clean]] or [[backup]] table per rule,
// whose keys are the command's flags without their dashes:
//
//   [[clean]]
//   name = "app-logs"            # the rule's identity for vornu apply
//   path = "/var/log/app"
//   ext = ".log,.tmp"
//   older_than = "7d"
//   min_free = "10%:20%"
//   exclude = ["keep", "*.db"]
//   every = "1h"
//
// Values are the flags' texts ("7d", "10K..20M"); numbers may be written
// bare (day = 5, keep_days = 30); switches are booleans (keep_empty_dirs,
// own_archives, enabled). Settings left out take the command's defaults.
#ifndef VORNU_TOOLS_VORNU_RULES_TEXT_H_
#define VORNU_TOOLS_VORNU_RULES_TEXT_H_

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vornu.h"
#include "vornu_ext.h"

namespace vornu::cli {

// "FILE:LINE: what is wrong".
class RulesTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One rule as text describes it, or as the service keeps it.
struct TextRule {
  std::string name;  // UTF-8: letters, digits, '.', '_', '-'
  bool backup = false;
  // Packed records, aligned here: their fields are passed by reference.
  alignas(8) ClearRule clean{};  // id 0 for a rule read from text
  alignas(8) BackupRule archive{};
  VornuxRuleExt ext{};        // settings only; origin empty for text read
  std::string excludes;       // GBK, '\n' between globs
  std::optional<int32_t> id;  // "id = N": the stored rule the entry was exported from
  std::string where;          // "FILE:LINE" of its table
};

// The rules of one file's text. Throws RulesTextError naming the line.
std::vector<TextRule> ParseRulesText(const std::string& text, const std::string& file_name);
// The rules of a file, or of every *.toml file of a directory in name
// order. Throws RulesTextError (also for two rules of one name).
std::vector<TextRule> ReadRules(const std::string& path);

// The settings of a rule as "key = value" lines in a fixed order, each
// value in TOML form: what export writes and what a diff compares.
std::vector<std::pair<std::string, std::string>> RuleSettings(const TextRule& rule);
// The text of every rule, as `vornu export` writes it.
std::string FormatRulesText(const std::vector<TextRule>& rules);

}  // namespace vornu::cli

#endif  // VORNU_TOOLS_VORNU_RULES_TEXT_H_
