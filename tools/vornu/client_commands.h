// The client subcommands: each talks to a running service and returns the
// process exit code of exit_codes.h.
#ifndef VORNU_TOOLS_VORNU_CLIENT_COMMANDS_H_
#define VORNU_TOOLS_VORNU_CLIENT_COMMANDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vornu::cli {

struct Connection {
  std::string endpoint;  // "unix:PATH" or "tcp:..."
  std::string token_file;
  bool json = false;
  bool verbose = false;  // run, backup, restore: every item done
};

// Rule flags as given; unset ones leave the record's value.
struct RuleFlags {
  std::optional<std::string> desc, path, source, target, ext, older_than, size, modified, time,
      min_free, keep_days, every, at, day, weekdays;
  bool disabled = false;
  bool enabled = false;
  bool dry_run = false;  // add: show the rule's plan, store nothing
  // Rule extensions (the side file).
  std::vector<std::string> exclude;
  bool clear_excludes = false;  // update: drop every --exclude given before
  std::optional<std::string> keep_last, free_scope;
  bool own_archives = false, any_bkp_names = false;
  bool keep_empty_dirs = false, remove_empty_dirs = false;
};

int CmdStatus(const Connection& c);
int CmdList(const Connection& c);
int CmdShow(const Connection& c, int32_t id);
int CmdAddClean(const Connection& c, const RuleFlags& flags);
int CmdAddBackup(const Connection& c, const RuleFlags& flags);
int CmdUpdate(const Connection& c, int32_t id, const RuleFlags& flags);
int CmdRemove(const Connection& c, int32_t id);
int CmdEnable(const Connection& c, int32_t id, bool enable);
int CmdRun(const Connection& c, int32_t id);
// What a run of rule id would do, from the service's plan of it.
int CmdPlan(const Connection& c, int32_t id);
int CmdBackup(const Connection& c, const std::string& source, const std::string& archive);
int CmdRestore(const Connection& c, const std::string& archive, const std::string& dir);
int CmdStop(const Connection& c);
int CmdPause(const Connection& c, bool pause);
int CmdWatch(const Connection& c);

}  // namespace vornu::cli

#endif  // VORNU_TOOLS_VORNU_CLIENT_COMMANDS_H_
