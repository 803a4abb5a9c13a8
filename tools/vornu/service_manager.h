// The system's service manager, where the command installs itself as a
// service: Windows's service control manager. POSIX systems start the
// service from their own units (the package ships one), so there the
// functions say that there is none. One file per platform:
// service_manager_posix.cc, service_manager_windows.cc.
#ifndef VORNU_TOOLS_VORNU_SERVICE_MANAGER_H_
#define VORNU_TOOLS_VORNU_SERVICE_MANAGER_H_

#include <functional>
#include <string>

namespace vornu::cli {

// What `vornu service install` registers: the service runs
// `vornu service run` with these, every path absolute and quoted.
struct ServiceInstall {
  std::string name = "vornu";
  std::string dir = ".";
  std::string listen;      // empty: the directory's own endpoint
  std::string token_file;  // for a tcp endpoint
};

// Whether this system has a service manager the command can use.
bool HasServiceManager();

// Registers this executable as a service started at boot under the local
// system account; prints what it registered. The exit code: 0, or
// kExitFailed (the reason on stderr).
int InstallService(const ServiceInstall& install);
// Stops the service when it runs (waiting up to 60 s for it to stop) and
// removes it. The exit code as InstallService's.
int RemoveService(const std::string& name);

// Runs serve as the service `name` for the service manager, which started
// this process: serve gets the function that tells the manager the service
// is running. The manager's stop and shutdown requests come to serve as
// ServiceRequests (cause "service stop", "shutdown"), its parameter change
// as a reload. Returns serve's exit code once the manager has been told the
// service stopped, or kExitFailed when the process was not started by the
// manager.
int RunUnderServiceManager(const std::string& name,
                           const std::function<int(const std::function<void()>& ready)>& serve);

}  // namespace vornu::cli

#endif  // VORNU_TOOLS_VORNU_SERVICE_MANAGER_H_
