/*
 * Returns at the first source that gives a directory, so the configuration file and the probes for
 * a running service are reached only when everything before them gave nothing.
 */
#include "client_dir.h"

#include <filesystem>
#include <map>

#include "host_system.h"
#include "service_dir.h"

namespace vornu::cli {

std::string ClientDir(const char* env_dir, const std::string& config_path,
                      const std::string& packaged_dir) {
  if (env_dir != nullptr && *env_dir != '\0') return env_dir;
  if (!config_path.empty()) {
    std::map<std::string, std::string> client = IniSection(config_path, "client");
    // operator[] yields an empty string for a missing key, so an absent `dir` falls through like
    // an empty one.
    if (!client["dir"].empty()) return client["dir"];
  }
  if (ServiceRunsIn(".")) return ".";
  if (!packaged_dir.empty() && ServiceRunsIn(PathOfUtf8(packaged_dir))) return packaged_dir;
  return ".";
}

}  // namespace vornu::cli
