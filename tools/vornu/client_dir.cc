#include "client_dir.h"

#include <ini.h>

#include <cstring>
#include <filesystem>
#include <system_error>

namespace vornu::cli {

namespace {

namespace fs = std::filesystem;

int OnClientValue(void* user, const char* section, const char* name, const char* value) {
  if (std::strcmp(section, "client") == 0 && std::strcmp(name, "dir") == 0) {
    *static_cast<std::string*>(user) = value;
  }
  return 1;
}

bool SocketIn(const fs::path& dir) {
  std::error_code ignored;
  return fs::is_socket(dir / "data" / "vornu.sock", ignored);
}

}  // namespace

std::string ClientDir(const char* env_dir, const std::string& config_path,
                      const std::string& packaged_dir) {
  if (env_dir != nullptr && *env_dir != '\0') return env_dir;
  std::string configured;
  std::error_code ignored;
  if (!config_path.empty() && fs::is_regular_file(config_path, ignored)) {
    ini_parse(config_path.c_str(), &OnClientValue, &configured);
    if (!configured.empty()) return configured;
  }
  if (SocketIn(".")) return ".";
  if (!packaged_dir.empty() && SocketIn(packaged_dir)) return packaged_dir;
  return ".";
}

}  // namespace vornu::cli
