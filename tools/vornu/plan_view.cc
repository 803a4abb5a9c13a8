/*
 * Decodes a plan reply into a Plan and renders that as JSON or as a text table with a closing
 * summary. Check the result after ParsePlanReply, since anything but VORNU_OK leaves the totals
 * and items at their empty defaults. Both renderers share ActionName and DateTime but take reasons
 * from separate tables: PlanJson emits short keys, while ReasonText builds wording for people. No
 * state is kept between calls.
 */
#include "plan_view.h"

#include <cstdio>
#include <cstring>

#include "event_view.h"
#include "rule_view.h"

namespace vornu::cli {

namespace {

// Copies the bytes with memcpy because records follow paths of varying length, so the offset may
// not be aligned for T. The caller must first check that enough bytes remain.
template <typename T>
T Read(const std::string& chunk, size_t at) {
  T value;
  std::memcpy(&value, chunk.data() + at, sizeof value);
  return value;
}

// The decimal digits carry the fields: date 20240315 and time 905 give "2024-03-15 09:05". A zero
// date gives an empty string.
std::string DateTime(uint32_t date, uint32_t time) {
  if (date == 0) return "";
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u", date / 10000, date / 100 % 100,
                date % 100, time / 100, time % 100);
  return text;
}

}  // namespace

Plan ParsePlanReply(const Reply& reply) {
  Plan plan;
  plan.result = reply.Int(0);
  if (plan.result != VORNU_OK) return plan;
  plan.totals = reply.As<VornuxPlanTotals>(1);
  plan.left_out = reply.As<int64_t>(2);
  // Each value from index 3 on is a chunk of whole records: the item struct, a 4-byte path length,
  // then that many path bytes. A record can't continue in the next chunk.
  for (size_t v = 3; v < reply.values.size(); ++v) {
    const std::string& chunk = reply.values[v];
    size_t at = 0;
    while (at < chunk.size()) {
      if (chunk.size() - at < sizeof(VornuxPlanItem) + 4) {
        throw RemoteError("the service sent a malformed plan");
      }
      PlannedItem planned;
      planned.item = Read<VornuxPlanItem>(chunk, at);
      const auto length = Read<uint32_t>(chunk, at + sizeof(VornuxPlanItem));
      at += sizeof(VornuxPlanItem) + 4;
      // Comparing against the bytes that remain, instead of adding length to at, means a huge
      // length can't wrap around and pass. A zero length is accepted and gives an empty path.
      if (chunk.size() - at < length) throw RemoteError("the service sent a malformed plan");
      planned.path.assign(chunk, at, length);
      at += length;
      plan.items.push_back(std::move(planned));
    }
  }
  return plan;
}

std::string ActionName(uint32_t action) {
  switch (action) {
    case VORNUX_PLAN_DELETE_FILE:
      return "delete";
    case VORNUX_PLAN_DELETE_DIR:
      return "rmdir";
    case VORNUX_PLAN_PRUNE:
      return "prune";
    // Any value without its own case is shown as an archive.
    default:
      return "archive";
  }
}

std::string ReasonText(const VornuxPlanItem& item) {
  static const struct {
    uint32_t bit;
    const char* text;
  } kReasons[] = {
      {VORNUX_REASON_RETENTION, "retention"},
      {VORNUX_REASON_NAME, "name"},
      {VORNUX_REASON_AGE, "older than keep days"},
      {VORNUX_REASON_SIZE, "size"},
      {VORNUX_REASON_DATE, "date"},
      {VORNUX_REASON_TIME, "time of day"},
      {VORNUX_REASON_EMPTY_DIR, "empty directory"},
      {VORNUX_REASON_SOURCE, "in the source"},
  };
  std::string text;
  // Free space is handled apart from the table because its text carries the item's own figures,
  // and it comes first. The other reasons follow in table order, so the name and age bits together
  // give "name, older than keep days".
  if ((item.reasons & VORNUX_REASON_FREE_SPACE) != 0) {
    text = "free space " + HumanBytes(item.free_before) + " -> " + HumanBytes(item.free_after) +
           " of " + HumanBytes(item.free_wanted) + " wanted";
  }
  for (const auto& reason : kReasons) {
    if ((item.reasons & reason.bit) == 0) continue;
    if (!text.empty()) text += ", ";
    text += reason.text;
  }
  return text;
}

