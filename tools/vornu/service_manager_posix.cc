/*
 * Answers for systems where the command cannot install itself: HasServiceManager returns false,
 * while installing, removing and running all print the same hint and return kExitFailed, and serve
 * is not called.
 */
#include "console.h"
#include "exit_codes.h"
#include "service_manager.h"

namespace vornu::cli {

namespace {
int NoServiceManager() {
  Err("vornu: this system has no service manager the command installs itself in; start `vornu "
      "serve` from the system's own units (the package ships vornu.service)\n");
  return kExitFailed;
}
}  // namespace

bool HasServiceManager() { return false; }

int InstallService(const ServiceInstall& /*install*/) { return NoServiceManager(); }

int RemoveService(const std::string& /*name*/) { return NoServiceManager(); }

int RunUnderServiceManager(const std::string& /*name*/,
                           const std::function<int(const std::function<void()>&)>& /*serve*/) {
  return NoServiceManager();
}

}  // namespace vornu::cli
