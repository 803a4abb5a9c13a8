#include "connection.h"

#include <algorithm>
#include <asio/post.hpp>
#include <chrono>
#include <cstring>
#include <thread>

#include "byte_budget.h"

namespace tromvel {

namespace {

// Bodies grow as their bytes arrive, never ahead by more than this: a length
// a peer claims costs no memory until the bytes are there.
constexpr size_t kReadChunk = 64 * 1024;
// The read-ahead buffer; longer pieces of a body are read straight into it.
constexpr size_t kReadAhead = 16 * 1024;
// Frames written with one system call at most.
constexpr size_t kWriteBatch = 64;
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

Connection::Connection(asio::io_context& context, std::unique_ptr<Stream> stream, Side side,
                       PeerIdentity peer, std::optional<std::string> expected_token,
                       ConnectionOwner& owner)
    : context_(context),
      stream_(std::move(stream)),
      side_(side),
      peer_(std::move(peer)),
      expected_token_(std::move(expected_token)),
      owner_(owner),
      in_(new uint8_t[kReadAhead]),
      read_deadline_(context),
      write_deadline_(context) {}

Connection::~Connection() {
  if (body_pooled_ > 0) owner_.InputPool().Give(body_pooled_);
  if (out_bytes_ > 0) owner_.OutputPool().Give(out_bytes_);
}

size_t Connection::queued_bytes() {
  std::lock_guard<std::mutex> hold(out_mutex_);
  return out_bytes_;
}

void Connection::Start() {
  asio::post(context_, [self = shared_from_this()] {
    if (!self->connected()) return;
    if (self->side_ == Side::kAccepted) self->ArmReadDeadline(kGreetingTimeoutMs);
    self->ReadNext();
  });
}

void Connection::Close(bool drain) {
  if (!connected_.exchange(false)) return;
  {
    std::lock_guard<std::mutex> hold(out_mutex_);
    // Given back under the lock, so that the queue and the pool never both
    // look empty of these bytes to ShedLargestQueue.
    if (out_bytes_ > 0) owner_.OutputPool().Give(out_bytes_);
    out_bytes_ = 0;
    draining_ = drain;
    // Frames being written stay until their write ends.
    if (!drain) {
      while (out_.size() > out_in_flight_) out_.pop_back();
    }
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    changed_.notify_all();
  }
  asio::post(context_, [self = shared_from_this()] {
    bool writing = false;
    {
      std::lock_guard<std::mutex> hold(self->out_mutex_);
      writing = self->writing_ && self->draining_;
    }
    // A draining write closes the stream when the queue ran dry.
    if (!writing) self->CloseOnLoop();
  });
}

void Connection::CloseOnLoop() {
  if (stream_closed_) return;
  stream_closed_ = true;
  stream_->Close();
  read_deadline_.cancel();
  write_deadline_.cancel();
  owner_.OnClosed(*this);
}

bool Connection::Queue(const wire::FrameHeader& header, std::vector<uint8_t> body) {
  OutFrame frame;
  wire::EncodeHeader(header, frame.header);
  frame.body = std::move(body);
  const size_t size = frame.size();
  if (!connected()) return false;
  // Nothing queued: the frame goes out from this thread at once, as far as
  // the socket takes it, and only the rest waits for the I/O thread.
  bool first = false;
  {
    std::lock_guard<std::mutex> hold(out_mutex_);
    if (!writing_ && connected()) {
      const asio::const_buffer parts[2] = {{frame.header, sizeof frame.header},
                                           {frame.body.data(), frame.body.size()}};
      const std::optional<size_t> written = stream_->WriteNow(parts);
      if (written && *written == size) return true;
      frame.skip = written.value_or(0);
      first = true;
      writing_ = true;  // later frames queue behind this one's rest
    }
  }
  ByteBudget& pool = owner_.OutputPool();
  if (size <= kSmallBody) {
    pool.ForceTake(size);  // a welcome or a short reply always goes
  } else if (!pool.TryTake(size)) {
    owner_.ShedLargestQueue();
    if (!pool.TryTake(size)) {
      Close();
      return false;
    }
  }
  bool queued = false;
  bool start = first;
  {
    std::lock_guard<std::mutex> hold(out_mutex_);
    if (connected() && out_bytes_ + size <= kMaxQueuedPerPeer) {
      if (first) {
        out_.push_front(std::move(frame));  // its head is on the wire already
      } else {
        out_.push_back(std::move(frame));
        start = !writing_;
      }
      out_bytes_ += size;
      queued = true;
      writing_ = true;
    }
  }
  if (!queued) {
    pool.Give(size);
    Close();  // over its bound: the peer does not read
    // The write this thread began is over: the I/O thread finds no frame
    // and closes the stream.
    if (first) asio::post(context_, [self = shared_from_this()] { self->WriteQueued(); });
    return false;
  }
  if (start) asio::post(context_, [self = shared_from_this()] { self->WriteQueued(); });
  return true;
}

void Connection::WriteQueued() {
  std::vector<asio::const_buffer> buffers;
  bool idle = false;
  {
    std::lock_guard<std::mutex> hold(out_mutex_);
    if (out_.empty() || (!connected() && !draining_)) {
      writing_ = false;
      out_.clear();
      idle = true;
    } else {
      out_in_flight_ = std::min(out_.size(), kWriteBatch);
      for (size_t i = 0; i < out_in_flight_; ++i) {
        // Elements of a deque stay in place while others are added.
        const OutFrame& frame = out_[i];
        if (frame.skip < sizeof frame.header) {
          buffers.emplace_back(frame.header + frame.skip, sizeof frame.header - frame.skip);
        }
        const size_t body_skip =
            frame.skip > sizeof frame.header ? frame.skip - sizeof frame.header : 0;
        if (frame.body.size() > body_skip) {
          buffers.emplace_back(frame.body.data() + body_skip, frame.body.size() - body_skip);
        }
      }
    }
  }
  if (idle) {
    if (!connected()) CloseOnLoop();  // a drain ran dry
    return;
  }
  auto self = shared_from_this();
  write_deadline_.expires_after(std::chrono::milliseconds(kWriteTimeoutMs));
  write_deadline_.async_wait([self](const std::error_code& cancelled) {
    if (!cancelled) self->Close();  // a frame not written in time: the peer does not read
  });
  stream_->AsyncWrite(buffers, [self](const std::error_code& error, size_t) {
    self->write_deadline_.cancel();
    size_t written = 0;
    {
      std::lock_guard<std::mutex> hold(self->out_mutex_);
      for (size_t i = 0; i < self->out_in_flight_; ++i) {
        written += self->out_.front().size();
        self->out_.pop_front();
      }
      self->out_in_flight_ = 0;
      if (self->connected()) {  // else given back by Close already
        self->out_bytes_ -= written;
        self->owner_.OutputPool().Give(written);
      }
      if (error) self->writing_ = false;
    }
    if (error) {
      self->Close();  // a half-written frame leaves the stream unusable
      return self->CloseOnLoop();
    }
    self->WriteQueued();
  });
}

void Connection::ArmReadDeadline(int timeout_ms) {
  read_deadline_.expires_after(std::chrono::milliseconds(timeout_ms));
  read_deadline_.async_wait([self = shared_from_this()](const std::error_code& cancelled) {
    if (!cancelled) self->Close();
  });
}

void Connection::ReadNext() {
  if (!connected() || reading_ || waiting_for_pool_) return;
  if (paused_for_calls_.load()) return;
  auto self = shared_from_this();
  reading_ = true;
  if (stage_ == Stage::kBody && header_.body_length - body_.size() >= kReadAhead) {
    // The buffer is empty here: Consume took every byte of it.
    const size_t have = body_.size();
    const size_t chunk = std::min<size_t>(kReadChunk, header_.body_length - have);
    body_.resize(have + chunk);
    stream_->AsyncReadSome(asio::buffer(body_.data() + have, chunk),
                           [self, have](const std::error_code& error, size_t got) {
                             self->body_.resize(have + (error ? 0 : got));
                             self->OnRead(error, got);
                           });
    return;
  }
  if (in_begin_ > 0) {
    std::memmove(in_.get(), in_.get() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  stream_->AsyncReadSome(asio::buffer(in_.get() + in_end_, kReadAhead - in_end_),
                         [self](const std::error_code& error, size_t got) {
                           if (!error) self->in_end_ += got;
                           self->OnRead(error, got);
                         });
}

void Connection::OnRead(const std::error_code& error, size_t got) {
  reading_ = false;
  // The peer's end or a broken frame: what was queued for it still goes.
  if (error || got == 0 || !connected() || !Consume()) return Close(true);
  ReadNext();
}

bool Connection::Consume() {
  bool paused = false;
  while (!waiting_for_pool_) {
    paused = paused_for_calls_.load();
    if (paused) break;
    if (stage_ == Stage::kHeader) {
      if (in_end_ - in_begin_ < wire::kHeaderSize) break;
      uint8_t encoded[wire::kHeaderSize];
      std::memcpy(encoded, in_.get() + in_begin_, sizeof encoded);
      in_begin_ += sizeof encoded;
      header_ = wire::DecodeHeader(encoded);
      if (!wire::HeaderIsSound(header_)) return false;
      stage_ = Stage::kBody;
      if (!BeginBody()) return false;
      if (waiting_for_pool_) break;
    }
    const size_t take = std::min(in_end_ - in_begin_, header_.body_length - body_.size());
    body_.insert(body_.end(), in_.get() + in_begin_, in_.get() + in_begin_ + take);
    in_begin_ += take;
    if (body_.size() < header_.body_length) break;
    stage_ = Stage::kHeader;
    if (!TakeFrame()) return false;
  }
  // Between frames a connection may idle; inside one each part must come in
  // time, unless we are the ones who paused. The greeting's own deadline
  // stands until the greeting passed.
  const bool inside = stage_ == Stage::kBody || in_end_ > in_begin_;
  if (side_ == Side::kAccepted && !greeted_) return true;
  if (inside && !paused && !waiting_for_pool_) {
    ArmReadDeadline(kStallTimeoutMs);
  } else {
    read_deadline_.cancel();
  }
  return true;
}

bool Connection::BeginBody() {
  body_.clear();
  const size_t size = header_.body_length;
  if (size <= kSmallBody) return true;
  auto self = shared_from_this();
  const bool taken = owner_.InputPool().TakeOrWait(size, [self, size] {
    asio::post(self->context_, [self, size] {
      self->waiting_for_pool_ = false;
      self->body_pooled_ = size;
      self->body_.reserve(size);
      if (!self->connected()) return;
      if (!self->Consume()) return self->Close();
      self->ReadNext();
    });
  });
  if (taken) {
    body_pooled_ = size;
    // Paid for in the pool: one block, never grown by copying. Its pages
    // are only touched as the bytes arrive.
    body_.reserve(size);
  } else {
    waiting_for_pool_ = true;
  }
  return true;
}

bool Connection::TakeFrame() {
  if (!greeted_) return TakeGreeting();
  switch (static_cast<wire::Kind>(header_.kind)) {
    case wire::Kind::kCall:
      return TakeCall();
    case wire::Kind::kReply:
      return TakeReply();
    default:
      return false;  // a second greeting
  }
}

bool Connection::TakeGreeting() {
  std::vector<uint8_t> body = std::move(body_);
  body_ = {};
  if (side_ == Side::kConnected) {
    if (header_.kind != static_cast<uint8_t>(wire::Kind::kWelcome)) return false;
    greeted_ = true;
    std::lock_guard<std::mutex> hold(mutex_);
    welcomed_ = true;
    changed_.notify_all();
    return true;
  }
  if (header_.kind != static_cast<uint8_t>(wire::Kind::kHello)) return false;
  if (expected_token_) {
    if (!TokensMatch(body, *expected_token_)) return false;
    peer_.privileged = true;  // the token is the service user's own secret
  }
  if (!owner_.OnGreeted(*this)) return false;
  greeted_ = true;
  read_deadline_.cancel();
  return Queue(MakeHeader(wire::Kind::kWelcome, 0, 0), {});
}

bool Connection::TakeCall() {
  auto call = std::make_unique<IncomingCall>(shared_from_this(), header_.call_id, std::move(body_),
                                             body_pooled_);
  body_ = {};
  body_pooled_ = 0;
  if (header_.status != 0 || header_.error != 0 || !call->Parse()) return false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (++calls_in_flight_ >= kMaxCallsInFlight) paused_for_calls_ = true;
  }
  owner_.OnCall(std::move(call));
  return true;
}

bool Connection::TakeReply() {
  auto result = std::make_unique<CallResult>();
  result->status = header_.status;
  result->error = header_.error;
  result->body = std::move(body_);
  body_ = {};
  // The bytes are the caller's from here on, however long it keeps them.
  if (body_pooled_ > 0) owner_.InputPool().Give(body_pooled_);
  body_pooled_ = 0;
  if (!wire::ParseValues(result->body, result->values)) return false;
  std::lock_guard<std::mutex> hold(mutex_);
  const auto found = pending_.find(header_.call_id);
  if (found == pending_.end()) return true;  // its caller gave up already
  found->second->result = std::move(result);
  found->second->done.store(true, std::memory_order_release);
  pending_.erase(found);
  changed_.notify_all();
  return true;
}

void Connection::Resume() {
  if (!connected()) return;
  if (!Consume()) return Close();
  ReadNext();
}

bool Connection::Introduce(const std::string& token, int timeout_ms) {
  if (token.size() > wire::kMaxHelloBody) return false;
  Start();
  if (!Queue(MakeHeader(wire::Kind::kHello, 0, token.size()), {token.begin(), token.end()})) {
    return false;
  }
  std::unique_lock<std::mutex> hold(mutex_);
  const bool welcomed = changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [this] {
    return welcomed_ || !connected();
  }) && welcomed_;
  hold.unlock();
  if (!welcomed) Close();
  return welcomed;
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
  const size_t size = body.size();
  if (Queue(MakeHeader(wire::Kind::kCall, call_id, size), std::move(body))) {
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
                           std::vector<uint8_t> values) {
  wire::FrameHeader header = MakeHeader(wire::Kind::kReply, call_id, values.size());
  header.status = status;
  header.error = error;
  return Queue(header, std::move(values));
}

void Connection::CallFinished() {
  bool resume = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    --calls_in_flight_;
    if (paused_for_calls_ && calls_in_flight_ < kMaxCallsInFlight) {
      paused_for_calls_ = false;
      resume = true;
    }
    changed_.notify_all();
  }
  if (resume) asio::post(context_, [self = shared_from_this()] { self->Resume(); });
}

void Connection::ReleaseInput(size_t pooled) {
  if (pooled > 0) owner_.InputPool().Give(pooled);
}

}  // namespace tromvel
