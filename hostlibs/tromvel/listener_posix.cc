// Listening on POSIX: a Unix-domain socket (its file made and removed here,
// each peer's credentials read from the socket) or TCP; both driven by Asio.
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include "listener.h"

namespace tromvel {

namespace {

using UnixProtocol = asio::local::stream_protocol;
using Tcp = asio::ip::tcp;

// How long accepting pauses after a failure such as running out of
// descriptors.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

uint64_t FileId(const struct stat& info) {
  return (static_cast<uint64_t>(info.st_dev) << 32) ^ static_cast<uint64_t>(info.st_ino);
}

bool FillUnixAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// A closing descriptor for the raw calls below.
struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Release() {
    const int value = fd;
    fd = -1;
    return value;
  }
};

// The peer's supplementary groups as the kernel recorded them at connect.
std::vector<uint32_t> PeerGroups(int fd) {
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
      groups.resize(length / sizeof(gid_t));
      return {groups.begin(), groups.end()};
    }
    if (errno != ERANGE) return {};
    groups.resize(length / sizeof(gid_t) + 1);
  }
  return {};
}

// Who a Unix peer is; nullopt when it may not connect at all.
std::optional<PeerIdentity> UnixPeer(int fd, const std::optional<uint32_t>& socket_group) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  PeerIdentity peer;
  peer.has_user = true;
  peer.uid = credentials.uid;
  peer.gid = credentials.gid;
  peer.groups = PeerGroups(fd);
  peer.privileged = credentials.uid == geteuid() || credentials.uid == 0;
  if (peer.privileged) return peer;
  if (!socket_group) return std::nullopt;
  bool member = credentials.gid == *socket_group;
  for (const uint32_t group : peer.groups) member = member || group == *socket_group;
  if (!member) return std::nullopt;
  return peer;
}

