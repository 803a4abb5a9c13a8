// The stream sockets under the library: one implementation per platform.
// Every wait is bounded by a deadline in milliseconds (-1: none).
#ifndef VORNU_HOSTLIBS_TROMVEL_SOCKET_H_
#define VORNU_HOSTLIBS_TROMVEL_SOCKET_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "endpoint.h"

namespace tromvel {

// A connected or listening socket, closed on destruction.
class Socket {
 public:
  Socket() = default;
  explicit Socket(intptr_t native) : native_(native) {}
  ~Socket();
  Socket(Socket&& other) noexcept : native_(other.Release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool valid() const { return native_ >= 0; }
  intptr_t native() const { return native_; }
  intptr_t Release() {
    const intptr_t native = native_;
    native_ = -1;
    return native;
  }

 private:
  intptr_t native_ = -1;
};

enum class IoStatus { kOk, kClosed, kTimeout, kError };

// Reads exactly size bytes. timeout_ms bounds the whole read (-1: none).
IoStatus ReadExact(const Socket& socket, void* data, size_t size, int timeout_ms);
// Reads what has arrived, up to size bytes, waiting at most timeout_ms for
// the first of them. *got receives the count.
IoStatus ReadSome(const Socket& socket, void* data, size_t size, int timeout_ms, size_t* got);
// Writes every byte of every part within timeout_ms.
bool WriteAll(const Socket& socket, std::span<const std::span<const uint8_t>> parts,
              int timeout_ms);
// Ends both directions, waking a thread blocked on the socket; the socket
// stays open until destroyed.
void ShutdownSocket(const Socket& socket);

// A listening socket with the means to wake its accepting thread.
class Listener {
 public:
  // The socket file of a unix endpoint gets mode 0600, or 0660 and the
  // group when a socket group is given; a stale socket file is replaced, a
  // live one (another service answers) is an error.
  static std::optional<Listener> Open(const Endpoint& endpoint,
                                      std::optional<uint32_t> socket_group = std::nullopt);
  ~Listener();
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&&) = delete;
  Listener(const Listener&) = delete;

  // The endpoint as bound (the real port of "tcp:...:0").
  const Endpoint& bound() const { return bound_; }
  // Waits for the next peer. nullopt once Wake was called. A unix peer whose
  // user is neither ours nor root, and who is not in the socket group (as
  // primary or supplementary group), is closed here and never returned.
  std::optional<Socket> Accept();
  void Wake();

 private:
  Listener() = default;
  Endpoint bound_;
  Socket socket_;
  Socket wake_read_;
  Socket wake_write_;
  uint64_t socket_file_id_ = 0;  // the unix socket file we created, removed on close
  std::optional<uint32_t> socket_group_;
};

// Connects within timeout_ms; nullopt on failure.
std::optional<Socket> Connect(const Endpoint& endpoint, int timeout_ms);

// The id of a group given by name or as a decimal number; nullopt when no
// such group exists (a number is taken as it is).
std::optional<uint32_t> GroupId(const char* name);

// The token in a file: regular, owned by this process's user, no group or
// other permission bits, 1..256 bytes after a final newline is dropped.
std::optional<std::string> ReadTokenFile(const char* path);

}  // namespace tromvel

#endif  // VORNU_HOSTLIBS_TROMVEL_SOCKET_H_
