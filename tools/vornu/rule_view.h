// Rules as people read them: table rows and JSON objects.
#ifndef VORNU_TOOLS_VORNU_RULE_VIEW_H_
#define VORNU_TOOLS_VORNU_RULE_VIEW_H_

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vornu.h"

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

// Columns padded to their widest cell (by code points, so Chinese text lines
// up as well as a terminal allows).
std::string FormatTable(const std::vector<std::string>& header,
                        const std::vector<std::vector<std::string>>& rows);

}  // namespace vornu::cli

#endif  // VORNU_TOOLS_VORNU_RULE_VIEW_H_
