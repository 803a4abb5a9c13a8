// One incoming call as a handler sees it (the call handle), and one result
// of an outgoing call as a caller sees it.
#ifndef VORNU_HOSTLIBS_TROMVEL_CALL_H_
#define VORNU_HOSTLIBS_TROMVEL_CALL_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wire.h"

namespace tromvel {

class Connection;

// Up to six (data, size) pairs of the C interface; (null, 0) is unused.
struct Pair {
  const void* data;
  uint32_t size;
};
using Pairs = std::span<const Pair, 6>;

class IncomingCall {
 public:
  // pooled: bytes of the body taken from the input pool, given back when
  // the call is destroyed.
  IncomingCall(std::shared_ptr<Connection> connection, uint32_t call_id, std::vector<uint8_t> body,
               size_t pooled);
  ~IncomingCall();
  IncomingCall(const IncomingCall&) = delete;
  IncomingCall& operator=(const IncomingCall&) = delete;
  // False when the body is not a well-formed call.
  bool Parse();

  const std::string& name() const { return name_; }
  uint32_t call_id() const { return call_id_; }
  Connection& connection() const { return *connection_; }
  const std::shared_ptr<Connection>& shared_connection() const { return connection_; }

  // The remaining parameters, all at once, each into its pair's buffer.
  // Copies nothing unless every count and size matches.
  int32_t Pop(Pairs pairs);
  // The next parameter, which must be one zero-terminated text of at most
  // size bytes; returns its length without the zero.
  int32_t PopString(char* out, uint32_t size);
  int32_t Push(Pairs pairs);

  // The i-th parameter (0-based) without taking it; null past the last.
  const wire::Value* Param(size_t index) const;

  // Forgets what was popped and pushed: the call as it was read.
  void Rewind();

  // The reply's value list, or nullopt when a push overflowed the limit.
  std::optional<std::vector<uint8_t>> TakeReply();

 private:
  std::shared_ptr<Connection> connection_;
  uint32_t call_id_;
  std::vector<uint8_t> body_;
  size_t pooled_;
  std::string name_;
  std::vector<wire::Value> params_;
  size_t next_param_ = 0;
  std::vector<uint8_t> reply_;
  uint32_t reply_count_ = 0;
  bool reply_overflow_ = false;
};

struct CallResult {
  int32_t status = 0;
  uint8_t error = 0;
  std::vector<uint8_t> body;
  std::vector<wire::Value> values;  // views into body
};

}  // namespace tromvel

#endif  // VORNU_HOSTLIBS_TROMVEL_CALL_H_
