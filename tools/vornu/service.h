// `vornu serve`: hosts the module in a working directory, keeps the
// scheduler running, serves remote calls and prints every message.
#ifndef VORNU_TOOLS_VORNU_SERVICE_H_
#define VORNU_TOOLS_VORNU_SERVICE_H_

#include <string>

namespace vornu::cli {

struct ServeOptions {
  std::string dir = ".";
  std::string listen;        // empty: unix:data/vornu.sock below dir
  std::string token_file;    // needed for tcp endpoints
  std::string socket_group;  // members may use the unix socket too (mode 0660)
  std::string rules_dir;     // empty: rules.d beside the configuration file
};

// Runs until SIGINT or SIGTERM; returns the process exit code.
int RunService(const ServeOptions& options);

// "YYYY-MM-DD HH:MM:SS.mmm" of now, local time.
std::string Timestamp();

}  // namespace vornu::cli

#endif  // VORNU_TOOLS_VORNU_SERVICE_H_
