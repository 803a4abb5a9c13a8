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
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "listener.h"
#include "socket_listener.h"
#include "token_file.h"

namespace tromvel {

const char kDefaultEndpoint[] = "unix:data/vornu.sock";

namespace {

using UnixProtocol = asio::local::stream_protocol;
using Tcp = asio::ip::tcp;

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

template <typename Socket>
std::unique_ptr<Stream> SocketStream(Socket socket) {
  return std::make_unique<PosixSocketStream<Socket>>(std::move(socket));
}

// The socket file, removed only if it is still ours: another service may
// have taken the path since.
void RemoveSocketFile(const std::string& path, uint64_t file_id) {
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0 && FileId(info) == file_id) unlink(path.c_str());
}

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
  auto admit = [socket_group](UnixProtocol::socket peer,
                              PeerIdentity& identity) -> std::unique_ptr<Stream> {
    const std::optional<PeerIdentity> known = UnixPeer(peer.native_handle(), socket_group);
    if (!known) return nullptr;  // closed as it goes out of scope
    identity = *known;
    return SocketStream(std::move(peer));
  };
  return std::make_shared<SocketListener<UnixProtocol>>(
      std::move(acceptor), endpoint, std::move(admit),
      [path = endpoint.path, file_id] { RemoveSocketFile(path, file_id); });
}

}  // namespace

void PrepareTcpAcceptor(Tcp::acceptor& acceptor, std::error_code& error) {
  // A restarted service binds again while old connections linger.
  acceptor.set_option(Tcp::acceptor::reuse_address(true), error);
}

std::shared_ptr<Listener> OpenListener(asio::io_context& context, const Endpoint& endpoint,
                                       std::optional<uint32_t> socket_group) {
  switch (endpoint.kind) {
    case Endpoint::Kind::kUnix:
      return OpenUnix(context, endpoint, socket_group);
    case Endpoint::Kind::kTcp:
      return OpenTcpListener(context, endpoint, SocketStream<Tcp::socket>);
    default:
      return nullptr;  // named pipes are Windows only
  }
}

void AsyncConnect(asio::io_context& context, const Endpoint& endpoint, int timeout_ms,
                  ConnectHandler done) {
  if (endpoint.kind == Endpoint::Kind::kTcp) {
    return ConnectTcp(context, endpoint, timeout_ms, SocketStream<Tcp::socket>, std::move(done));
  }
  sockaddr_un check;
  if (endpoint.kind != Endpoint::Kind::kUnix || !FillUnixAddress(endpoint.path, check)) {
    return asio::post(context, [done = std::move(done)] { done(nullptr); });
  }
  StartConnect<UnixProtocol>(context, UnixProtocol::endpoint(endpoint.path), timeout_ms,
                             SocketStream<UnixProtocol::socket>, std::move(done));
}

bool TearDownAtUnload() { return true; }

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
  char buffer[kMaxTokenFile];
  size_t length = 0;
  for (;;) {
    const ssize_t count = read(file.fd, buffer + length, sizeof buffer - length);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    length += static_cast<size_t>(count);
    if (length == sizeof buffer) return std::nullopt;  // longer than any token
  }
  return TokenFromFileBytes({buffer, length});
}

}  // namespace tromvel
