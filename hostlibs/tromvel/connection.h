// One stream connection. It carries calls both ways: the other side's calls
// go to the runtime's workers, replies to our calls wake their callers,
// matched by call id.
#ifndef VORNU_HOSTLIBS_TROMVEL_CONNECTION_H_
#define VORNU_HOSTLIBS_TROMVEL_CONNECTION_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "call.h"
#include "socket.h"
#include "wire.h"

namespace tromvel {

class Runtime;

// How long a peer may pause inside a frame, and the write and greeting bounds.
inline constexpr int kStallTimeoutMs = 5000;
inline constexpr int kWriteTimeoutMs = 10000;
inline constexpr int kGreetingTimeoutMs = 5000;
// Calls of one peer being handled at once; its reading waits beyond that.
inline constexpr int kMaxCallsInFlight = 16;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // expected_token: an accepted TCP peer must present it in its greeting.
  Connection(Socket socket, std::optional<std::string> expected_token);

  bool connected() const { return connected_.load(); }
  // The peer handle naming this connection; set before its reader starts.
  uintptr_t peer_id() const { return peer_id_; }
  void set_peer_id(uintptr_t id) { peer_id_ = id; }
  // Idempotent: wakes the reader and every waiting caller.
  void Close();

  // Connecting side, before Serve: greets and waits for the welcome.
  bool Introduce(const std::string& token);
  // Accepting side: waits for a greeting with the right token and welcomes.
  bool Admit();
  // The reader: runs until the connection closes.
  void Serve(Runtime& runtime);

  // Null when the connection closes, cannot be written, or no reply comes
  // within timeout_ms; the last closes the connection, as the peer is stuck.
  std::unique_ptr<CallResult> Call(std::string_view name, std::span<const wire::Value> params,
                                   int timeout_ms);
  bool SendReply(uint32_t call_id, int32_t status, uint8_t error, std::span<const uint8_t> values);

  // Accounting of incoming calls handed to the workers.
  void CallFinished();
  // Returns once no incoming call of this connection is being handled.
  void WaitIdle();

 private:
  struct Pending {
    std::unique_ptr<CallResult> result;
    std::atomic<bool> done{false};  // set under mutex_, after result
  };

  bool Send(const wire::FrameHeader& header, std::span<const uint8_t> body);
  // first_byte_timeout_ms bounds the wait for a frame to begin (-1: idle is
  // fine); once begun, each part must come within kStallTimeoutMs.
  bool ReadFrame(wire::FrameHeader& header, std::vector<uint8_t>& body, int first_byte_timeout_ms);
  // Exactly size bytes, through the read-ahead buffer, within timeout_ms.
  IoStatus Receive(uint8_t* out, size_t size, int timeout_ms);
  bool TakeReply(const wire::FrameHeader& header, std::vector<uint8_t> body);
  bool TakeCall(Runtime& runtime, const wire::FrameHeader& header, std::vector<uint8_t> body);

  Socket socket_;
  // Read ahead of the frame being taken, so that a frame that arrived whole
  // costs one read; only the reading thread touches it.
  std::unique_ptr<uint8_t[]> in_;
  size_t in_begin_ = 0;
  size_t in_end_ = 0;
  const std::optional<std::string> expected_token_;
  std::atomic<bool> connected_{true};
  uintptr_t peer_id_ = 0;
  std::mutex write_mutex_;
  std::mutex mutex_;  // the fields below
  std::condition_variable changed_;
  std::unordered_map<uint32_t, Pending*> pending_;
  uint32_t next_call_id_ = 1;
  int calls_in_flight_ = 0;
};

}  // namespace tromvel

#endif  // VORNU_HOSTLIBS_TROMVEL_CONNECTION_H_
