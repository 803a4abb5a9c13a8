// What every platform's socket endpoints share: accepting on an Asio
// acceptor (pausing after a failure instead of spinning), a connect with a
// deadline, and the TCP endpoint built on them. The platform files give the
// stream each socket becomes and, for Unix sockets, the peer check.
#ifndef VORNU_HOSTLIBS_TROMVEL_SOCKET_LISTENER_H_
#define VORNU_HOSTLIBS_TROMVEL_SOCKET_LISTENER_H_

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "listener.h"

namespace tromvel {

// How long accepting pauses after a failure such as running out of
// descriptors.
inline constexpr auto kAcceptPause = std::chrono::milliseconds(50);

// The stream an accepted or connected TCP socket becomes.
using MakeTcpStream = std::function<std::unique_ptr<Stream>(asio::ip::tcp::socket socket)>;

template <typename Protocol>
class SocketListener final : public Listener {
 public:
  using Socket = typename Protocol::socket;
  // The stream and identity of an accepted peer; a null stream closes it.
  using Admit = std::function<std::unique_ptr<Stream>(Socket socket, PeerIdentity& peer)>;

  // closed runs once, when the listener closes or goes.
  SocketListener(typename Protocol::acceptor acceptor, Endpoint bound, Admit admit,
                 std::function<void()> closed = nullptr)
      : acceptor_(std::move(acceptor)),
        pause_(acceptor_.get_executor()),
        bound_(std::move(bound)),
        admit_(std::move(admit)),
        closed_hook_(std::move(closed)) {}
  ~SocketListener() override { RunClosedHook(); }

  const Endpoint& bound() const override { return bound_; }

  void AcceptEach(ContextPicker pick, AcceptHandler done) override {
    pick_ = std::move(pick);
    done_ = std::move(done);
    AcceptNext();
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    std::error_code ignored;
    acceptor_.close(ignored);
    pause_.cancel();
    RunClosedHook();
  }

 private:
  void AcceptNext() {
    auto self = std::static_pointer_cast<SocketListener>(shared_from_this());
    acceptor_.async_accept([this, self](const std::error_code& error, Socket peer) {
      if (closed_) return done_(nullptr, {});
      if (error) {
        // Out of descriptors and the like: pause rather than spin.
        pause_.expires_after(kAcceptPause);
        pause_.async_wait([this, self](const std::error_code& cancelled) {
          if (!cancelled && !closed_) AcceptNext();
        });
        return;
      }
      PeerIdentity identity;
      if (std::unique_ptr<Stream> stream = admit_(std::move(peer), identity)) {
        done_(std::move(stream), identity);
      }
      AcceptNext();
    });
  }

  void RunClosedHook() {
    if (closed_hook_ == nullptr) return;
    std::function<void()> hook = std::move(closed_hook_);
    closed_hook_ = nullptr;
    hook();
  }

  typename Protocol::acceptor acceptor_;
  asio::steady_timer pause_;
  Endpoint bound_;
  Admit admit_;
  std::function<void()> closed_hook_;
  ContextPicker pick_;
  AcceptHandler done_;
  bool closed_ = false;
};

// One connect attempt with its deadline; whichever ends first wins.
template <typename Protocol>
struct ConnectAttempt : std::enable_shared_from_this<ConnectAttempt<Protocol>> {
  using Socket = typename Protocol::socket;
  using MakeStream = std::function<std::unique_ptr<Stream>(Socket socket)>;

  ConnectAttempt(asio::io_context& context, MakeStream make, ConnectHandler handler)
      : socket(context),
        deadline(context),
        make_stream(std::move(make)),
        done(std::move(handler)) {}

  void Start(const typename Protocol::endpoint& at, int timeout_ms) {
    auto self = this->shared_from_this();
    deadline.expires_after(std::chrono::milliseconds(timeout_ms));
    deadline.async_wait([self](const std::error_code& cancelled) {
      if (!cancelled) self->Finish(false);
    });
    socket.async_connect(at, [self](const std::error_code& error) { self->Finish(!error); });
  }

  void Finish(bool connected) {
    if (!done) return;
    ConnectHandler handler = std::move(done);
    done = nullptr;
    deadline.cancel();
    if (!connected) {
      std::error_code ignored;
      socket.close(ignored);
      return handler(nullptr);
    }
    handler(make_stream(std::move(socket)));
  }

  Socket socket;
  asio::steady_timer deadline;
  MakeStream make_stream;
  ConnectHandler done;
};

// Starts one attempt on the I/O thread.
template <typename Protocol>
void StartConnect(asio::io_context& context, const typename Protocol::endpoint& at, int timeout_ms,
                  typename ConnectAttempt<Protocol>::MakeStream make, ConnectHandler done) {
  auto attempt =
      std::make_shared<ConnectAttempt<Protocol>>(context, std::move(make), std::move(done));
  asio::post(context, [attempt, at, timeout_ms] { attempt->Start(at, timeout_ms); });
}

// An address given as digits; a name is never resolved.
std::optional<asio::ip::address> NumericAddress(const std::string& host);

// The platform's options for a TCP acceptor, after open and before bind.
void PrepareTcpAcceptor(asio::ip::tcp::acceptor& acceptor, std::error_code& error);

// The TCP endpoint: a peer is known only by the token it must show next.
std::shared_ptr<Listener> OpenTcpListener(asio::io_context& context, Endpoint endpoint,
                                          MakeTcpStream make);
void ConnectTcp(asio::io_context& context, const Endpoint& endpoint, int timeout_ms,
                MakeTcpStream make, ConnectHandler done);

}  // namespace tromvel

#endif  // VORNU_HOSTLIBS_TROMVEL_SOCKET_LISTENER_H_
