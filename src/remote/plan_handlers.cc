// The procedures of the extension interface beyond events. A plan is made in the handler's thread
// and replied whole: result, totals, then the items packed into values of at most kChunkBytes, each
// item its 64-byte record, the path's length (4) and the path's bytes. A plan too large for one
// reply keeps its totals complete and says how many items it left out.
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
// Every glob a rule may have at their longest.
constexpr uint32_t kMaxExcludeText = 4096 * 256;

// Filled by PackItem over one plan call, which gets it as the context. bytes sums the chunk sizes
// and stays at or below kReplyBytes.
struct PackedPlan {
  std::vector<std::string> chunks;
  size_t bytes = 0;
  int64_t left_out = 0;
};

void VORNU_CALL PackItem(const VornuxPlanItem* item, const char* path, void* context) {
  auto* plan = static_cast<PackedPlan*>(context);
  const auto length = static_cast<uint32_t>(std::strlen(path));
  const size_t size = sizeof *item + 4 + length;
  // Tested for each item anew: after a long path is left out, a shorter one may still fit. An item
  // with a 20-byte path needs 64 + 4 + 20 = 88 bytes.
  if (plan->bytes + size > kReplyBytes) {
    ++plan->left_out;
    return;
  }
  // An item is never split between two values: with 1,048,500 bytes in the chunk, 88 more would
  // make 1,048,588, past 1,048,576, so a new chunk begins.
  if (plan->chunks.empty() || plan->chunks.back().size() + size > kChunkBytes) {
    plan->chunks.emplace_back();
    plan->chunks.back().reserve(kChunkBytes);
  }
  std::string& chunk = plan->chunks.back();
  chunk.append(reinterpret_cast<const char*>(item), sizeof *item);
  // The length goes in the machine's own byte order and the path without its zero byte, so a
  // reader finds the next item by the length alone.
  chunk.append(reinterpret_cast<const char*>(&length), 4);
  chunk.append(path, length);
  plan->bytes += size;
}

// Runs plan with PackItem as its callback and pushes only after it has returned, so an exception
// while packing leaves no value pushed.
template <typename Plan>
int32_t Reply(tromvel_call_handle call, Plan plan) {
  try {
    PackedPlan packed;
    VornuxPlanTotals totals{};
    const int32_t result = plan(&PackItem, &packed, &totals);
    PushInt(call, result);
    // A failed plan is replied as its result code alone, even if some items were packed.
    if (result != VORNU_OK) return 0;
    PushValue(call, &totals, sizeof totals);
    // Pushed even when 0, so the first chunk, if there is one, is the fourth value of the reply.
    PushValue(call, &packed.left_out, sizeof packed.left_out);
    for (const std::string& chunk : packed.chunks) {
      PushValue(call, chunk.data(), static_cast<uint32_t>(chunk.size()));
    }
    return 0;
  } catch (...) {
    return VORNU_FAIL;  // no memory for the reply: none rather than a cut one
  }
}

int32_t VORNU_CALL PlanHandler(tromvel_call_handle call) {
  int32_t id = 0;
  if (const int32_t status = PopParams(call, &id, 4)) return status;
  return Reply(call, [id](VornuxPlanCallback callback, void* context, VornuxPlanTotals* totals) {
    return vornux_plan(id, callback, context, totals);
  });
}

// (excludes text, record, VornuxRuleExt): the parameters of a rule with its
// extension.
template <typename Record>
int32_t PopRuleWithExt(tromvel_call_handle call, std::string* excludes, Record* rule,
                       VornuxRuleExt* ext) {
  if (const int32_t status = PopText(call, excludes, kMaxExcludeText)) return status;
  if (const int32_t status = PopParams(call, rule, sizeof *rule, ext, sizeof *ext)) {
    return status;
  }
  // Whatever size the peer sent is replaced by that of the struct in hand, so the functions given
  // ext see the size of the memory they really get.
  ext->size = sizeof *ext;
  return 0;
}