bool SocketAnswers(const sockaddr_un& address) {
  Fd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (probe.fd < 0) return false;
  return connect(probe.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Clears the way for a new socket file: a stale socket is removed; anything
// else there (a live service, a regular file) stops the bind.
bool ClearSocketPath(const sockaddr_un& address) {
  struct stat info {};
  if (lstat(address.sun_path, &info) != 0) return errno == ENOENT;
  if (!S_ISSOCK(info.st_mode) || SocketAnswers(address)) return false;
  return unlink(address.sun_path) == 0;
}

// A listening descriptor on the socket file, or -1.
int BindUnix(const Endpoint& endpoint, const std::optional<uint32_t>& group, uint64_t& file_id) {
  sockaddr_un address;
  if (!FillUnixAddress(endpoint.path, address) || !ClearSocketPath(address)) return -1;
  Fd listening(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listening.fd < 0) return -1;
  if (bind(listening.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return -1;
  }
  // Peers are checked by user (and group) as well, so the moment before
  // chmod is harmless.
  const bool group_set =
      !group || chown(address.sun_path, static_cast<uid_t>(-1), static_cast<gid_t>(*group)) == 0;
  struct stat info {};
  if (!group_set || chmod(address.sun_path, group ? 0660 : 0600) != 0 ||
      lstat(address.sun_path, &info) != 0 || listen(listening.fd, SOMAXCONN) != 0) {
    unlink(address.sun_path);
    return -1;
  }
  file_id = FileId(info);
  return listening.Release();
}

std::optional<asio::ip::address> NumericAddress(const std::string& host) {
  std::error_code error;
  const asio::ip::address address = asio::ip::make_address(host, error);  // never resolves
  if (error) return std::nullopt;
  return address;
}

// A socket stream that also writes at once from the caller's thread: a
// plain non-blocking sendmsg on its descriptor, which no pending read of
// the I/O thread minds.
template <typename Socket>
class PosixSocketStream final : public AsioStream<Socket> {
 public:
  explicit PosixSocketStream(Socket socket) : AsioStream<Socket>(std::move(socket)) {}
  std::optional<size_t> WriteNow(std::span<const asio::const_buffer> buffers) override {
    iovec parts[4];
    size_t count = 0;
    for (const asio::const_buffer& buffer : buffers) {
      if (buffer.size() == 0) continue;
      if (count == std::size(parts)) return std::nullopt;
      parts[count++] = {const_cast<void*>(buffer.data()), buffer.size()};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    for (;;) {
      const ssize_t sent =
          sendmsg(this->native_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent >= 0) return static_cast<size_t>(sent);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return std::nullopt;
    }
  }
};

template <typename Protocol>
class SocketListener final : public Listener {
 public:
  SocketListener(typename Protocol::acceptor acceptor, Endpoint bound,
                 std::optional<uint32_t> socket_group, uint64_t socket_file_id)
      : acceptor_(std::move(acceptor)),
        pause_(acceptor_.get_executor()),
        bound_(std::move(bound)),
        socket_group_(socket_group),
        socket_file_id_(socket_file_id) {}
  ~SocketListener() override { RemoveSocketFile(); }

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
    RemoveSocketFile();
  }

 private:
  void AcceptNext() {
    auto self = std::static_pointer_cast<SocketListener>(shared_from_this());
    acceptor_.async_accept(
        [this, self](const std::error_code& error, typename Protocol::socket peer) {
          if (closed_) return done_(nullptr, {});
          if (error) {
            // Out of descriptors and the like: pause rather than spin.
            pause_.expires_after(kAcceptPause);
            pause_.async_wait([this, self](const std::error_code& cancelled) {
              if (!cancelled && !closed_) AcceptNext();
            });
            return;
          }
          Admit(std::move(peer));
          AcceptNext();
        });
  }

  void Admit(typename Protocol::socket peer) {
    PeerIdentity identity;
    if constexpr (std::is_same_v<Protocol, UnixProtocol>) {
      const std::optional<PeerIdentity> known = UnixPeer(peer.native_handle(), socket_group_);
      if (!known) return;  // closed as it goes out of scope
      identity = *known;
    } else {
      std::error_code ignored;
      peer.set_option(Tcp::no_delay(true), ignored);
      // A TCP peer is known only by the token it must show next.
    }
    done_(std::make_unique<PosixSocketStream<typename Protocol::socket>>(std::move(peer)),
          identity);
  }

  // Only our own file: another service may have taken the path since.
  void RemoveSocketFile() {
    if (socket_file_id_ == 0) return;
    struct stat info {};
    if (lstat(bound_.path.c_str(), &info) == 0 && FileId(info) == socket_file_id_) {
      unlink(bound_.path.c_str());
    }
    socket_file_id_ = 0;
  }

  typename Protocol::acceptor acceptor_;
  asio::steady_timer pause_;
  Endpoint bound_;
  std::optional<uint32_t> socket_group_;
  uint64_t socket_file_id_;
  ContextPicker pick_;
  AcceptHandler done_;
  bool closed_ = false;
};

std::shared_ptr<Listener> OpenUnix(asio::io_context& context, const Endpoint& endpoint,
                                   std::optional<uint32_t> socket_group) {
  uint64_t file_id = 0;
  const int fd = BindUnix(endpoint, socket_group, file_id);
  if (fd < 0) return nullptr;
  UnixProtocol::acceptor acceptor(context);
  std::error_code error;
  acceptor.assign(UnixProtocol(), fd, error);
  if (error) {
    close(fd);
    unlink(endpoint.path.c_str());
    return nullptr;
  }
  return std::make_shared<SocketListener<UnixProtocol>>(std::move(acceptor), endpoint, socket_group,
                                                        file_id);
}

std::shared_ptr<Listener> OpenTcp(asio::io_context& context, Endpoint endpoint) {
  const std::optional<asio::ip::address> address = NumericAddress(endpoint.host);
  if (!address) return nullptr;
  Tcp::acceptor acceptor(context);
  const Tcp::endpoint at(*address, endpoint.port);
  std::error_code error;
  acceptor.open(at.protocol(), error);
  if (!error) acceptor.set_option(Tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(at, error);
  if (!error) acceptor.listen(SOMAXCONN, error);
  if (error) return nullptr;
  endpoint.port = acceptor.local_endpoint(error).port();
  if (error) return nullptr;
  return std::make_shared<SocketListener<Tcp>>(std::move(acceptor), std::move(endpoint),
                                               std::nullopt, 0);
}

// One connect attempt with its deadline; whichever ends first wins.
template <typename Protocol>
struct ConnectAttempt : std::enable_shared_from_this<ConnectAttempt<Protocol>> {
  ConnectAttempt(asio::io_context& context, ConnectHandler handler)
      : socket(context), deadline(context), done(std::move(handler)) {}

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
    if constexpr (std::is_same_v<Protocol, Tcp>) {
      std::error_code ignored;
      socket.set_option(Tcp::no_delay(true), ignored);
    }
    handler(std::make_unique<PosixSocketStream<typename Protocol::socket>>(std::move(socket)));
  }

  typename Protocol::socket socket;
  asio::steady_timer deadline;
  ConnectHandler done;
};

}  // namespace

std::shared_ptr<Listener> OpenListener(asio::io_context& context, const Endpoint& endpoint,
                                       std::optional<uint32_t> socket_group) {
  return endpoint.kind == Endpoint::Kind::kUnix ? OpenUnix(context, endpoint, socket_group)
                                                : OpenTcp(context, endpoint);
}

void AsyncConnect(asio::io_context& context, const Endpoint& endpoint, int timeout_ms,
                  ConnectHandler done) {
  if (endpoint.kind == Endpoint::Kind::kUnix) {
    sockaddr_un check;
    if (!FillUnixAddress(endpoint.path, check)) {
      return asio::post(context, [done = std::move(done)] { done(nullptr); });
    }
    auto attempt = std::make_shared<ConnectAttempt<UnixProtocol>>(context, std::move(done));
    const UnixProtocol::endpoint at(endpoint.path);
    return asio::post(context, [attempt, at, timeout_ms] { attempt->Start(at, timeout_ms); });
  }
  const std::optional<asio::ip::address> address = NumericAddress(endpoint.host);
  if (!address) return asio::post(context, [done = std::move(done)] { done(nullptr); });
  auto attempt = std::make_shared<ConnectAttempt<Tcp>>(context, std::move(done));
  const Tcp::endpoint at(*address, endpoint.port);
  asio::post(context, [attempt, at, timeout_ms] { attempt->Start(at, timeout_ms); });
}

std::optional<uint32_t> GroupId(const char* name) {
  if (name == nullptr || *name == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long number = std::strtoul(name, &end, 10);
  if (*end == '\0' && errno == 0 && name[0] != '-' && number < static_cast<gid_t>(-1)) {
    return static_cast<uint32_t>(number);
  }
  std::vector<char> buffer(1024);
  for (;;) {
    struct group entry {};
    struct group* found = nullptr;
    const int error = getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) return std::nullopt;
    return static_cast<uint32_t>(found->gr_gid);
  }
}

std::optional<std::string> ReadTokenFile(const char* path) {
  if (path == nullptr || *path == '\0') return std::nullopt;
  Fd file(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (file.fd < 0 || fstat(file.fd, &info) != 0) return std::nullopt;
  if (!S_ISREG(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
    return std::nullopt;
  }
  char buffer[260];
  size_t length = 0;
  for (;;) {
    const ssize_t count = read(file.fd, buffer + length, sizeof buffer - length);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    length += static_cast<size_t>(count);
    if (length == sizeof buffer) return std::nullopt;  // longer than any token
  }
  if (length > 0 && buffer[length - 1] == '\n') --length;
  if (length > 0 && buffer[length - 1] == '\r') --length;
  if (length == 0 || length > 256) return std::nullopt;
  return std::string(buffer, length);
}

}  // namespace tromvel
