#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "service_requests.h"

namespace vornu::cli {

namespace {

sigset_t ServiceSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

}  // namespace

// Blocked in every thread started from here on, so that the waiting thread
// alone receives them through sigwait.
ServiceRequests::ServiceRequests(bool /*in_console*/) {
  const sigset_t signals = ServiceSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// They stay blocked: a second SIGTERM during the stop ends nothing early.
ServiceRequests::~ServiceRequests() = default;

ServiceRequest ServiceRequests::Next() {
  const sigset_t signals = ServiceSignals();
  int signal_number = 0;
  if (sigwait(&signals, &signal_number) != 0) return {false, "sigwait failed"};
  switch (signal_number) {
    case SIGHUP:
      return {true, "SIGHUP"};
    case SIGINT:
      return {false, "SIGINT"};
    default:
      return {false, "SIGTERM"};
  }
}

void ServiceRequests::Post(const ServiceRequest& request) {
  kill(getpid(), request.reload ? SIGHUP : SIGTERM);
}

}  // namespace vornu::cli
