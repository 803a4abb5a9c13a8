#include "connection.h"

#include <algorithm>
#include <chrono>

#include "runtime.h"

namespace tromvel {

namespace {

// Bodies grow as their bytes arrive, never ahead by more than this: a length
// a peer claims costs nothing until the bytes are there.
constexpr size_t kReadChunk = 64 * 1024;

wire::FrameHeader MakeHeader(wire::Kind kind, uint32_t call_id, size_t body_length) {
  wire::FrameHeader header{};
  header.magic = wire::kMagic;
  header.version = wire::kVersion;
  header.kind = static_cast<uint8_t>(kind);
  header.call_id = call_id;
  header.body_length = static_cast<uint32_t>(body_length);
  return header;
}

// Compares without an early exit, so timing tells nothing of the token.
bool TokensMatch(std::span<const uint8_t> given, const std::string& expected) {
  uint8_t difference = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    const uint8_t byte = i < given.size() ? given[i] : 0;
    difference |= static_cast<uint8_t>(byte ^ static_cast<uint8_t>(expected[i]));
  }
  return difference == 0;
}

}  // namespace

Connection::Connection(Socket socket, std::optional<std::string> expected_token)
    : socket_(std::move(socket)), expected_token_(std::move(expected_token)) {}

void Connection::Close() {
  connected_.store(false);
  ShutdownSocket(socket_);
  std::lock_guard<std::mutex> hold(mutex_);
  changed_.notify_all();
}

bool Connection::Send(const wire::FrameHeader& header, std::span<const uint8_t> body) {
  uint8_t encoded[wire::kHeaderSize];
  wire::EncodeHeader(header, encoded);
  const std::span<const uint8_t> parts[2] = {encoded, body};
  bool written = false;
  {
    std::lock_guard<std::mutex> hold(write_mutex_);
    written = connected() && WriteAll(socket_, parts, kWriteTimeoutMs);
  }
  if (!written) Close();  // a half-written frame leaves the stream unusable
  return written;
}

bool Connection::ReadFrame(wire::FrameHeader& header, std::vector<uint8_t>& body,
                           int first_byte_timeout_ms) {
  uint8_t encoded[wire::kHeaderSize];
  if (ReadExact(socket_, encoded, 1, first_byte_timeout_ms) != IoStatus::kOk ||
      ReadExact(socket_, encoded + 1, sizeof encoded - 1, kStallTimeoutMs) != IoStatus::kOk) {
    return false;
  }
  header = wire::DecodeHeader(encoded);
  if (!wire::HeaderIsSound(header)) return false;
  body.clear();
  while (body.size() < header.body_length) {
    const size_t have = body.size();
    const size_t chunk = std::min<size_t>(kReadChunk, header.body_length - have);
    body.resize(have + chunk);
    if (ReadExact(socket_, body.data() + have, chunk, kStallTimeoutMs) != IoStatus::kOk) {
      return false;
    }
  }
  return true;
}

bool Connection::Introduce(const std::string& token) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(token.data());
  if (token.size() > wire::kMaxHelloBody ||
      !Send(MakeHeader(wire::Kind::kHello, 0, token.size()), {bytes, token.size()})) {
    return false;
  }
  wire::FrameHeader header{};
  std::vector<uint8_t> body;
  return ReadFrame(header, body, kGreetingTimeoutMs) &&
         header.kind == static_cast<uint8_t>(wire::Kind::kWelcome);
}

bool Connection::Admit() {
  wire::FrameHeader header{};
  std::vector<uint8_t> body;
  if (!ReadFrame(header, body, kGreetingTimeoutMs) ||
      header.kind != static_cast<uint8_t>(wire::Kind::kHello)) {
    return false;
  }
  if (expected_token_ && !TokensMatch(body, *expected_token_)) return false;
  return Send(MakeHeader(wire::Kind::kWelcome, 0, 0), {});
}

void Connection::Serve(Runtime& runtime) {
  for (;;) {
    wire::FrameHeader header{};
    std::vector<uint8_t> body;
    if (!ReadFrame(header, body, -1)) break;
    const auto kind = static_cast<wire::Kind>(header.kind);
    const bool taken = kind == wire::Kind::kCall    ? TakeCall(runtime, header, std::move(body))
                       : kind == wire::Kind::kReply ? TakeReply(header, std::move(body))
                                                    : false;  // a second greeting
    if (!taken) break;
  }
  Close();
}

bool Connection::TakeCall(Runtime& runtime, const wire::FrameHeader& header,
                          std::vector<uint8_t> body) {
  auto call = std::make_unique<IncomingCall>(shared_from_this(), header.call_id, std::move(body));
  if (header.status != 0 || header.error != 0 || !call->Parse()) return false;
  {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [this] { return !connected() || calls_in_flight_ < kMaxCallsInFlight; });
    if (!connected()) return false;
    ++calls_in_flight_;
  }
  runtime.Deliver(std::move(call));
  return true;
}

bool Connection::TakeReply(const wire::FrameHeader& header, std::vector<uint8_t> body) {
  auto result = std::make_unique<CallResult>();
  result->status = header.status;
  result->error = header.error;
  result->body = std::move(body);
  if (!wire::ParseValues(result->body, result->values)) return false;
  std::lock_guard<std::mutex> hold(mutex_);
  const auto found = pending_.find(header.call_id);
  if (found == pending_.end()) return true;  // its caller gave up already
  found->second->result = std::move(result);
  found->second->done = true;
  pending_.erase(found);
  changed_.notify_all();
  return true;
}

std::unique_ptr<CallResult> Connection::Call(std::string_view name,
                                             std::span<const wire::Value> params, int timeout_ms) {
  std::vector<uint8_t> body;
  wire::AppendCallName(body, name);
  wire::AppendValueCount(body, static_cast<uint32_t>(params.size()));
  for (const wire::Value& value : params) {
    wire::AppendValue(body, value.data(), static_cast<uint32_t>(value.size()));
  }
  if (body.size() > wire::kMaxBody) return nullptr;

  Pending pending;
  uint32_t call_id = 0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!connected()) return nullptr;
    call_id = next_call_id_++;
    if (next_call_id_ == 0) next_call_id_ = 1;
    pending_[call_id] = &pending;
  }
  bool answered = false;
  if (Send(MakeHeader(wire::Kind::kCall, call_id, body.size()), body)) {
    std::unique_lock<std::mutex> hold(mutex_);
    answered = changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] {
      return pending.done || !connected();
    }) && pending.done;
  }
  bool timed_out = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    pending_.erase(call_id);
    timed_out = !answered && connected();
  }
  if (timed_out) Close();
  return answered ? std::move(pending.result) : nullptr;
}

bool Connection::SendReply(uint32_t call_id, int32_t status, uint8_t error,
                           std::span<const uint8_t> values) {
  wire::FrameHeader header = MakeHeader(wire::Kind::kReply, call_id, values.size());
  header.status = status;
  header.error = error;
  return Send(header, values);
}

void Connection::CallFinished() {
  std::lock_guard<std::mutex> hold(mutex_);
  --calls_in_flight_;
  changed_.notify_all();
}

void Connection::WaitIdle() {
  std::unique_lock<std::mutex> hold(mutex_);
  changed_.wait(hold, [this] { return calls_in_flight_ == 0; });
}

}  // namespace tromvel
