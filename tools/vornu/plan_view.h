// Plans as people and scripts read them: what a run of a rule would do.
#ifndef VORNU_TOOLS_VORNU_PLAN_VIEW_H_
#define VORNU_TOOLS_VORNU_PLAN_VIEW_H_

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "remote_client.h"
#include "vornu_ext.h"

namespace vornu::cli {

struct PlannedItem {
  VornuxPlanItem item{};
  std::string path;  // GBK
};

struct Plan {
  int32_t result = 0;
  VornuxPlanTotals totals{};
  int64_t left_out = 0;  // items the reply had no room for (totals count them)
  std::vector<PlannedItem> items;
};

// Reads a plan procedure's reply (docs/remote-protocol.md). Throws
// RemoteError when it is malformed.
Plan ParsePlanReply(const Reply& reply);

// "delete", "rmdir", "prune", "archive".
std::string ActionName(uint32_t action);
// The conditions that selected the item, in words: "name, older than keep
// days, free space 1.2 MiB -> 1.5 MiB of 2.0 MiB wanted".
std::string ReasonText(const VornuxPlanItem& item);

nlohmann::json PlanJson(const Plan& plan);
// The plan as a table and a totals line.
std::string PlanText(const Plan& plan, const std::string& what);

}  // namespace vornu::cli

#endif  // VORNU_TOOLS_VORNU_PLAN_VIEW_H_
