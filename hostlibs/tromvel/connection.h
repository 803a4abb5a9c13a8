// One stream connection. It carries calls both ways: the other side's calls
// go to the runtime's workers, replies to our calls wake their callers,
// matched by call id. All reading and writing runs on the I/O thread; other
// threads only queue frames, so a peer that reads or writes slowly (or not
// at all) holds up nobody but its own callers.
#ifndef VORNU_HOSTLIBS_TROMVEL_CONNECTION_H_
#define VORNU_HOSTLIBS_TROMVEL_CONNECTION_H_

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "call.h"
#include "stream.h"
#include "wire.h"

namespace tromvel {

class Connection;

// How long a peer may pause inside a frame, and the write bound.
inline constexpr int kStallTimeoutMs = 5000;
inline constexpr int kWriteTimeoutMs = 10000;
// An accepted peer must have greeted within this; a connecting side waits
// as long for the welcome.
inline constexpr int kGreetingTimeoutMs = 2000;
// Calls of one peer being handled at once; its reading waits beyond that.
inline constexpr int kMaxCallsInFlight = 16;
// Bodies up to this size are read at once; a larger one first takes its
// length from the runtime's input pool (reading waits until it can).
inline constexpr size_t kSmallBody = 16 * 1024;
// Bytes queued for one peer that it has not read yet; past this the peer is
// closed. One whole largest frame fits.
inline constexpr size_t kMaxQueuedPerPeer = wire::kMaxBody + 64 * 1024;

// What a connection needs of the runtime; called on the I/O thread unless
// said otherwise.
class ConnectionOwner {
 public:
  // An accepted peer greeted soundly: false when it may not be admitted.
  virtual bool OnGreeted(Connection& connection) = 0;
  virtual void OnCall(std::unique_ptr<IncomingCall> call) = 0;
  virtual void OnClosed(Connection& connection) = 0;
  // Any thread: the pools every connection shares.
  virtual class ByteBudget& InputPool() = 0;
  virtual class ByteBudget& OutputPool() = 0;
  // Any thread: the output pool is full; closes the peer with the most
  // bytes queued.
  virtual void ShedLargestQueue() = 0;

 protected:
  ~ConnectionOwner() = default;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Side { kAccepted, kConnected };

  // expected_token: an accepted TCP peer must present it in its greeting.
  Connection(asio::io_context& context, std::unique_ptr<Stream> stream, Side side,
             PeerIdentity peer, std::optional<std::string> expected_token, ConnectionOwner& owner);
  ~Connection();

  bool connected() const { return connected_.load(); }
  Side side() const { return side_; }
  // Set before Start; fixed after the greeting.
  const PeerIdentity& peer() const { return peer_; }
  uintptr_t peer_id() const { return peer_id_; }
  void set_peer_id(uintptr_t id) { peer_id_ = id; }
  // Bytes queued and not yet written.
  size_t queued_bytes();

  // Starts reading (an accepted peer's greeting deadline runs from here).
  void Start();
  // Any thread, idempotent: wakes every waiting caller; the stream closes
  // on the I/O thread. drain: frames already queued (a welcome, a reply)
  // are written first, within the write bound.
  void Close(bool drain = false);

  // Connecting side, any thread but the I/O one: greets and waits for the
  // welcome.
  bool Introduce(const std::string& token, int timeout_ms);

  // Any thread but the I/O one. Null when the connection closes or no reply
  // comes within timeout_ms; the last closes the connection, as the peer is
  // stuck.
  std::unique_ptr<CallResult> Call(std::string_view name, std::span<const wire::Value> params,
                                   int timeout_ms);
  // Any thread: queues the reply; false when the connection is closed (or
  // closes because the reply is over its bound).
  bool SendReply(uint32_t call_id, int32_t status, uint8_t error, std::vector<uint8_t> values);

  // Accounting of incoming calls handed to the workers (any thread).
  void CallFinished();
  // An incoming call's body that came from the input pool was freed.
  void ReleaseInput(size_t pooled);

 private:
  struct Pending {
    std::unique_ptr<CallResult> result;
    std::atomic<bool> done{false};  // set under mutex_, after result
  };
  struct OutFrame {
    uint8_t header[wire::kHeaderSize];
    std::vector<uint8_t> body;
    size_t skip = 0;  // bytes of it written before it was queued
    size_t size() const { return sizeof header + body.size(); }
  };
  enum class Stage { kHeader, kBody };

  bool Queue(const wire::FrameHeader& header, std::vector<uint8_t> body);
  // I/O thread from here on.
  void WriteQueued();
  void ReadNext();
  void OnRead(const std::error_code& error, size_t got);
  // Takes frames from the read-ahead buffer; false when the connection must
  // close.
  bool Consume();
  bool BeginBody();
  bool TakeFrame();
  bool TakeGreeting();
  bool TakeCall();
  bool TakeReply();
  void ArmReadDeadline(int timeout_ms);
  void Resume();
  void CloseOnLoop();

  asio::io_context& context_;
  std::unique_ptr<Stream> stream_;
  const Side side_;
  PeerIdentity peer_;
  const std::optional<std::string> expected_token_;
  ConnectionOwner& owner_;
  std::atomic<bool> connected_{true};
  uintptr_t peer_id_ = 0;

  // Reading state, I/O thread only.
  std::unique_ptr<uint8_t[]> in_;
  size_t in_begin_ = 0;
  size_t in_end_ = 0;
  Stage stage_ = Stage::kHeader;
  wire::FrameHeader header_{};
  std::vector<uint8_t> body_;
  size_t body_pooled_ = 0;  // of body_, taken from the input pool
  bool reading_ = false;    // a read is pending
  bool waiting_for_pool_ = false;
  bool greeted_ = false;
  bool stream_closed_ = false;
  asio::steady_timer read_deadline_;
  asio::steady_timer write_deadline_;

  std::mutex out_mutex_;  // the queue
  std::deque<OutFrame> out_;
  size_t out_bytes_ = 0;
  size_t out_in_flight_ = 0;  // frames at the queue's front being written
  bool writing_ = false;
  bool draining_ = false;

  std::mutex mutex_;  // the fields below
  std::condition_variable changed_;
  std::unordered_map<uint32_t, Pending*> pending_;
  uint32_t next_call_id_ = 1;
  int calls_in_flight_ = 0;
  // Set by the I/O thread, cleared by a worker, both under mutex_; read
  // without it by the I/O thread (a stale true is mended by the Resume that
  // follows the clearing).
  std::atomic<bool> paused_for_calls_{false};
  bool welcomed_ = false;  // connecting side: the welcome came
};

}  // namespace tromvel

#endif  // VORNU_HOSTLIBS_TROMVEL_CONNECTION_H_
