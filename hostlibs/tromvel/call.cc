/*
 * Holds one received call from its raw body to its finished reply. Parse must succeed first: it
 * fills the name and the parameters, which Pop and PopString then copy out in order through one
 * shared cursor. Push collects reply values independently of that cursor, and TakeReply hands them
 * over. A failed pop leaves the cursor in place, so it can be repeated with other buffers.
 */
#include "call.h"

#include <cstring>

#include "connection.h"
#include "hostlib_api.h"

namespace tromvel {

IncomingCall::IncomingCall(std::shared_ptr<Connection> connection, uint32_t call_id,
                           std::vector<uint8_t> body, size_t pooled)
    : connection_(std::move(connection)),
      call_id_(call_id),
      body_(std::move(body)),
      pooled_(pooled) {
  // Holds the place of the count at offset 0, which TakeReply patches once the number of pushed
  // values is known.
  wire::AppendValueCount(reply_, 0);
}

IncomingCall::~IncomingCall() { connection_->ReleaseInput(pooled_); }

const wire::Value* IncomingCall::Param(size_t index) const {
  return index < params_.size() ? &params_[index] : nullptr;
}

bool IncomingCall::Parse() {
  std::string_view name;
  if (!wire::ParseCall(body_, name, params_)) return false;
  name_ = std::string(name);
  return true;
}

int32_t IncomingCall::Pop(Pairs pairs) {
  size_t wanted = 0;
  for (const Pair& pair : pairs) {
    const bool used = pair.data != nullptr || pair.size != 0;
    if (!used) continue;
    // Used pairs come first, each with a buffer.
    if (wanted != static_cast<size_t>(&pair - pairs.data()) || pair.data == nullptr) {
      // A gap is refused: with pairs 0 and 2 used, pair 2 is reached while wanted is still 1.
      return TROMVEL_BAD_ARGUMENT;
    }
    ++wanted;
  }
  if (wanted != params_.size() - next_param_) return TROMVEL_COUNT_MISMATCH;
  for (size_t i = 0; i < wanted; ++i) {
    if (params_[next_param_ + i].size() != pairs[i].size) return TROMVEL_SIZE_MISMATCH;
  }
  for (size_t i = 0; i < wanted; ++i) {
    const wire::Value& value = params_[next_param_ + i];
    if (!value.empty()) std::memcpy(const_cast<void*>(pairs[i].data), value.data(), value.size());
  }
  next_param_ += wanted;
  return 0;
}

int32_t IncomingCall::PopString(char* out, uint32_t size) {
  if (out == nullptr || size == 0) return TROMVEL_BAD_ARGUMENT;
  if (next_param_ >= params_.size()) return TROMVEL_COUNT_MISMATCH;
  const wire::Value& value = params_[next_param_];
  // The only zero must be the last byte: "ab" arrives as 3 bytes, needs size 3 or more and returns
  // 2.
  if (value.empty() || value.size() > size || value.back() != 0 ||
      std::memchr(value.data(), 0, value.size() - 1) != nullptr) {
    return TROMVEL_NOT_TEXT;
  }
  std::memcpy(out, value.data(), value.size());
  ++next_param_;
  return static_cast<int32_t>(value.size() - 1);
}

int32_t IncomingCall::Push(Pairs pairs) {
  uint64_t added = 0;
  uint32_t count = 0;
  for (const Pair& pair : pairs) {
    if (pair.data == nullptr && pair.size != 0) return TROMVEL_BAD_ARGUMENT;
    if (pair.data == nullptr) continue;
    // Summed in 64 bits, so six sizes near the uint32_t maximum cannot wrap and pass the limit
    // check.
    added += 4 + static_cast<uint64_t>(pair.size);
    ++count;
  }
  if (reply_overflow_ || reply_.size() + added > wire::kMaxBody ||
      reply_count_ + count > wire::kMaxValues) {
    // Stays set, so even a smaller later push fails until Rewind.
    reply_overflow_ = true;  // a cut reply would pass for a whole one
    return TROMVEL_TOO_LARGE;
  }
  for (const Pair& pair : pairs) {
    if (pair.data != nullptr) wire::AppendValue(reply_, pair.data, pair.size);
  }
  reply_count_ += count;
  return 0;
}

void IncomingCall::Rewind() {
  next_param_ = 0;
  reply_.clear();
  wire::AppendValueCount(reply_, 0);
  reply_count_ = 0;
  reply_overflow_ = false;
}

std::optional<std::vector<uint8_t>> IncomingCall::TakeReply() {
  if (reply_overflow_) return std::nullopt;
  wire::PatchValueCount(reply_, 0, reply_count_);
  // The move also takes the count's place with it; Rewind puts a new one in before further pushes.
  return std::move(reply_);
}

}  // namespace tromvel