int32_t VORNU_CALL PlanClearHandler(tromvel_call_handle call) {
  std::string excludes;
  ClearRule rule{};
  VornuxRuleExt ext{};
  if (const int32_t status = PopRuleWithExt(call, &excludes, &rule, &ext)) return status;
  // Capturing by reference is enough, as Reply calls the lambda before it returns.
  return Reply(call, [&](VornuxPlanCallback callback, void* context, VornuxPlanTotals* totals) {
    return vornux_plan_clear(&rule, &ext, excludes.c_str(), callback, context, totals);
  });
}

int32_t VORNU_CALL PlanBackupHandler(tromvel_call_handle call) {
  std::string excludes;
  BackupRule rule{};
  VornuxRuleExt ext{};
  if (const int32_t status = PopRuleWithExt(call, &excludes, &rule, &ext)) return status;
  return Reply(call, [&](VornuxPlanCallback callback, void* context, VornuxPlanTotals* totals) {
    return vornux_plan_backup(&rule, &ext, excludes.c_str(), callback, context, totals);
  });
}

// Add is a template argument, so each instance is a plain function that fits the procedure table.
// The record is replied as Add left it, and only on VORNU_OK; otherwise the result code is the
// whole reply.
template <typename Record, int32_t(VORNU_CALL* Add)(Record*, const VornuxRuleExt*, const char*)>
int32_t VORNU_CALL AddWithExt(tromvel_call_handle call) {
  std::string excludes;
  Record rule{};
  VornuxRuleExt ext{};
  if (const int32_t status = PopRuleWithExt(call, &excludes, &rule, &ext)) return status;
  const int32_t result = Add(&rule, &ext, excludes.c_str());
  PushInt(call, result);
  if (result == VORNU_OK) PushValue(call, &rule, sizeof rule);
  return 0;
}

template <typename Record,
          int32_t(VORNU_CALL* Update)(const Record*, const VornuxRuleExt*, const char*)>
int32_t VORNU_CALL UpdateWithExt(tromvel_call_handle call) {
  std::string excludes;
  Record rule{};
  VornuxRuleExt ext{};
  if (const int32_t status = PopRuleWithExt(call, &excludes, &rule, &ext)) return status;
  PushInt(call, Update(&rule, &ext, excludes.c_str()));
  return 0;
}

int32_t VORNU_CALL GetRuleExtHandler(tromvel_call_handle call) {
  int32_t id = 0;
  if (const int32_t status = PopParams(call, &id, 4)) return status;
  try {
    VornuxRuleExt ext{};
    // Asks for the text's length first, with no buffer; below 0 it is a failure code and the whole
    // reply. A length of 5 then makes a 6-byte buffer, one byte being for the terminating zero.
    const int32_t length = vornux_get_rule_ext(id, &ext, nullptr, 0);
    if (length < 0) {
      PushInt(call, length);
      return 0;
    }
    std::string excludes(static_cast<size_t>(length) + 1, '\0');
    vornux_get_rule_ext(id, &ext, excludes.data(), static_cast<uint32_t>(excludes.size()));
    PushInt(call, VORNU_OK);
    PushValue(call, &ext, sizeof ext);
    // Measured afresh up to the first zero byte and sent with it, so an empty text is one byte
    // long.
    PushValue(call, excludes.c_str(), static_cast<uint32_t>(std::strlen(excludes.c_str()) + 1));
    return 0;
  } catch (...) {
    return VORNU_FAIL;
  }
}

const Procedure kExtensionProcedures[] = {
    {"vornux_plan", &PlanHandler},
    {"vornux_plan_clear", &PlanClearHandler},
    {"vornux_plan_backup", &PlanBackupHandler},
    {"vornux_add_clear_ext", &AddWithExt<ClearRule, &vornux_add_clear_ext>},
    {"vornux_update_clear_ext", &UpdateWithExt<ClearRule, &vornux_update_clear_ext>},
    {"vornux_add_backup_ext", &AddWithExt<BackupRule, &vornux_add_backup_ext>},
    {"vornux_update_backup_ext", &UpdateWithExt<BackupRule, &vornux_update_backup_ext>},
    {"vornux_get_rule_ext", &GetRuleExtHandler},
};

}  // namespace

const Procedure* ExtensionProcedures(int* count) {
  *count = static_cast<int>(sizeof kExtensionProcedures / sizeof kExtensionProcedures[0]);
  return kExtensionProcedures;
}

}  // namespace vornu::remote
