/*
 * Works out how stored rules differ from wanted ones, and shows or carries out that difference.
 * PlanApply pairs the two sets by name, or by id for rules without an origin, and returns a list
 * of steps; DescribeSteps prints the list and RunSteps sends it to a RuleStoreAccess. The link
 * between runs is the origin kept in a rule's extension: Step writes the name there, and the next
 * PlanApply finds the rule by it.
 */
#include "rules_apply.h"

#include <cstring>
#include <map>
#include <set>

namespace vornu::cli {

namespace {

// The record in use depends on the kind, so backup must be set before an id is read or written.
int32_t RecordId(const TextRule& rule) { return rule.backup ? rule.archive.id : rule.clean.id; }

void SetRecordId(TextRule& rule, int32_t id) {
  (rule.backup ? rule.archive.id : rule.clean.id) = id;
}

// An empty origin means the rule did not come from text. The read is bounded, so a field without a
// terminator is handled too.
std::string Origin(const TextRule& rule) {
  return std::string(rule.ext.origin, strnlen(rule.ext.origin, sizeof rule.ext.origin));
}

void SetOrigin(TextRule& rule, const std::string& name) {
  // Clearing the whole field first removes the tail of a longer earlier name, and copying at most
  // one byte less than its size keeps a terminator at the end.
  std::memset(rule.ext.origin, 0, sizeof rule.ext.origin);
  std::memcpy(rule.ext.origin, name.data(), std::min(name.size(), sizeof rule.ext.origin - 1));
}

const char* KindName(const TextRule& rule) { return rule.backup ? "backup" : "clean"; }

// Every setting that differs, as "key: old -> new".
std::vector<std::string> Changes(const TextRule& from, const TextRule& to) {
  // The comparison is made on settings as they would be written to a file, not on raw records, so
  // only a difference that RuleSettings writes out counts as a change.
  std::map<std::string, std::string> before;
  for (const auto& [key, value] : RuleSettings(from)) before[key] = value;
  std::vector<std::string> changes;
  for (const auto& [key, value] : RuleSettings(to)) {
    const auto found = before.find(key);
    const std::string old = found == before.end() ? "(none)" : found->second;
    if (old != value) changes.push_back(key + ": " + old + " -> " + value);
    // Matched keys are taken out, so what is left in the map afterwards exists on the old side
    // only.
    if (found != before.end()) before.erase(found);
  }
  // A setting dropped from the text shows up here: keep_days going from 7 to unset reads
  // "keep_days: 7 -> (none)".
  for (const auto& [key, value] : before) changes.push_back(key + ": " + value + " -> (none)");
  return changes;
}

ApplyStep Step(ApplyStep::Kind kind, const TextRule& rule, int32_t stored_id,
               std::vector<std::string> changes = {}) {
  ApplyStep step{kind, rule, stored_id, std::move(changes)};
  // Without the name in its origin an added or updated rule would not be recognised as coming from
  // text on the next run. A removal keeps the stored rule as it is.
  if (kind != ApplyStep::Kind::kRemove) SetOrigin(step.rule, rule.name);
  return step;
}

}  // namespace

std::vector<TextRule> StoredAsText(const std::vector<ClearRule>& clean,
                                   const std::vector<BackupRule>& backup,
                                   const std::function<void(TextRule&)>& add_ext) {
  std::vector<TextRule> rules;
  for (const ClearRule& record : clean) {
    TextRule rule;
    rule.clean = record;
    // Must follow the record and the kind, because the callback may need the rule's id to look up
    // its extension.
    add_ext(rule);
    rules.push_back(std::move(rule));
  }
  for (const BackupRule& record : backup) {
    TextRule rule;
    rule.backup = true;
    rule.archive = record;
    add_ext(rule);
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::vector<TextRule> StoredRules(RuleStoreAccess& store) {
  std::vector<TextRule> rules = store.Stored();
  for (TextRule& rule : rules) {
    rule.name = Origin(rule);
    // Only rules without an origin get an id, which an export then carries: rule 7 becomes
    // "rule-7" with id 7, and PlanApply can find it again by that id.
    if (rule.name.empty()) {
      rule.name = "rule-" + std::to_string(RecordId(rule));
      rule.id = RecordId(rule);
    }
  }
  return rules;
}

std::vector<ApplyStep> PlanApply(const std::vector<TextRule>& wanted,
                                 const std::vector<TextRule>& stored) {
  // Both maps point into `stored`, which must outlive them; the steps hold copies, so the returned
  // plan does not depend on it.
  std::map<std::string, const TextRule*> from_text;  // by name
  std::map<int32_t, const TextRule*> by_id;
  for (const TextRule& rule : stored) {
    const std::string origin = Origin(rule);
    if (!origin.empty()) from_text[origin] = &rule;
    by_id[RecordId(rule)] = &rule;
  }
  std::vector<ApplyStep> updates;
  std::vector<ApplyStep> adds;
  std::vector<ApplyStep> removes;
  std::set<int32_t> claimed;
  for (const TextRule& rule : wanted) {
    const TextRule* found = nullptr;
    // The name wins over the id. Names in `wanted` are expected to be unique, since two equal ones
    // would pair with the same stored rule.
    if (const auto named = from_text.find(rule.name); named != from_text.end()) {
      found = named->second;
    } else if (rule.id) {
      // Exported from a rule the command made: it stays the command's, and
      // as it is, until the text differs from it.
      const auto same = by_id.find(*rule.id);
      // The id counts only while the stored rule has no origin and no earlier wanted rule has
      // taken it; otherwise the rule is added as new.
      if (same != by_id.end() && Origin(*same->second).empty() && !claimed.contains(*rule.id)) {
        found = same->second;
      }
    }
    if (found == nullptr) {
      adds.push_back(Step(ApplyStep::Kind::kAdd, rule, 0));
      continue;
    }
    const int32_t id = RecordId(*found);
    // Claimed before the kind is compared, so the sweep at the end does not remove the same rule a
    // second time.
    claimed.insert(id);
    // An update cannot turn one kind of record into the other, so the old rule is removed and a
    // new one added, the addition running first.
    if (found->backup != rule.backup) {
      removes.push_back(Step(ApplyStep::Kind::kRemove, *found, id));
      adds.push_back(Step(ApplyStep::Kind::kAdd, rule, 0));
      continue;
    }
    std::vector<std::string> changes = Changes(*found, rule);
    // An equal rule yields no step, so a second run over unchanged text plans nothing.
    if (changes.empty()) continue;
    updates.push_back(Step(ApplyStep::Kind::kUpdate, rule, id, std::move(changes)));
  }
  // Only rules with an origin are in this map, so a rule made by the command is not removed for
  // being absent from the text.
  for (const auto& [name, rule] : from_text) {
    if (!claimed.contains(RecordId(*rule))) {
      TextRule gone = *rule;
      gone.name = name;
      removes.push_back(Step(ApplyStep::Kind::kRemove, gone, RecordId(*rule)));
    }
  }
  // A failure half way leaves rules too many rather than too few.
  std::vector<ApplyStep> steps = std::move(updates);
  for (ApplyStep& step : adds) steps.push_back(std::move(step));
  for (ApplyStep& step : removes) steps.push_back(std::move(step));
  return steps;
}

std::string DescribeSteps(const std::vector<ApplyStep>& steps) {
  if (steps.empty()) return "nothing to change\n";
  std::string text;
  for (const ApplyStep& step : steps) {
    // An update of stored rule 5 reads "~ backup db, rule 5 (a.toml:3)", with its changed settings
    // indented below it. A removal names no place, as no text stands behind it.
    const std::string rule = std::string(KindName(step.rule)) + " " + step.rule.name;
    const std::string id = step.stored_id != 0 ? ", rule " + std::to_string(step.stored_id) : "";
    const std::string where = step.rule.where.empty() ? "" : " (" + step.rule.where + ")";
    switch (step.kind) {
      case ApplyStep::Kind::kAdd:
        text += "+ " + rule + where + "\n";
        break;
      case ApplyStep::Kind::kUpdate:
        text += "~ " + rule + id + where + "\n";
        for (const std::string& change : step.changes) text += "    " + change + "\n";
        break;
      case ApplyStep::Kind::kRemove:
        text += "- " + rule + id + "\n";
        break;
    }
  }
  return text;
}

// There is no rollback: steps done before a refusal stay done. Planning again against the store
// then yields just the remaining ones.
std::string RunSteps(RuleStoreAccess& store, std::vector<ApplyStep>& steps) {
  for (ApplyStep& step : steps) {
    int32_t result = 0;
    const char* verb = "";
    switch (step.kind) {
      case ApplyStep::Kind::kAdd:
        verb = "add";
        SetRecordId(step.rule, 0);
        result = store.Add(step.rule);
        break;
      case ApplyStep::Kind::kUpdate:
        verb = "update";
        // The rule came from text, so its record has to be given the id of the stored rule it
        // replaces.
        SetRecordId(step.rule, step.stored_id);
        result = store.Update(step.rule);
        break;
      case ApplyStep::Kind::kRemove:
        verb = "remove";
        result = store.Remove(step.stored_id);
        break;
    }
    // Zero is success; any other code ends the run with a text that names the step, its place and
    // the store's reasons.
    if (result == 0) continue;
    std::string text = std::string(verb) + " " + KindName(step.rule) + " " + step.rule.name +
                       (step.rule.where.empty() ? "" : " (" + step.rule.where + ")") +
                       ": refused (code " + std::to_string(result) + ")";
    for (const std::string& reason : store.Reasons()) text += "; " + reason;
    return text;
  }
  return "";
}

}  // namespace vornu::cli
