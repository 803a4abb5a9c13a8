// Where a client command looks for its service when --dir is not given.
#ifndef VORNU_TOOLS_VORNU_CLIENT_DIR_H_
#define VORNU_TOOLS_VORNU_CLIENT_DIR_H_

#include <string>

namespace vornu::cli {

// In this order: env_dir ($VORNU_DIR) when set; the `dir` of the [client]
// section of the configuration file config_path; the current directory when
// a service runs there (ServiceRunsIn); packaged_dir (the install prefix's
// service directory) when one runs there; the current directory.
std::string ClientDir(const char* env_dir, const std::string& config_path,
                      const std::string& packaged_dir);

}  // namespace vornu::cli

#endif  // VORNU_TOOLS_VORNU_CLIENT_DIR_H_
