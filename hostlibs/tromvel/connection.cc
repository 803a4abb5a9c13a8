#include "connection.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "runtime.h"

namespace tromvel {

namespace {

// Bodies grow as their bytes arrive, never ahead by more than this: a length
// a peer claims costs nothing until the bytes are there.
constexpr size_t kReadChunk = 64 * 1024;
// The read-ahead buffer; longer pieces are read straight into place.
constexpr size_t kReadAhead = 16 * 1024;
// How long a caller waiting for its reply, before it sleeps, keeps looking:
// a reply usually comes within a few tens of microseconds, and sleeping
// costs a wake-up on the other side.
constexpr auto kReplySpin = std::chrono::microseconds(50);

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
    : socket_(std::move(socket)),
      in_(new uint8_t[kReadAhead]),
      expected_token_(std::move(expected_token)) {}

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

IoStatus Connection::Receive(uint8_t* out, size_t size, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const size_t take = std::min(size, in_end_ - in_begin_);
    std::memcpy(out, in_.get() + in_begin_, take);
    in_begin_ += take;
    out += take;
    size -= take;
    if (size == 0) return IoStatus::kOk;
    int left = -1;
    if (timeout_ms >= 0) {
      const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      left = rest.count() > 0 ? static_cast<int>(rest.count()) : 0;
    }
    if (size >= kReadAhead) return ReadExact(socket_, out, size, left);
    in_begin_ = 0;
    in_end_ = 0;
    // The next frame of a busy peer is usually a few microseconds away.
    IoStatus status = IoStatus::kTimeout;
    const auto spin_end = std::chrono::steady_clock::now() + kReplySpin;
    do {
      status = ReadSome(socket_, in_.get(), kReadAhead, 0, &in_end_);
      if (status != IoStatus::kTimeout) break;
      std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < spin_end);
    if (status == IoStatus::kTimeout && left != 0) {
      status = ReadSome(socket_, in_.get(), kReadAhead, left, &in_end_);
    }
    if (status != IoStatus::kOk) return status;
  }
}

bool Connection::ReadFrame(wire::FrameHeader& header, std::vector<uint8_t>& body,
                           int first_byte_timeout_ms) {
  uint8_t encoded[wire::kHeaderSize];
  if (Receive(encoded, 1, first_byte_timeout_ms) != IoStatus::kOk ||
      Receive(encoded + 1, sizeof encoded - 1, kStallTimeoutMs) != IoStatus::kOk) {
    return false;
  }
  header = wire::DecodeHeader(encoded);
  if (!wire::HeaderIsSound(header)) return false;
  body.clear();
  while (body.size() < header.body_length) {
    const size_t have = body.size();
    const size_t chunk = std::min<size_t>(kReadChunk, header.body_length - have);
    body.resize(have + chunk);
    if (Receive(body.data() + have, chunk, kStallTimeoutMs) != IoStatus::kOk) {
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
  found->second->done.store(true, std::memory_order_release);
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
    const auto spin_end = std::chrono::steady_clock::now() + kReplySpin;
    while (!pending.done.load(std::memory_order_acquire) && connected() &&
           std::chrono::steady_clock::now() < spin_end) {
      std::this_thread::yield();
    }
    std::unique_lock<std::mutex> hold(mutex_);
    answered = changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] {
      return pending.done.load() || !connected();
    }) && pending.done.load();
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