nlohmann::json PlanJson(const Plan& plan) {
  nlohmann::json items = nlohmann::json::array();
  for (const PlannedItem& planned : plan.items) {
    const VornuxPlanItem& item = planned.item;
    nlohmann::json reasons = nlohmann::json::array();
    static const struct {
      uint32_t bit;
      const char* name;
    } kNames[] = {
        {VORNUX_REASON_NAME, "name"},           {VORNUX_REASON_AGE, "age"},
        {VORNUX_REASON_SIZE, "size"},           {VORNUX_REASON_DATE, "date"},
        {VORNUX_REASON_TIME, "time"},           {VORNUX_REASON_FREE_SPACE, "free_space"},
        {VORNUX_REASON_EMPTY_DIR, "empty_dir"}, {VORNUX_REASON_RETENTION, "retention"},
        {VORNUX_REASON_SOURCE, "source"},
    };
    for (const auto& reason : kNames) {
      if ((item.reasons & reason.bit) != 0) reasons.push_back(reason.name);
    }
    // The JSON library turns a braced list into an object only when each element is a pair
    // starting with a string, so new fields must keep that shape. Sizes stay exact byte counts
    // here, unlike the rounded text in the table.
    nlohmann::json entry = {{"index", item.index},
                            {"action", ActionName(item.action)},
                            {"path", Utf8(planned.path.c_str())},
                            {"bytes", item.bytes},
                            {"modified", DateTime(item.date, item.time)},
                            {"reasons", reasons}};
    // These keys are absent, not zero, when free space played no part in choosing the item.
    if ((item.reasons & VORNUX_REASON_FREE_SPACE) != 0) {
      entry["free_before"] = item.free_before;
      entry["free_after"] = item.free_after;
      entry["free_wanted"] = item.free_wanted;
    }
    items.push_back(std::move(entry));
  }
  const VornuxPlanTotals& t = plan.totals;
  return {{"items", items},
          {"left_out", plan.left_out},
          {"totals",
           {{"files", t.files},
            {"dirs", t.dirs},
            {"pruned", t.pruned},
            {"archived", t.archived},
            {"bytes_freed", t.bytes_freed},
            {"bytes_archived", t.bytes_archived},
            {"disk_total", t.disk_total},
            {"disk_free", t.disk_free}}}};
}

std::string PlanText(const Plan& plan, const std::string& what) {
  std::vector<std::vector<std::string>> rows;
  for (const PlannedItem& planned : plan.items) {
    const VornuxPlanItem& item = planned.item;
    rows.push_back({std::to_string(item.index), ActionName(item.action), Utf8(planned.path.c_str()),
                    item.action == VORNUX_PLAN_DELETE_DIR ? "" : HumanBytes(item.bytes),
                    DateTime(item.date, item.time), ReasonText(item)});
  }
  std::string text;
  if (!rows.empty()) {
    text = FormatTable({"#", "ACTION", "PATH", "SIZE", "MODIFIED", "WHY"}, rows);
  }
  if (plan.left_out > 0) {
    text += "... and " + std::to_string(plan.left_out) + " more (too many to list)\n";
  }
  const VornuxPlanTotals& t = plan.totals;
  text += what + " would ";
  std::vector<std::string> parts;
  // The last condition covers a plan that does nothing, which then reads "delete 0 files and 0
  // directories" instead of leaving the sentence without an action.
  if (t.files != 0 || t.dirs != 0 || (t.pruned == 0 && t.archived == 0)) {
    parts.push_back("delete " + std::to_string(t.files) + " files and " + std::to_string(t.dirs) +
                    " directories");
  }
  if (t.pruned != 0) parts.push_back("prune " + std::to_string(t.pruned) + " archives");
  // The freed size goes on the last part so far, so this must run before the archive part is
  // added. With 3 files and 2 pruned archives it follows "prune 2 archives" and covers both; with
  // directories alone no size is shown. Either condition guarantees that a part exists for back()
  // to return.
  if (t.files != 0 || t.pruned != 0) parts.back() += " (" + HumanBytes(t.bytes_freed) + ")";
  if (t.archived != 0) {
    parts.push_back("archive " + std::to_string(t.archived) + " items (" +
                    HumanBytes(t.bytes_archived) + ")");
  }
  for (size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
  text += "; nothing was changed\n";
  // A zero disk total leaves the disk line out.
  if (t.disk_total != 0) {
    text += "disk: " + HumanBytes(t.disk_free) + " free of " + HumanBytes(t.disk_total) + "\n";
  }
  return text;
}

}  // namespace vornu::cli
