// What asks a running service to stop or to read its configuration again:
// on POSIX the signals SIGINT, SIGTERM and SIGHUP; on Windows the console's
// Ctrl-C, Ctrl-Break, close and shutdown events and the service control
// manager's requests. One file per platform: service_requests_posix.cc,
// service_requests_windows.cc.
#ifndef VORNU_TOOLS_VORNU_SERVICE_REQUESTS_H_
#define VORNU_TOOLS_VORNU_SERVICE_REQUESTS_H_

#include <string>

namespace vornu::cli {

struct ServiceRequest {
  bool reload = false;  // false: stop
  std::string cause;    // "SIGTERM", "Ctrl-C", "service stop" ...
};

// One per process, made before the service starts any thread: from then on
// the requests queue here instead of ending the process. Its end lets a
// request that waits for the service's end (a closing console, a shutdown)
// go on.
class ServiceRequests {
 public:
  // in_console: a logoff of the user ends the service as the console goes
  // (under the service manager it does not).
  explicit ServiceRequests(bool in_console = true);
  ~ServiceRequests();
  ServiceRequests(const ServiceRequests&) = delete;
  ServiceRequests& operator=(const ServiceRequests&) = delete;

  // Blocks until the next request.
  ServiceRequest Next();

  // Queues a request from inside the process (the service manager's stop
  // and parameter-change controls), from any thread.
  static void Post(const ServiceRequest& request);
};

}  // namespace vornu::cli

#endif  // VORNU_TOOLS_VORNU_SERVICE_REQUESTS_H_
