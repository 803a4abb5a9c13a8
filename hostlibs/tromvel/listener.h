// Listening for peers and connecting to a service: one implementation per
// platform. Every function here runs on the I/O thread unless it says not.
#ifndef VORNU_HOSTLIBS_TROMVEL_LISTENER_H_
#define VORNU_HOSTLIBS_TROMVEL_LISTENER_H_

#include <asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "endpoint.h"
#include "stream.h"

namespace tromvel {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // stream is null once the listener was closed.
  using AcceptHandler = std::function<void(std::unique_ptr<Stream> stream, PeerIdentity peer)>;

  virtual ~Listener() = default;
  // The endpoint as bound (the real port of "tcp:...:0").
  virtual const Endpoint& bound() const = 0;
  // Calls done with each admitted peer until closed, its stream on the I/O
  // context pick gives. A Unix peer whose user
  // is neither ours nor root, and who is not in the socket group, is closed
  // here and never handed on. Short-lived failures (out of descriptors)
  // pause accepting briefly instead of spinning.
  using ContextPicker = std::function<asio::io_context&()>;
  virtual void AcceptEach(ContextPicker pick, AcceptHandler done) = 0;
  // Stops accepting; a Unix socket file we created is removed.
  virtual void Close() = 0;
};

// Any thread. The socket file of a Unix endpoint gets mode 0600, or 0660 and
// the group when a socket group is given; a stale socket file is replaced,
// a live one (another service answers) is an error: null.
std::shared_ptr<Listener> OpenListener(asio::io_context& context, const Endpoint& endpoint,
                                       std::optional<uint32_t> socket_group);

// Any thread. Connects within timeout_ms; done gets the stream, or null on
// failure, once, on the I/O thread.
using ConnectHandler = std::function<void(std::unique_ptr<Stream> stream)>;
void AsyncConnect(asio::io_context& context, const Endpoint& endpoint, int timeout_ms,
                  ConnectHandler done);

// Any thread. The id of a group given by name or as a decimal number;
// nullopt when no such group exists (a number is taken as it is).
std::optional<uint32_t> GroupId(const char* name);

// Any thread. The token in a file: regular, owned by this process's user, no
// group or other permission bits, 1..256 bytes after a final newline is
// dropped.
std::optional<std::string> ReadTokenFile(const char* path);

// Any thread. Whether the library's threads can be joined when it is
// unloaded. Where they cannot (Windows: unloading holds the loader lock,
// and at process exit the threads are gone already), the library pins
// itself in memory here and its runtime lives as long as the process.
bool TearDownAtUnload();

}  // namespace tromvel

#endif  // VORNU_HOSTLIBS_TROMVEL_LISTENER_H_
