/*
 * Takes in and makes remote calls: peers arrive through Listen and OnAccept or are reached through
 * Connect, and both kinds sit in peers_ under a numeric handle until OnClosed erases them. An
 * incoming call enters at OnCall, may be answered on the spot by AnsweredQuickly, and otherwise
 * goes to a worker in RunCall; both ask Refusal before running a handler. No Close, policy or
 * handler runs under peers_mutex_ or procedures_mutex_. Where both are needed, serve_mutex_ is
 * taken before peers_mutex_.
 */
#include "runtime.h"

#include <algorithm>
#include <asio/post.hpp>
#include <cstring>
#include <future>
#include <vector>

namespace tromvel {

namespace {

// A handle is the peer's number cast to a pointer type: it is only cast back and looked up, never
// dereferenced.
uintptr_t IdOf(tromvel_peer peer) { return reinterpret_cast<uintptr_t>(peer); }
tromvel_peer HandleOf(uintptr_t id) { return reinterpret_cast<tromvel_peer>(id); }

bool NameIsValid(const char* name) {
  if (name == nullptr) return false;
  const size_t length = std::strlen(name);
  return length > 0 && length <= wire::kMaxNameLength;
}

// The body of a refusal or error reply: four zero bytes, not an empty vector.
std::vector<uint8_t> NoValues() { return std::vector<uint8_t>(4, 0); }

// Runs task on the I/O thread and waits for it.
template <typename Task>
auto OnLoop(asio::io_context& context, Task task) {
  // The posted lambda refers to this local, which is sound only because get() blocks until the
  // task has run. Calling this from the context's own thread would wait forever; an exception
  // thrown by the task is rethrown to the caller.
  std::packaged_task<decltype(task())()> packaged(std::move(task));
  auto result = packaged.get_future();
  asio::post(context, [&packaged] { packaged(); });
  return result.get();
}

}  // namespace

Runtime& Runtime::Instance() {
  // Decided once, on the first call, so later calls can't switch between the two instances below.
  static const bool tear_down = TearDownAtUnload();
  if (!tear_down) {
    static Runtime* const kept = new Runtime;  // as long as the process
    return *kept;
  }
  // Destroyed when the library is unloaded: every thread is joined first.
  static Runtime runtime;
  return runtime;
}

Runtime::~Runtime() {
  // Needs the I/O loops still running, since it closes the listener through OnLoop. Its -1 when
  // nothing listens is no error here.
  Shutdown();
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard<std::mutex> hold(peers_mutex_);
    // Shutdown closes only accepted peers; this also catches those made by Connect. They are
    // copied out because OnClosed takes peers_mutex_ too.
    for (auto& [id, peer] : peers_) open.push_back(peer.connection);
  }
  for (auto& connection : open) connection->Close();
  input_pool_.DropWaiters();  // what they hold goes while the I/O context still stands
  // Loops stop before workers: OnCall posts to the pool, so its source of work ends first.
  for (IoLoop& loop : loops_) loop.Stop();
  workers_.Stop();
  std::lock_guard<std::mutex> hold(peers_mutex_);
  // Members are destroyed in reverse order of declaration, so loops_ would go before peers_.
  // Clearing here lets the remaining connections go while their I/O contexts still exist.
  peers_.clear();
}

int32_t Runtime::Register(const char* name, RemoteHandler handler) {
  if (!NameIsValid(name)) return -1;
  std::unique_lock<std::shared_mutex> hold(procedures_mutex_);
  if (handler == nullptr) {
    // Drops the whole entry, the quick handler included. Registering a name again with a new
    // handler keeps its quick one.
    procedures_.erase(name);
  } else {
    procedures_[name].handler = handler;
  }
  return 0;
}

int32_t Runtime::RegisterQuick(const char* name, RemoteHandler handler) {
  if (!NameIsValid(name)) return -1;
  std::unique_lock<std::shared_mutex> hold(procedures_mutex_);
  const auto found = procedures_.find(name);
  // A quick handler only adds to a registered procedure, so Register comes first. A null handler
  // here removes the quick one and leaves the ordinary one.
  if (found == procedures_.end()) return -1;
  found->second.quick = handler;
  return 0;
}

void Runtime::SetPolicy(tromvel_policy_fn policy, void* context) {
  // Function and context change under one lock, so Refusal never pairs a new policy with an old
  // context. A call that copied the old pair may still be using it after this returns.
  std::unique_lock<std::shared_mutex> hold(procedures_mutex_);
  policy_ = policy;
  policy_context_ = context;
}

