#include "runtime.h"

#include <cstring>
#include <vector>

namespace tromvel {

namespace {

uintptr_t IdOf(tromvel_peer peer) { return reinterpret_cast<uintptr_t>(peer); }
tromvel_peer HandleOf(uintptr_t id) { return reinterpret_cast<tromvel_peer>(id); }

bool NameIsValid(const char* name) {
  if (name == nullptr) return false;
  const size_t length = std::strlen(name);
  return length > 0 && length <= wire::kMaxNameLength;
}

}  // namespace

Runtime& Runtime::Instance() {
  // Destroyed when the library is unloaded: every thread is joined first.
  static Runtime runtime;
  return runtime;
}

Runtime::~Runtime() {
  Shutdown();
  std::vector<Peer> peers;
  {
    std::lock_guard<std::mutex> hold(peers_mutex_);
    for (auto& [id, peer] : peers_) {
      peer.connection->Close();
      peers.push_back(std::move(peer));
    }
    peers_.clear();
  }
  for (Peer& peer : peers) {
    if (peer.reader.joinable()) peer.reader.join();
  }
  workers_.Stop();
}

int32_t Runtime::Register(const char* name, RemoteHandler handler) {
  if (!NameIsValid(name)) return -1;
  std::unique_lock<std::shared_mutex> hold(procedures_mutex_);
  if (handler == nullptr) {
    procedures_.erase(name);
  } else {
    procedures_[name] = handler;
  }
  return 0;
}

RemoteHandler Runtime::FindProcedure(const std::string& name) {
  std::shared_lock<std::shared_mutex> hold(procedures_mutex_);
  const auto found = procedures_.find(name);
  return found == procedures_.end() ? nullptr : found->second;
}

int32_t Runtime::Listen(const char* endpoint_text, const char* token_file) {
  const std::optional<Endpoint> endpoint = ParseEndpoint(endpoint_text);
  if (!endpoint) return -1;
  std::optional<std::string> token;
  if (endpoint->kind == Endpoint::Kind::kTcp) {
    token = ReadTokenFile(token_file);
    if (!token) return -2;  // no TCP peer goes unauthenticated
  }
  std::lock_guard<std::mutex> hold(serve_mutex_);
  if (listener_ != nullptr) return -3;
  std::optional<Listener> opened = Listener::Open(*endpoint, socket_group_);
  if (!opened) return -4;
  listener_ = std::make_unique<Listener>(std::move(*opened));
  acceptor_ =
      std::thread([this, listener = listener_.get(), token] { AcceptLoop(*listener, token); });
  return 0;
}

int32_t Runtime::SetSocketGroup(const char* group) {
  std::optional<uint32_t> id;
  if (group != nullptr && *group != '\0') {
    id = GroupId(group);
    if (!id) return -1;
  }
  std::lock_guard<std::mutex> hold(serve_mutex_);
  socket_group_ = id;
  return 0;
}

void Runtime::AcceptLoop(Listener& listener, std::optional<std::string> token) {
  while (std::optional<Socket> socket = listener.Accept()) {
    {
      std::lock_guard<std::mutex> hold(peers_mutex_);
      if (accepted_peers_ >= kMaxAcceptedPeers) continue;  // closes the socket
    }
    AddPeer(std::make_shared<Connection>(std::move(*socket), token), true);
  }
}

int32_t Runtime::Shutdown() {
  std::lock_guard<std::mutex> hold(serve_mutex_);
  if (listener_ == nullptr) return -1;
  listener_->Wake();
  acceptor_.join();
  listener_.reset();
  std::vector<Peer> peers;
  {
    std::lock_guard<std::mutex> peers_hold(peers_mutex_);
    for (auto it = peers_.begin(); it != peers_.end();) {
      if (!it->second.accepted) {
        ++it;
        continue;
      }
      it->second.connection->Close();
      peers.push_back(std::move(it->second));
      it = peers_.erase(it);
    }
    accepted_peers_ = 0;
  }
  for (Peer& peer : peers) {
    if (peer.reader.joinable()) peer.reader.join();
    peer.connection->WaitIdle();  // no handler runs once this returns
  }
  return 0;
}

int32_t Runtime::BoundEndpoint(char* out, uint32_t size) {
  std::lock_guard<std::mutex> hold(serve_mutex_);
  if (listener_ == nullptr || out == nullptr) return -1;
  const std::string text = listener_->bound().Text();
  if (text.size() + 1 > size) return -1;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return 0;
}

tromvel_peer Runtime::Connect(const char* endpoint_text, const char* token_file) {
  const std::optional<Endpoint> endpoint = ParseEndpoint(endpoint_text);
  if (!endpoint) return nullptr;
  std::string token;
  if (endpoint->kind == Endpoint::Kind::kTcp) {
    const std::optional<std::string> read = ReadTokenFile(token_file);
    if (!read) return nullptr;
    token = *read;
  }
  std::optional<Socket> socket = tromvel::Connect(*endpoint, kGreetingTimeoutMs);
  if (!socket) return nullptr;
  auto connection = std::make_shared<Connection>(std::move(*socket), std::nullopt);
  if (!connection->Introduce(token)) return nullptr;
  return AddPeer(std::move(connection), false);
}

tromvel_peer Runtime::AddPeer(std::shared_ptr<Connection> connection, bool accepted) {
  std::lock_guard<std::mutex> hold(peers_mutex_);
  const uintptr_t id = next_peer_id_++;
  connection->set_peer_id(id);
  Peer& peer = peers_[id];
  peer.connection = connection;
  peer.accepted = accepted;
  if (accepted) ++accepted_peers_;
  // The entry exists before the reader can end and reap it.
  peer.reader = std::thread([this, id, connection = std::move(connection), accepted] {
    if (!accepted || connection->Admit()) connection->Serve(*this);
    connection->Close();
    workers_.Post([this, id] { Reap(id); });
  });
  return HandleOf(id);
}

void Runtime::Reap(uintptr_t id) {
  Peer peer;
  {
    std::lock_guard<std::mutex> hold(peers_mutex_);
    const auto found = peers_.find(id);
    if (found == peers_.end()) return;
    peer = std::move(found->second);
    peers_.erase(found);
    if (peer.accepted) --accepted_peers_;
  }
  peer.connection->Close();
  if (peer.reader.joinable()) peer.reader.join();
}

void Runtime::ClosePeer(tromvel_peer handle) { Reap(IdOf(handle)); }

std::shared_ptr<Connection> Runtime::FindPeer(tromvel_peer handle) {
  std::lock_guard<std::mutex> hold(peers_mutex_);
  const auto found = peers_.find(IdOf(handle));
  if (found == peers_.end() || !found->second.connection->connected()) return nullptr;
  return found->second.connection;
}

tromvel_peer Runtime::PeerOf(const Connection& connection) {
  return HandleOf(connection.peer_id());
}

void Runtime::Deliver(std::unique_ptr<IncomingCall> call) {
  std::shared_ptr<IncomingCall> shared(std::move(call));
  const bool posted = workers_.Post([this, shared] {
    RunCall(*shared);
    shared->connection().CallFinished();
  });
  if (!posted) shared->connection().CallFinished();
}

void Runtime::RunCall(IncomingCall& call) {
  Connection& connection = call.connection();
  if (!connection.connected()) return;  // its peer is gone: nobody waits
  const RemoteHandler handler = FindProcedure(call.name());
  if (handler == nullptr) {
    const uint8_t empty[4] = {};
    connection.SendReply(call.call_id(), 0, TROMVEL_ERROR_NO_PROCEDURE, empty);
    return;
  }
  const int32_t status = handler(&call);
  if (const std::vector<uint8_t>* values = call.Reply()) {
    connection.SendReply(call.call_id(), status, TROMVEL_ERROR_NONE, *values);
  } else {
    const uint8_t empty[4] = {};
    connection.SendReply(call.call_id(), status, TROMVEL_ERROR_REPLY_TOO_LARGE, empty);
  }
}

void Runtime::SetCallTimeout(uint32_t milliseconds) {
  call_timeout_ms_.store(milliseconds == 0 ? kDefaultCallTimeoutMs : milliseconds);
}

}  // namespace tromvel
