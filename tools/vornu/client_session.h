// A connected client that sees the service's events while it works, for
// the reasons of a refusal.
#ifndef VORNU_TOOLS_VORNU_CLIENT_SESSION_H_
#define VORNU_TOOLS_VORNU_CLIENT_SESSION_H_

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client_commands.h"
#include "event_view.h"
#include "remote_api.h"
#include "remote_client.h"

namespace vornu::cli {

// Refusals that arrive as events while a call is made: rule checks and
// changes are the events outside any job.
class ReasonLog {
 public:
  void Add(const VornuxEvent& event) {
    if (event.scope != VORNUX_SCOPE_NONE || event.kind != VORNUX_KIND_ERROR) return;
    std::lock_guard<std::mutex> hold(mutex_);
    reasons_.push_back(ShownText(event));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> hold(mutex_);
    return std::exchange(reasons_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> reasons_;
};

// A connected client that sees the service's events while it works.
struct Session {
  explicit Session(const Connection& c) : client(c.endpoint, c.token_file) {}
  ReasonLog log;  // outlives the client, which stops deliveries as it goes
  RemoteClient client;

  void Listen() {
    client.SubscribeEvents([this](const VornuxEvent& event) { log.Add(event); });
  }
  // The reasons the service gave for a refusal just made.
  std::vector<std::string> Reasons() {
    client.Call(procedure::kFlush);
    return log.Take();
  }
};

}  // namespace vornu::cli

#endif  // VORNU_TOOLS_VORNU_CLIENT_SESSION_H_
