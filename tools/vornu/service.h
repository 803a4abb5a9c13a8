// `vornu serve`: hosts the module in a working directory, keeps the
// scheduler running, serves remote calls and prints every message.
#ifndef VORNU_TOOLS_VORNU_SERVICE_H_
#define VORNU_TOOLS_VORNU_SERVICE_H_

#include <functional>
#include <string>

namespace vornu::cli {

struct ServeOptions {
  std::string dir = ".";     // UTF-8
  std::string listen;        // empty: the directory's endpoint (DefaultListenEndpoint)
  std::string token_file;    // needed for tcp endpoints
  std::string socket_group;  // members may use the unix socket too (mode 0660)
  std::string rules_dir;     // empty: rules.d beside the configuration file
  // Where the service's lines go (each whole, UTF-8, with a priority
  // prefix); null: stdout, in the console's encoding. A service without a
  // console (under the service manager) has one.
  std::function<void(const std::string&)> output;
  // Called once the service serves; the service manager learns it runs.
  std::function<void()> on_ready;
};

// Runs until a stop request (SIGINT or SIGTERM; on Windows Ctrl-C, the
// console's close, a shutdown or the service manager's stop), re-reading
// the configuration on SIGHUP (the service manager's parameter change);
// returns the process exit code.
int RunService(const ServeOptions& options);

// "YYYY-MM-DD HH:MM:SS.mmm" of now, local time.
std::string Timestamp();

}  // namespace vornu::cli

#endif  // VORNU_TOOLS_VORNU_SERVICE_H_
