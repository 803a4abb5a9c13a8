// The library's one runtime: registered procedures, the listener, every
// connection by peer handle, the I/O thread that drives them, and the
// workers that run incoming calls.
#ifndef VORNU_HOSTLIBS_TROMVEL_RUNTIME_H_
#define VORNU_HOSTLIBS_TROMVEL_RUNTIME_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "byte_budget.h"
#include "call.h"
#include "connection.h"
#include "hostlib_api.h"
#include "io_loop.h"
#include "listener.h"
#include "worker_pool.h"

namespace tromvel {

inline constexpr uint32_t kDefaultCallTimeoutMs = 10000;
inline constexpr size_t kWorkerThreads = 8;
// I/O threads; each connection is driven by one of them for its life.
inline constexpr size_t kIoThreads = 2;
// Peers that greeted soundly, served at once.
inline constexpr size_t kMaxAdmittedPeers = 64;
// Accepted peers that have not greeted yet; past this the oldest of them is
// closed, so a flood of bare connections costs a real client at most one
// retry and never a place among the admitted.
inline constexpr size_t kMaxGreetingPeers = 16;
// Bytes of large call bodies held at once, over every peer: a frame being
// read, or a call waiting for or in its handler.
inline constexpr size_t kInputPoolBytes = 24u << 20;
// Bytes queued for writing, over every peer; when full, the peer with the
// most queued is closed.
inline constexpr size_t kOutputPoolBytes = 32u << 20;

class Runtime final : public ConnectionOwner {
 public:
  static Runtime& Instance();
  ~Runtime();

  int32_t Register(const char* name, RemoteHandler handler);
  int32_t RegisterQuick(const char* name, RemoteHandler handler);
  int32_t Listen(const char* endpoint, const char* token_file);
  // The group whose members may also use the next unix listener; null or
  // "" for none. -1 for a group that does not exist.
  int32_t SetSocketGroup(const char* group);
  void SetPolicy(tromvel_policy_fn policy, void* context);
  int32_t Shutdown();
  int32_t BoundEndpoint(char* out, uint32_t size);

  tromvel_peer Connect(const char* endpoint, const char* token_file);
  void ClosePeer(tromvel_peer peer);
  // Null for a handle that names no open connection (closed, or never one).
  std::shared_ptr<Connection> FindPeer(tromvel_peer peer);
  tromvel_peer PeerOf(const Connection& connection);

  void SetCallTimeout(uint32_t milliseconds);
  int CallTimeout() const { return static_cast<int>(call_timeout_ms_.load()); }

  // ConnectionOwner
  bool OnGreeted(Connection& connection) override;
  void OnCall(std::unique_ptr<IncomingCall> call) override;
  void OnClosed(Connection& connection) override;
  ByteBudget& InputPool() override { return input_pool_; }
  ByteBudget& OutputPool() override { return output_pool_; }
  void ShedLargestQueue() override;

 private:
  struct Peer {
    std::shared_ptr<Connection> connection;
    bool admitted = false;
  };
  struct Procedure {
    RemoteHandler handler = nullptr;
    RemoteHandler quick = nullptr;  // may answer on the I/O thread
  };

  Runtime() = default;
  // Handles are numbers, never reused and never addresses, so a handle kept
  // after its connection went (a subscriber's) is safe to ask about.
  tromvel_peer AddPeer(const std::shared_ptr<Connection>& connection);
  void OnAccept(std::unique_ptr<Stream> stream, PeerIdentity peer,
                const std::optional<std::string>& token);
  void RunCall(IncomingCall& call);
  // On the I/O thread: true when the call was answered by its procedure's
  // quick handler (or refused); false when it goes to a worker.
  bool AnsweredQuickly(IncomingCall& call);
  // 0 when the call may run, else the refusal's status.
  int32_t Refusal(IncomingCall& call);
  // Sends the reply of a handler that returned status.
  void SendHandlerReply(IncomingCall& call, int32_t status);
  Procedure FindProcedure(const std::string& name);

  // Declared first, destroyed last: connections give their bytes back.
  ByteBudget input_pool_{kInputPoolBytes};
  ByteBudget output_pool_{kOutputPoolBytes};

  std::shared_mutex procedures_mutex_;
  std::unordered_map<std::string, Procedure> procedures_;
  tromvel_policy_fn policy_ = nullptr;  // under procedures_mutex_
  void* policy_context_ = nullptr;

  std::mutex serve_mutex_;  // Listen and Shutdown
  std::optional<uint32_t> socket_group_;
  std::shared_ptr<Listener> listener_;

  std::mutex peers_mutex_;
  std::unordered_map<uintptr_t, Peer> peers_;
  std::deque<uintptr_t> greeting_;  // accepted, not yet admitted, oldest first
  uintptr_t next_peer_id_ = 1;
  size_t admitted_peers_ = 0;
  bool serving_ = false;  // between Listen and Shutdown

  std::mutex calls_mutex_;
  std::condition_variable calls_done_;
  // Calls of accepted peers posted and not done; calls_done_ is told, under
  // calls_mutex_, when it reaches 0.
  std::atomic<size_t> served_calls_{0};

  std::atomic<uint32_t> call_timeout_ms_{kDefaultCallTimeoutMs};
  WorkerPool workers_{kWorkerThreads};
  // The next connection's I/O thread, in turn.
  asio::io_context& NextLoop();

  IoLoop loops_[kIoThreads];
  std::atomic<size_t> next_loop_{0};
};

}  // namespace tromvel

#endif  // VORNU_HOSTLIBS_TROMVEL_RUNTIME_H_