Runtime::Procedure Runtime::FindProcedure(const std::string& name) {
  std::shared_lock<std::shared_mutex> hold(procedures_mutex_);
  const auto found = procedures_.find(name);
  return found == procedures_.end() ? Procedure{} : found->second;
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
  asio::io_context& context = loops_[0].Context();
  // The group is read here, so a later SetSocketGroup affects only the next Listen.
  std::shared_ptr<Listener> listener = OpenListener(context, *endpoint, socket_group_);
  if (listener == nullptr) return -4;
  listener_ = listener;
  {
    std::lock_guard<std::mutex> peers_hold(peers_mutex_);
    // Set before accepting begins, or OnGreeted could refuse an early peer.
    serving_ = true;
  }
  asio::post(context, [this, listener, token] {
    listener->AcceptEach([this]() -> asio::io_context& { return NextLoop(); },
                         [this, token](std::unique_ptr<Stream> stream, PeerIdentity peer) {
                           if (stream != nullptr)
                             OnAccept(std::move(stream), std::move(peer), token);
                         });
  });
  return 0;
}

int32_t Runtime::SetSocketGroup(const char* group) {
  std::optional<uint32_t> id;
  if (group != nullptr && *group != '\0') {
    // Looked up before anything is stored: an unknown group leaves the earlier setting in place.
    id = GroupId(group);
    if (!id) return -1;
  }
  std::lock_guard<std::mutex> hold(serve_mutex_);
  socket_group_ = id;
  return 0;
}

void Runtime::OnAccept(std::unique_ptr<Stream> stream, PeerIdentity peer,
                       const std::optional<std::string>& token) {
  auto connection =
      std::make_shared<Connection>(stream->context(), std::move(stream),
                                   Connection::Side::kAccepted, std::move(peer), token, *this);
  std::shared_ptr<Connection> oldest;
  {
    std::lock_guard<std::mutex> hold(peers_mutex_);
    // With 16 peers waiting, the front one is popped and closed, and the new one brings the count
    // back to 16. The front id may already have left peers_, in which case there is nothing to
    // close.
    if (greeting_.size() >= kMaxGreetingPeers) {
      const auto found = peers_.find(greeting_.front());
      if (found != peers_.end()) oldest = found->second.connection;
      greeting_.pop_front();
    }
  }
  if (oldest != nullptr) oldest->Close();
  const uintptr_t id = IdOf(AddPeer(connection));
  {
    std::lock_guard<std::mutex> hold(peers_mutex_);
    greeting_.push_back(id);
  }
  // Started last: the peer must have its id and its place in greeting_ before OnGreeted or
  // OnClosed can look for it.
  connection->Start();
}

bool Runtime::OnGreeted(Connection& connection) {
  std::lock_guard<std::mutex> hold(peers_mutex_);
  const auto found = peers_.find(connection.peer_id());
  if (found == peers_.end()) return false;
  // Leaves the waiting list whatever the outcome, so a peer refused below no longer counts toward
  // the greeting limit.
  greeting_.erase(std::remove(greeting_.begin(), greeting_.end(), connection.peer_id()),
                  greeting_.end());
  if (admitted_peers_ >= kMaxAdmittedPeers || !serving_) return false;
  ++admitted_peers_;
  found->second.admitted = true;
  return true;
}

void Runtime::OnClosed(Connection& connection) {
  // Declared before the lock guard and so destroyed after it: if this is the last reference, the
  // connection's destructor runs with peers_mutex_ free.
  std::shared_ptr<Connection> last;  // released outside the lock
  std::lock_guard<std::mutex> hold(peers_mutex_);
  const auto found = peers_.find(connection.peer_id());
  if (found == peers_.end() || found->second.connection.get() != &connection) return;
  // Only a peer counted by OnGreeted gives a place back; one closed while greeting never took one.
  if (found->second.admitted) --admitted_peers_;
  greeting_.erase(std::remove(greeting_.begin(), greeting_.end(), found->first), greeting_.end());
  last = std::move(found->second.connection);
  peers_.erase(found);
}

void Runtime::ShedLargestQueue() {
  std::shared_ptr<Connection> largest;
  {
    std::lock_guard<std::mutex> hold(peers_mutex_);
    size_t most = 0;
    for (auto& [id, peer] : peers_) {
      const size_t queued = peer.connection->queued_bytes();
      // Strictly greater, from 0: with every queue empty nobody is closed, and of equal queues the
      // first one met is chosen.
      if (queued > most) {
        most = queued;
        largest = peer.connection;
      }
    }
  }
  if (largest != nullptr) largest->Close();
}

