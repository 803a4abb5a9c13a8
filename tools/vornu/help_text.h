// `vornu help [COMMAND...]` and the man page, both drawn from the
// command's own option tree, so that neither can drift from the parser.
#ifndef VORNU_TOOLS_VORNU_HELP_TEXT_H_
#define VORNU_TOOLS_VORNU_HELP_TEXT_H_

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vornu::cli {

// The help of the subcommand that path names below app ("add", "clean"),
// of app itself for an empty path; nullopt when there is no such command.
std::optional<std::string> CommandHelp(const CLI::App& app, const std::vector<std::string>& path);

// A bash completion script for app: every command's subcommands and flags.
std::string BashCompletion(const CLI::App& app);

// The manual page (roff) of app: its help, then every subcommand's.
std::string ManPage(const CLI::App& app, const std::string& version);

}  // namespace vornu::cli

#endif  // VORNU_TOOLS_VORNU_HELP_TEXT_H_
