/*
 * Brings the rules held by this process's module in line with a directory of TOML files and
 * reports the outcome as log lines. ApplyRulesDir checks ownership and write access, reads the
 * files, plans against ModuleRules and runs the plan. Checks and reading are finished before the
 * first change, so a problem there leaves the rules untouched, whereas a refusal during the run
 * leaves the earlier steps in place.
 */
#include "rules_dir.h"

#include <memory>
#include <system_error>

#include "rules_apply.h"
#include "rules_text.h"
#include "supervisor.h"
#include "vornu.h"
#include "vornu_ext.h"

namespace vornu::cli {

namespace {

namespace fs = std::filesystem;

// The module of this process as the store; its refusals reach the
// service's log as its events do.
class ModuleRules : public RuleStoreAccess {
 public:
  std::vector<TextRule> Stored() override {
    return StoredAsText(CleanRules(), BackupRules(), &AddExt);
  }
  int32_t Add(TextRule& rule) override {
    // The record type selects the module call; excludes travel beside the extension as one
    // newline-separated text.
    return rule.backup ? vornux_add_backup_ext(&rule.archive, &rule.ext, rule.excludes.c_str())
                       : vornux_add_clear_ext(&rule.clean, &rule.ext, rule.excludes.c_str());
  }
  int32_t Update(const TextRule& rule) override {
    return rule.backup ? vornux_update_backup_ext(&rule.archive, &rule.ext, rule.excludes.c_str())
                       : vornux_update_clear_ext(&rule.clean, &rule.ext, rule.excludes.c_str());
  }
  int32_t Remove(int32_t id) override { return vornu_del_rule(id); }

 private:
  static void AddExt(TextRule& rule) {
    const int32_t id = rule.backup ? rule.archive.id : rule.clean.id;
    // Called first without a buffer to learn the length of the excludes, then again with one byte
    // more for the terminator, which the resize cuts off. A length of zero or less leaves excludes
    // empty.
    const int32_t length = vornux_get_rule_ext(id, &rule.ext, nullptr, 0);
    if (length > 0) {
      std::string excludes(static_cast<size_t>(length) + 1, '\0');
      vornux_get_rule_ext(id, &rule.ext, excludes.data(), static_cast<uint32_t>(excludes.size()));
      excludes.resize(static_cast<size_t>(length));
      rule.excludes = std::move(excludes);
    }
  }
};

// Why the directory or one of its rules files may not be trusted; empty
// when all may.
std::string Untrusted(const fs::path& dir) {
  // The directory comes first, because whoever may write it can replace the files in it.
  if (std::string why = RulesPathUntrusted(dir); !why.empty()) return why;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
    // Other files are not read as rules, so their owner and mode do not matter.
    if (entry.path().extension() != ".toml") continue;
    if (std::string why = RulesPathUntrusted(entry.path()); !why.empty()) return why;
  }
  return error ? dir.string() + ": " + error.message() : "";
}

}  // namespace

fs::path RulesDir(const std::string& configured, const std::string& config_path) {
  if (!configured.empty()) return fs::absolute(configured);
  // Made absolute before the parent is taken: a bare "vornu.conf" has an empty parent, and the
  // result would follow later changes of the working directory.
  return fs::absolute(config_path).parent_path() / "rules.d";
}

std::vector<std::string> ApplyRulesDir(const fs::path& dir) {
  std::error_code error;
  // Also taken when the path cannot be examined; no lines are returned, so nothing is logged.
  if (!fs::is_directory(dir, error)) return {};
  const std::string prefix = "rules " + dir.string() + ": ";
  if (const std::string why = Untrusted(dir); !why.empty()) {
    return {prefix + "not applied, " + why};
  }
  std::vector<TextRule> wanted;
  try {
    // A directory without rules is not the same as an absent one: the wanted list is empty, and
    // the plan removes the stored rules that came from text.
    wanted = ReadRules(dir.string());
  } catch (const RulesTextError& bad) {
    return {prefix + "not applied, " + bad.what()};
  }
  ModuleRules store;
  std::vector<ApplyStep> steps = PlanApply(wanted, store.Stored());
  std::vector<std::string> lines;
  if (steps.empty()) return {prefix + "nothing to change"};
  // The final newline goes because the whole diff is one log entry.
  std::string diff = DescribeSteps(steps);
  while (!diff.empty() && diff.back() == '\n') diff.pop_back();
  lines.push_back(prefix + "applying\n" + diff);
  // The diff is built beforehand, so the returned lines show the full plan even when the run stops
  // early.
  const std::string refused = RunSteps(store, steps);
  lines.push_back(prefix + (refused.empty() ? "applied" : "stopped: " + refused));
  return lines;
}

}  // namespace vornu::cli
