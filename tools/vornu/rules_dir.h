// The service's rules directory (rules.d beside its configuration, or the
// one given to `vornu serve --rules-dir`): every *.toml file in it applied
// at start and on SIGHUP, as `vornu apply DIR` would.
#ifndef VORNU_TOOLS_VORNU_RULES_DIR_H_
#define VORNU_TOOLS_VORNU_RULES_DIR_H_

#include <filesystem>
#include <string>
#include <vector>

namespace vornu::cli {

// The directory the service applies: `configured`, or rules.d beside the
// configuration file.
std::filesystem::path RulesDir(const std::string& configured, const std::string& config_path);

// Applies dir to the module's rules; an absent directory changes nothing.
// A malformed file, or a file or directory that a user other than root and
// the service's own may write, changes nothing at all. Returns the lines
// for the service's log.
std::vector<std::string> ApplyRulesDir(const std::filesystem::path& dir);

// Empty when path is owned by root or this process's user and only its
// owner may write it; else why not.
std::string RulesPathUntrusted(const std::filesystem::path& path);

}  // namespace vornu::cli

#endif  // VORNU_TOOLS_VORNU_RULES_DIR_H_
