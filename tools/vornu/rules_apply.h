// Makes the stored rules equal to rules read from text: adds, updates and
// removes only rules that came from text (their extension's origin holds
// the name), and changes nothing for a rule that is already as written.
#ifndef VORNU_TOOLS_VORNU_RULES_APPLY_H_
#define VORNU_TOOLS_VORNU_RULES_APPLY_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rules_text.h"

namespace vornu::cli {

// Where the rules are kept: the module itself (the service) or a service
// reached through its remote procedures (the command). Results are the
// module's codes.
class RuleStoreAccess {
 public:
  virtual ~RuleStoreAccess() = default;
  // Every stored rule with its extension (origin included), names "rule-ID"
  // for those that did not come from text.
  virtual std::vector<TextRule> Stored() = 0;
  // Adds or replaces (rule's record id set) a rule with its extension.
  virtual int32_t Add(TextRule& rule) = 0;
  virtual int32_t Update(const TextRule& rule) = 0;
  virtual int32_t Remove(int32_t id) = 0;
  // Why the last refusal was made, if the store can tell.
  virtual std::vector<std::string> Reasons() { return {}; }
};

// Records of both kinds as rules, each extension filled by add_ext(rule).
std::vector<TextRule> StoredAsText(const std::vector<ClearRule>& clean,
                                   const std::vector<BackupRule>& backup,
                                   const std::function<void(TextRule&)>& add_ext);

// The rules as the store keeps them, named for export.
std::vector<TextRule> StoredRules(RuleStoreAccess& store);

struct ApplyStep {
  enum class Kind { kAdd, kUpdate, kRemove } kind;
  TextRule rule;                     // as it will be (kRemove: as it is)
  int32_t stored_id = 0;             // kUpdate, kRemove
  std::vector<std::string> changes;  // "key: old -> new"
};

// What applying `wanted` to `stored` does, in the order it is done.
std::vector<ApplyStep> PlanApply(const std::vector<TextRule>& wanted,
                                 const std::vector<TextRule>& stored);
// The diff a person reads: one line per step and per changed setting.
std::string DescribeSteps(const std::vector<ApplyStep>& steps);
// Carries the steps out; stops at the first refusal and returns its text
// ("" when every step was done).
std::string RunSteps(RuleStoreAccess& store, std::vector<ApplyStep>& steps);

}  // namespace vornu::cli

#endif  // VORNU_TOOLS_VORNU_RULES_APPLY_H_
