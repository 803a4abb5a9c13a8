// The plan procedures: the plan is made in the handler's thread and replied
// whole: result, totals, then the items packed into values of at most
// kChunkBytes, each item its 64-byte record, the path's length (4) and the
// path's bytes. A plan too large for one reply keeps its totals complete and
// says how many items it left out.
#include <cstring>
#include <string>
#include <vector>

#include "remote_io.h"
#include "remote_procs.h"
#include "vornu_ext.h"

namespace vornu::remote {

namespace {

constexpr size_t kChunkBytes = 1u << 20;
// Below the transport's 16 MiB body, with room for the other values.
constexpr size_t kReplyBytes = 12u << 20;

struct PackedPlan {
  std::vector<std::string> chunks;
  size_t bytes = 0;
  int64_t left_out = 0;
};

void VORNU_CALL PackItem(const VornuxPlanItem* item, const char* path, void* context) {
  auto* plan = static_cast<PackedPlan*>(context);
  const auto length = static_cast<uint32_t>(std::strlen(path));
  const size_t size = sizeof *item + 4 + length;
  if (plan->bytes + size > kReplyBytes) {
    ++plan->left_out;
    return;
  }
  if (plan->chunks.empty() || plan->chunks.back().size() + size > kChunkBytes) {
    plan->chunks.emplace_back();
    plan->chunks.back().reserve(kChunkBytes);
  }
  std::string& chunk = plan->chunks.back();
  chunk.append(reinterpret_cast<const char*>(item), sizeof *item);
  chunk.append(reinterpret_cast<const char*>(&length), 4);
  chunk.append(path, length);
  plan->bytes += size;
}

template <typename Plan>
int32_t Reply(tromvel_call_handle call, Plan plan) {
  try {
    PackedPlan packed;
    VornuxPlanTotals totals{};
    const int32_t result = plan(&PackItem, &packed, &totals);
    PushInt(call, result);
    if (result != VORNU_OK) return 0;
    PushValue(call, &totals, sizeof totals);
    PushValue(call, &packed.left_out, sizeof packed.left_out);
    for (const std::string& chunk : packed.chunks) {
      PushValue(call, chunk.data(), static_cast<uint32_t>(chunk.size()));
    }
    return 0;
  } catch (...) {
    return VORNU_FAIL;  // no memory for the reply: none rather than a cut one
  }
}

}  // namespace

int32_t VORNU_CALL PlanHandler(tromvel_call_handle call) {
  int32_t id = 0;
  if (const int32_t status = PopParams(call, &id, 4)) return status;
  return Reply(call, [id](VornuxPlanCallback callback, void* context, VornuxPlanTotals* totals) {
    return vornux_plan(id, callback, context, totals);
  });
}

int32_t VORNU_CALL PlanClearHandler(tromvel_call_handle call) {
  ClearRule rule{};
  if (const int32_t status = PopParams(call, &rule, sizeof rule)) return status;
  return Reply(call, [&rule](VornuxPlanCallback callback, void* context, VornuxPlanTotals* totals) {
    return vornux_plan_clear(&rule, callback, context, totals);
  });
}

int32_t VORNU_CALL PlanBackupHandler(tromvel_call_handle call) {
  BackupRule rule{};
  if (const int32_t status = PopParams(call, &rule, sizeof rule)) return status;
  return Reply(call, [&rule](VornuxPlanCallback callback, void* context, VornuxPlanTotals* totals) {
    return vornux_plan_backup(&rule, callback, context, totals);
  });
}

}  // namespace vornu::remote
