#include <windows.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "service_requests.h"

namespace vornu::cli {

namespace {

struct Queue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<ServiceRequest> requests;
  bool in_console = true;
  bool ended = false;  // the service has stopped: a waiting event may go on
};
Queue g_queue;

// A closing console, a logoff or a shutdown ends the process as soon as the
// handler returns: it waits until the service has stopped (the system
// allows a few seconds).
void PostAndWaitForEnd(const char* cause) {
  ServiceRequests::Post({false, cause});
  std::unique_lock<std::mutex> hold(g_queue.mutex);
  g_queue.changed.wait(hold, [] { return g_queue.ended; });
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      ServiceRequests::Post({false, "Ctrl-C"});
      return TRUE;
    case CTRL_BREAK_EVENT:
      ServiceRequests::Post({false, "Ctrl-Break"});
      return TRUE;
    case CTRL_CLOSE_EVENT:
      PostAndWaitForEnd("console closed");
      return TRUE;
    case CTRL_LOGOFF_EVENT:
      // Under the service manager any user's logoff comes here: not ours.
      if (g_queue.in_console) PostAndWaitForEnd("logoff");
      return TRUE;
    case CTRL_SHUTDOWN_EVENT:
      PostAndWaitForEnd("shutdown");
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

ServiceRequests::ServiceRequests(bool in_console) {
  {
    std::lock_guard<std::mutex> hold(g_queue.mutex);
    g_queue.requests.clear();
    g_queue.in_console = in_console;
    g_queue.ended = false;
  }
  SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
}

ServiceRequests::~ServiceRequests() {
  {
    std::lock_guard<std::mutex> hold(g_queue.mutex);
    g_queue.ended = true;
  }
  g_queue.changed.notify_all();
}

ServiceRequest ServiceRequests::Next() {
  std::unique_lock<std::mutex> hold(g_queue.mutex);
  g_queue.changed.wait(hold, [] { return !g_queue.requests.empty(); });
  ServiceRequest request = g_queue.requests.front();
  g_queue.requests.pop_front();
  return request;
}

void ServiceRequests::Post(const ServiceRequest& request) {
  {
    std::lock_guard<std::mutex> hold(g_queue.mutex);
    g_queue.requests.push_back(request);
  }
  g_queue.changed.notify_all();
}

}  // namespace vornu::cli
