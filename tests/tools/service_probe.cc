// A stand-in for vornu.exe under the service manager: it installs and
// removes itself as the command does, and as the service it waits for its
// requests as `vornu serve` does, then writes the cause of its stop to
// DIR/stopped.txt.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "console.h"
#include "host_system.h"
#include "service_manager.h"
#include "service_requests.h"

namespace {

using vornu::cli::ServiceRequest;
using vornu::cli::ServiceRequests;

int Serve(const std::string& dir, const std::function<void()>& ready) {
  ServiceRequests requests(false);
  ready();
  std::string reloads;
  ServiceRequest request = requests.Next();
  for (; request.reload; request = requests.Next()) reloads += request.cause + "\n";
  std::ofstream(vornu::cli::PathOfUtf8(dir) / "stopped.txt", std::ios::binary)
      << reloads << request.cause << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = vornu::cli::Utf8Arguments(argc, argv);
  // probe install NAME DIR | probe remove NAME |
  // probe service run --name NAME --dir DIR
  if (args.size() == 4 && args[1] == "install") {
    vornu::cli::ServiceInstall install;
    install.name = args[2];
    install.dir = args[3];
    return vornu::cli::InstallService(install);
  }
  if (args.size() == 3 && args[1] == "remove") return vornu::cli::RemoveService(args[2]);
  if (args.size() == 7 && args[1] == "service" && args[2] == "run") {
    const std::string dir = args[6];
    return vornu::cli::RunUnderServiceManager(
        args[4], [&dir](const std::function<void()>& ready) { return Serve(dir, ready); });
  }
  vornu::cli::Err("service_probe: unknown arguments\n");
  return 2;
}