int32_t Runtime::Shutdown() {
  // Held to the end, so a new Listen waits until the old service is fully down.
  std::lock_guard<std::mutex> hold(serve_mutex_);
  if (listener_ == nullptr) return -1;
  // Once closed on the I/O thread no peer is accepted any more.
  OnLoop(loops_[0].Context(), [listener = listener_] { listener->Close(); });
  std::vector<std::shared_ptr<Connection>> accepted;
  {
    std::lock_guard<std::mutex> peers_hold(peers_mutex_);
    serving_ = false;  // a greeting still in flight is refused
    for (auto& [id, peer] : peers_) {
      if (peer.connection->side() == Connection::Side::kAccepted) {
        accepted.push_back(peer.connection);
      }
    }
  }
  for (auto& connection : accepted) connection->Close();
  // No handler runs after, not even one of a peer closed before.
  std::unique_lock<std::mutex> calls_hold(calls_mutex_);
  // Must not be reached from a handler serving an accepted peer: that call is itself counted, so
  // the count could never fall to 0.
  calls_done_.wait(calls_hold, [this] { return served_calls_.load() == 0; });
  calls_hold.unlock();
  listener_.reset();
  return 0;
}

int32_t Runtime::BoundEndpoint(char* out, uint32_t size) {
  std::lock_guard<std::mutex> hold(serve_mutex_);
  if (listener_ == nullptr || out == nullptr) return -1;
  const std::string text = listener_->bound().Text();
  // The terminator needs room too: a text of 10 characters takes a size of 11. When it doesn't
  // fit, out is left untouched.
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
  asio::io_context& context = NextLoop();
  std::promise<std::unique_ptr<Stream>> connected;
  std::future<std::unique_ptr<Stream>> stream = connected.get_future();
  // The promise is a local captured by reference; the get() below keeps it alive until the
  // callback has set it.
  AsyncConnect(context, *endpoint, kGreetingTimeoutMs, [&connected](std::unique_ptr<Stream> made) {
    connected.set_value(std::move(made));
  });
  std::unique_ptr<Stream> made = stream.get();  // the attempt's own deadline bounds this
  if (made == nullptr) return nullptr;
  PeerIdentity service;
  service.privileged = true;  // we chose to call it
  auto connection = std::make_shared<Connection>(
      context, std::move(made), Connection::Side::kConnected, service, std::nullopt, *this);
  // Added before the introduction, so the connection already has its id if it closes or receives a
  // call meanwhile.
  const tromvel_peer handle = AddPeer(connection);
  if (!connection->Introduce(token, kGreetingTimeoutMs)) return nullptr;  // closed: reaped
  return handle;
}

tromvel_peer Runtime::AddPeer(const std::shared_ptr<Connection>& connection) {
  std::lock_guard<std::mutex> hold(peers_mutex_);
  // Numbering starts at 1, so a valid handle is never null and a null one finds nothing.
  const uintptr_t id = next_peer_id_++;
  connection->set_peer_id(id);
  peers_[id].connection = connection;
  return HandleOf(id);
}

void Runtime::ClosePeer(tromvel_peer handle) {
  if (const std::shared_ptr<Connection> connection = FindPeer(handle)) connection->Close();
}

std::shared_ptr<Connection> Runtime::FindPeer(tromvel_peer handle) {
  std::lock_guard<std::mutex> hold(peers_mutex_);
  const auto found = peers_.find(IdOf(handle));
  // A connection can be closed but not yet erased by OnClosed; it counts as gone already.
  if (found == peers_.end() || !found->second.connection->connected()) return nullptr;
  return found->second.connection;
}

tromvel_peer Runtime::PeerOf(const Connection& connection) {
  return HandleOf(connection.peer_id());
}

