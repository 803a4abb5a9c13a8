/*
 * Opens and dials TCP endpoints over Asio, from numeric addresses only. Both paths wrap the
 * caller's stream factory so that TCP_NODELAY is set before the socket becomes a stream. A
 * listener then hands its sockets to SocketListener, while a dial runs through StartConnect under
 * its deadline.
 */
#include "socket_listener.h"

namespace tromvel {

namespace {

using Tcp = asio::ip::tcp;

// Small frames go out at once.
MakeTcpStream WithoutDelay(MakeTcpStream make) {
  return [make = std::move(make)](Tcp::socket socket) {
    std::error_code ignored;
    // A failure here is ignored: the socket still works, only with small writes possibly delayed.
    socket.set_option(Tcp::no_delay(true), ignored);
    return make(std::move(socket));
  };
}

}  // namespace

std::optional<asio::ip::address> NumericAddress(const std::string& host) {
  std::error_code error;
  const asio::ip::address address = asio::ip::make_address(host, error);  // never resolves
  if (error) return std::nullopt;
  return address;
}

std::shared_ptr<Listener> OpenTcpListener(asio::io_context& context, Endpoint endpoint,
                                          MakeTcpStream make) {
  const std::optional<asio::ip::address> address = NumericAddress(endpoint.host);
  if (!address) return nullptr;
  Tcp::acceptor acceptor(context);
  const Tcp::endpoint at(*address, endpoint.port);
  std::error_code error;
  acceptor.open(at.protocol(), error);
  // Each step runs only if the one before it succeeded, so error keeps the first failure.
  if (!error) PrepareTcpAcceptor(acceptor, error);
  if (!error) acceptor.bind(at, error);
  if (!error) acceptor.listen(Tcp::acceptor::max_listen_connections, error);
  if (error) return nullptr;
  // Port 0 lets the system choose, so the real port is read back.
  endpoint.port = acceptor.local_endpoint(error).port();
  if (error) return nullptr;
  MakeTcpStream stream_of = WithoutDelay(std::move(make));
  auto admit = [stream_of](Tcp::socket socket, PeerIdentity&) {
    return stream_of(std::move(socket));
  };
  return std::make_shared<SocketListener<Tcp>>(std::move(acceptor), std::move(endpoint),
                                               std::move(admit));
}

void ConnectTcp(asio::io_context& context, const Endpoint& endpoint, int timeout_ms,
                MakeTcpStream make, ConnectHandler done) {
  const std::optional<asio::ip::address> address = NumericAddress(endpoint.host);
  // Posted rather than called, so done never runs inside ConnectTcp itself.
  if (!address) return asio::post(context, [done = std::move(done)] { done(nullptr); });
  StartConnect<Tcp>(context, Tcp::endpoint(*address, endpoint.port), timeout_ms,
                    WithoutDelay(std::move(make)), std::move(done));
}

}  // namespace tromvel
