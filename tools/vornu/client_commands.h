// The client subcommands: each talks to a running service and returns the
// process exit code of exit_codes.h.
#ifndef VORNU_TOOLS_VORNU_CLIENT_COMMANDS_H_
#define VORNU_TOOLS_VORNU_CLIENT_COMMANDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rule_build.h"

namespace vornu::cli {

struct Connection {
  std::string endpoint;  // "unix:PATH" or "tcp:..."
  std::string token_file;
  bool json = false;
  bool verbose = false;  // run, backup, restore: every item done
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
// Every rule as text, to output ("" or "-": standard output).
int CmdExport(const Connection& c, const std::string& output);
// Makes the rules that came from text equal to the file or directory at
// path; dry_run shows the changes only.
int CmdApply(const Connection& c, const std::string& path, bool dry_run);

}  // namespace vornu::cli

#endif  // VORNU_TOOLS_VORNU_CLIENT_COMMANDS_H_
