// The library's one runtime: registered procedures, the listener, every
// connection by peer handle, and the workers that run incoming calls.
#ifndef VORNU_HOSTLIBS_TROMVEL_RUNTIME_H_
#define VORNU_HOSTLIBS_TROMVEL_RUNTIME_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "call.h"
#include "connection.h"
#include "hostlib_api.h"
#include "socket.h"
#include "worker_pool.h"

namespace tromvel {

inline constexpr uint32_t kDefaultCallTimeoutMs = 10000;
inline constexpr size_t kWorkerThreads = 8;
inline constexpr size_t kMaxAcceptedPeers = 64;

class Runtime {
 public:
  static Runtime& Instance();
  ~Runtime();

  int32_t Register(const char* name, RemoteHandler handler);
  int32_t Listen(const char* endpoint, const char* token_file);
  // The group whose members may also use the next unix listener; null or
  // "" for none. -1 for a group that does not exist.
  int32_t SetSocketGroup(const char* group);
  int32_t Shutdown();
  int32_t BoundEndpoint(char* out, uint32_t size);

  tromvel_peer Connect(const char* endpoint, const char* token_file);
  void ClosePeer(tromvel_peer peer);
  // Null for a handle that names no open connection (closed, or never one).
  std::shared_ptr<Connection> FindPeer(tromvel_peer peer);
  tromvel_peer PeerOf(const Connection& connection);

  void Deliver(std::unique_ptr<IncomingCall> call);
  void SetCallTimeout(uint32_t milliseconds);
  int CallTimeout() const { return static_cast<int>(call_timeout_ms_.load()); }

 private:
  struct Peer {
    std::shared_ptr<Connection> connection;
    std::thread reader;
    bool accepted = false;
  };

  Runtime() = default;
  // Handles are numbers, never reused and never addresses, so a handle kept
  // after its connection went (a subscriber's) is safe to ask about.
  tromvel_peer AddPeer(std::shared_ptr<Connection> connection, bool accepted);
  void Reap(uintptr_t id);
  void AcceptLoop(Listener& listener, std::optional<std::string> token);
  void RunCall(IncomingCall& call);
  RemoteHandler FindProcedure(const std::string& name);

  std::shared_mutex procedures_mutex_;
  std::unordered_map<std::string, RemoteHandler> procedures_;

  std::mutex serve_mutex_;  // Listen and Shutdown
  std::optional<uint32_t> socket_group_;
  std::unique_ptr<Listener> listener_;
  std::thread acceptor_;

  std::mutex peers_mutex_;
  std::unordered_map<uintptr_t, Peer> peers_;
  uintptr_t next_peer_id_ = 1;
  size_t accepted_peers_ = 0;

  std::atomic<uint32_t> call_timeout_ms_{kDefaultCallTimeoutMs};
  WorkerPool workers_{kWorkerThreads};
};

}  // namespace tromvel

#endif  // VORNU_HOSTLIBS_TROMVEL_RUNTIME_H_
