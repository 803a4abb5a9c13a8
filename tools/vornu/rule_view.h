// Rules as people read them: table rows and JSON objects.
#ifndef VORNU_TOOLS_VORNU_RULE_VIEW_H_
#define VORNU_TOOLS_VORNU_RULE_VIEW_H_

#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vornu.h"
#include "vornu_ext.h"

namespace vornu::cli {

// A GBK text of the module as UTF-8; bytes that do not convert are shown as
// '?' rather than dropped.
std::string Utf8(const char* gbk);

nlohmann::json ToJson(const ClearRule& rule);
nlohmann::json ToJson(const BackupRule& rule);

// One table row per rule: id, kind, enabled, schedule, what, conditions.
std::vector<std::string> TableRow(const ClearRule& rule);
std::vector<std::string> TableRow(const BackupRule& rule);
const std::vector<std::string>& TableHeader();

// A rule's extension (excludes: UTF-8, '\n' between globs) added to its
// JSON object and to its table row's conditions. disk_free: a cleanup
// rule's share (the free scope is said only where freeing can happen).
void AddExtension(const VornuxRuleExt& ext, const std::string& excludes, bool backup,
                  uint32_t disk_free, nlohmann::json* json, std::vector<std::string>* row);

// When the rule's last run ended, as the module keeps it across restarts
// (nullopt: it never ran).
std::optional<time_t> LastRunEnd(const VornuxRuleExt& ext);
// That run's time and outcome added to a rule's JSON object (null when it
// never ran) and as the last cell of its table row.
void AddLastRun(const VornuxRuleExt& ext, nlohmann::json* json, std::vector<std::string>* row);

// Columns padded to their widest cell (by code points, so Chinese text lines
// up as well as a terminal allows).
std::string FormatTable(const std::vector<std::string>& header,
                        const std::vector<std::vector<std::string>>& rows);

}  // namespace vornu::cli

#endif  // VORNU_TOOLS_VORNU_RULE_VIEW_H_