void Runtime::OnCall(std::unique_ptr<IncomingCall> call) {
  // Shared because the worker's task needs the call, and so does this function if Post fails.
  std::shared_ptr<IncomingCall> shared(std::move(call));
  const bool served = shared->connection().side() == Connection::Side::kAccepted;
  // Counted before any handler can run, so Shutdown can't miss a call that has just arrived.
  if (served) served_calls_.fetch_add(1);
  auto finished = [this, served](IncomingCall& done) {
    done.connection().CallFinished();
    // fetch_sub returns the value before the subtraction: with two calls left the first sees 2 and
    // returns, the last sees 1 and wakes Shutdown.
    if (!served || served_calls_.fetch_sub(1) != 1) return;
    // Taking the mutex keeps the notice from falling between the waiter's check of the count and
    // its going to sleep.
    std::lock_guard<std::mutex> hold(calls_mutex_);
    calls_done_.notify_all();
  };
  if (AnsweredQuickly(*shared)) return finished(*shared);
  const bool posted = workers_.Post([this, shared, finished] {
    RunCall(*shared);
    finished(*shared);
  });
  // The task will never run, so the call is finished here; otherwise Shutdown would wait for it
  // forever.
  if (!posted) finished(*shared);
}

int32_t Runtime::Refusal(IncomingCall& call) {
  const PeerIdentity& peer = call.connection().peer();
  if (call.connection().side() == Connection::Side::kConnected) return 0;  // we called it
  tromvel_policy_fn policy = nullptr;
  void* context = nullptr;
  {
    // The policy is copied and then run unlocked, so it may itself call Register or SetPolicy
    // without deadlock.
    std::shared_lock<std::shared_mutex> hold(procedures_mutex_);
    policy = policy_;
    context = policy_context_;
  }
  // Without a policy only the privileged may call anything.
  if (policy == nullptr) return peer.privileged ? 0 : TROMVEL_REFUSED;
  // Lives on this stack and points into the connection's group list: the policy may read it only
  // during its call.
  const tromvel_peer_info info = {peer.privileged ? 1 : 0,
                                  peer.has_user ? 1 : 0,
                                  peer.uid,
                                  peer.gid,
                                  static_cast<uint32_t>(peer.groups.size()),
                                  peer.groups.data()};
  return policy(call.name().c_str(), &call, &info, context);
}

bool Runtime::AnsweredQuickly(IncomingCall& call) {
  const RemoteHandler quick = FindProcedure(call.name()).quick;
  if (quick == nullptr) return false;
  if (const int32_t refused = Refusal(call); refused != 0) {
    call.connection().SendReply(call.call_id(), refused, TROMVEL_ERROR_REFUSED, NoValues());
    return true;
  }
  const int32_t status = quick(&call);
  if (status == TROMVEL_DEFER) {
    // A worker takes the same call from the start, and RunCall asks Refusal again, so the policy
    // sees a deferred call twice.
    call.Rewind();
    return false;
  }
  SendHandlerReply(call, status);
  return true;
}

void Runtime::RunCall(IncomingCall& call) {
  Connection& connection = call.connection();
  if (!connection.connected()) return;  // its peer is gone: nobody waits
  // Asked before the lookup: a refused peer gets the same answer whether or not the procedure
  // exists.
  if (const int32_t refused = Refusal(call); refused != 0) {
    connection.SendReply(call.call_id(), refused, TROMVEL_ERROR_REFUSED, NoValues());
    return;
  }
  const RemoteHandler handler = FindProcedure(call.name()).handler;
  if (handler == nullptr) {
    connection.SendReply(call.call_id(), 0, TROMVEL_ERROR_NO_PROCEDURE, NoValues());
    return;
  }
  SendHandlerReply(call, handler(&call));
}

void Runtime::SendHandlerReply(IncomingCall& call, int32_t status) {
  Connection& connection = call.connection();
  // An empty result means the reply outgrew its limit; the handler's status is still sent, with
  // the error beside it.
  if (std::optional<std::vector<uint8_t>> values = call.TakeReply()) {
    connection.SendReply(call.call_id(), status, TROMVEL_ERROR_NONE, std::move(*values));
  } else {
    connection.SendReply(call.call_id(), status, TROMVEL_ERROR_REPLY_TOO_LARGE, NoValues());
  }
}

asio::io_context& Runtime::NextLoop() {
  // fetch_add returns the old value, so with two loops connections go to 0, 1, 0, 1; loop 0 also
  // carries the listener.
  return loops_[next_loop_.fetch_add(1) % kIoThreads].Context();
}

void Runtime::SetCallTimeout(uint32_t milliseconds) {
  // Zero restores the default of 10000 ms; it doesn't mean no timeout.
  call_timeout_ms_.store(milliseconds == 0 ? kDefaultCallTimeoutMs : milliseconds);
}

}  // namespace tromvel
