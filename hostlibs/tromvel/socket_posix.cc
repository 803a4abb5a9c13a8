// Sockets on POSIX: Unix-domain and TCP stream sockets, non-blocking I/O
// bounded by poll, peer credentials of Unix peers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "socket.h"

namespace tromvel {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline; -1 without one.
class Deadline {
 public:
  // A negative timeout also gives an end_, but Left never looks at it then.
  explicit Deadline(int timeout_ms)
      : unbounded_(timeout_ms < 0), end_(Clock::now() + std::chrono::milliseconds(timeout_ms)) {}
  // Rounds down to whole milliseconds and stops at 0. A negative result for an expired deadline
  // would make poll wait without limit.
  int Left() const {
    if (unbounded_) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  }

 private:
  bool unbounded_;
  Clock::time_point end_;
};

int Fd(const Socket& socket) { return static_cast<int>(socket.native()); }

// 1 ready, 0 timed out, -1 failed.
int WaitFor(int fd, short events, int timeout_ms) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int ready = poll(&entry, 1, timeout_ms);
    // poll also reports errors and hang-ups that were not asked for, and they count as ready here.
    // The caller's next recv, sendmsg or SO_ERROR query then tells what happened.
    if (ready >= 0) return ready > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

// Mixes device and inode into one number, so that a file can be compared later with the one
// created here. Device 2 and inode 5 give 0x200000005. Listener keeps 0 for "no file".
uint64_t FileId(const struct stat& info) {
  return (static_cast<uint64_t>(info.st_dev) << 32) ^ static_cast<uint64_t>(info.st_ino);
}

bool FillUnixAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  // The >= leaves room for the terminating zero, which the cleared structure already holds: where
  // sun_path has 108 bytes, the longest path is 107. An empty path is refused because Linux takes
  // a leading zero byte as an abstract name, not as a file.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// A TCP address from a numeric host; no name is ever resolved.
bool FillTcpAddress(const Endpoint& endpoint, sockaddr_storage& storage, socklen_t& length) {
  storage = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  // inet_pton returns 1 only for a well-formed numeric address, so a host name fails here and in
  // the IPv6 attempt below, and the function returns false.
  if (inet_pton(AF_INET, endpoint.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(endpoint.port);
    // bind and connect want the size of the family's own structure, not that of sockaddr_storage.
    length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET6, endpoint.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(endpoint.port);
    length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// The peer's supplementary groups as the kernel recorded them at connect.
bool PeerInSupplementaryGroup(int fd, gid_t group) {
  // Room for 64 groups covers the usual peer in one call. With more, the kernel answers ERANGE and
  // puts the needed size in length: 100 groups of 4 bytes give 400, and the buffer grows to 101
  // entries. Four attempts bound the loop, after which the peer counts as not in the group.
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
      groups.resize(length / sizeof(gid_t));
      for (const gid_t member : groups) {
        if (member == group) return true;
      }
      return false;
    }
    // Another error, such as a kernel that does not know the option, also counts as not being a
    // member.
    if (errno != ERANGE) return false;
    groups.resize(length / sizeof(gid_t) + 1);
  }
  return false;
}

// Refuses whenever the credentials cannot be read. The user is checked first, so our own user and
// root get in with or without a socket group; without one, nobody else does. The supplementary
// groups are fetched only if the primary group does not match.
bool PeerAllowed(int fd, const std::optional<uint32_t>& socket_group) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  if (credentials.uid == geteuid() || credentials.uid == 0) return true;
  if (!socket_group) return false;
  const auto group = static_cast<gid_t>(*socket_group);
  return credentials.gid == group || PeerInSupplementaryGroup(fd, group);
}

void SetNoDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Tells a live service from a leftover file by connecting to it: a socket file that no process
// listens on refuses the connection. The probe is closed on return, so a live service sees a
// connection that ends at once.
bool SocketAnswers(const sockaddr_un& address) {
  Socket probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return false;
  return connect(Fd(probe), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Clears the way for a new socket file: a stale socket is removed; anything
// else there (a live service, a regular file) stops the bind.
bool ClearSocketPath(const sockaddr_un& address) {
  struct stat info {};
  // lstat does not follow a symbolic link, so a link at this path counts as something other than a
  // socket and is left in place. A path that does not exist needs no clearing and is the ordinary
  // case.
  if (lstat(address.sun_path, &info) != 0) return errno == ENOENT;
  if (!S_ISSOCK(info.st_mode) || SocketAnswers(address)) return false;
  return unlink(address.sun_path) == 0;
}

std::optional<Socket> BindUnix(const Endpoint& endpoint, const std::optional<uint32_t>& group,
                               uint64_t& file_id) {
  sockaddr_un address;
  if (!FillUnixAddress(endpoint.path, address) || !ClearSocketPath(address)) return std::nullopt;
  Socket listening(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listening.valid()) return std::nullopt;
  if (bind(Fd(listening), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::nullopt;
  }
  // Peers are checked by user (and group) as well, so the moment before
  // chmod is harmless.
  const bool group_set =
      !group || chown(address.sun_path, static_cast<uid_t>(-1), static_cast<gid_t>(*group)) == 0;
  struct stat info {};
  // The conditions run in order, and listen comes last: until then a connect is refused, so no
  // peer gets in before group and mode are set. After bind the file exists, so each failure has to
  // remove it here; file_id is not set yet and the Listener would not do it.
  if (!group_set || chmod(address.sun_path, group ? 0660 : 0600) != 0 ||
      lstat(address.sun_path, &info) != 0 || listen(Fd(listening), SOMAXCONN) != 0) {
    unlink(address.sun_path);
    return std::nullopt;
  }
  // Set only on success. A nonzero id is what makes ~Listener remove the file.
  file_id = FileId(info);
  return listening;
}

// Writes the port really bound back into endpoint, which Open passes as the listener's own bound_.
std::optional<Socket> BindTcp(Endpoint& endpoint) {
  sockaddr_storage storage;
  socklen_t length = 0;
  if (!FillTcpAddress(endpoint, storage, length)) return std::nullopt;
  Socket listening(socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listening.valid()) return std::nullopt;
  const int on = 1;
  // Lets a restarted service bind its port again while old connections on it are still in
  // TIME_WAIT.
  setsockopt(Fd(listening), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // getsockname overwrites storage with the address as bound, and the port is read from it below.
  // With port 0 this is the only way to learn which one the kernel chose.
  if (bind(Fd(listening), reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
      listen(Fd(listening), SOMAXCONN) != 0 ||
      getsockname(Fd(listening), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return std::nullopt;
  }
  endpoint.port =
      ntohs(storage.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  return listening;
}

}  // namespace

// Also closes the wake pipe's ends and the token file, which are wrapped in a Socket further down.
// A released or moved-from object holds -1, so no descriptor is closed twice.
Socket::~Socket() {
  if (native_ >= 0) close(static_cast<int>(native_));
}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this check, assigning an object to itself would close the descriptor and then keep its
  // number.
  if (this != &other) {
    if (native_ >= 0) close(static_cast<int>(native_));
    native_ = other.Release();
  }
  return *this;
}

IoStatus ReadSome(const Socket& socket, void* data, size_t size, int timeout_ms, size_t* got) {
  *got = 0;
  for (;;) {
    // Reading comes before waiting, so bytes already here are returned even with a timeout of 0.
    // MSG_DONTWAIT keeps this call from blocking whatever mode the socket is in; sockets from
    // Accept are blocking ones.
    const ssize_t count = recv(Fd(socket), data, size, MSG_DONTWAIT);
    if (count > 0) {
      *got = static_cast<size_t>(count);
      return IoStatus::kOk;
    }
    // On a stream, 0 means that the peer has finished sending. A size of 0 would give the same
    // result, so callers must ask for at least one byte; ReadExact's loop does.
    if (count == 0) return IoStatus::kClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return IoStatus::kError;
    const int ready = WaitFor(Fd(socket), POLLIN, timeout_ms);
    if (ready == 0) return IoStatus::kTimeout;
    if (ready < 0) return IoStatus::kError;
  }
}

IoStatus ReadExact(const Socket& socket, void* data, size_t size, int timeout_ms) {
  const Deadline deadline(timeout_ms);
  auto* bytes = static_cast<uint8_t*>(data);
  while (size > 0) {
    size_t got = 0;
    // Each round gets only the time still left, so a peer sending byte by byte cannot stretch the
    // whole read. If a later round fails, the bytes already taken are gone from the socket, and
    // the caller learns only the status.
    const IoStatus status = ReadSome(socket, bytes, size, deadline.Left(), &got);
    if (status != IoStatus::kOk) return status;
    bytes += got;
    size -= got;
  }
  return IoStatus::kOk;
}

bool WriteAll(const Socket& socket, std::span<const std::span<const uint8_t>> parts,
              int timeout_ms) {
  const Deadline deadline(timeout_ms);
  // A frame is a header and a body: no heap for the usual few parts.
  iovec few[4];
  // Stays empty, and so allocates nothing, unless there are more than four parts.
  std::vector<iovec> many;
  iovec* pending = few;
  size_t count = 0;
  if (parts.size() > std::size(few)) {
    many.resize(parts.size());
    pending = many.data();
  }
  for (const auto& part : parts) {
    // Empty parts are left out, and if nothing remains the function returns true without a system
    // call. iovec has no const form because reads use it too; sendmsg does not write through it.
    if (!part.empty()) pending[count++] = {const_cast<uint8_t*>(part.data()), part.size()};
  }
  size_t first = 0;
  while (first < count) {
    msghdr message{};
    message.msg_iov = pending + first;
    message.msg_iovlen = count - first;
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE, which
    // by default ends the process. MSG_DONTWAIT reports a full buffer as EAGAIN, so waiting
    // happens only in WaitFor, under the deadline.
    const ssize_t sent = sendmsg(Fd(socket), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      // A timeout can come after part of the data has gone out, so after false the peer may hold
      // an incomplete frame.
      if (WaitFor(Fd(socket), POLLOUT, deadline.Left()) <= 0) return false;
      continue;
    }
    // sendmsg may take fewer bytes than offered. With parts of 8 and 100 bytes and 50 sent, the
    // loop below steps past the first part and leaves 42; the second then starts 42 bytes further
    // on, with 58 to go.
    size_t left = static_cast<size_t>(sent);
    while (first < count && left >= pending[first].iov_len) left -= pending[first++].iov_len;
    if (left > 0) {
      pending[first].iov_base = static_cast<uint8_t*>(pending[first].iov_base) + left;
      pending[first].iov_len -= left;
    }
  }
  return true;
}

void ShutdownSocket(const Socket& socket) {
  // The descriptor stays open, so its number cannot be reused while another thread is still in a
  // call on it.
  if (socket.valid()) shutdown(Fd(socket), SHUT_RDWR);
}

std::optional<Listener> Listener::Open(const Endpoint& endpoint,
                                       std::optional<uint32_t> socket_group) {
  Listener listener;
  listener.bound_ = endpoint;
  listener.socket_group_ = socket_group;
  // BindUnix reports the id of the file it created, while BindTcp corrects the port in bound_.
  // Both write into the listener, so from here on its destructor cleans up.
  std::optional<Socket> listening = endpoint.kind == Endpoint::Kind::kUnix
                                        ? BindUnix(endpoint, socket_group, listener.socket_file_id_)
                                        : BindTcp(listener.bound_);
  if (!listening) return std::nullopt;
  listener.socket_ = std::move(*listening);
  int pipe_ends[2];
  // Non-blocking, so that Wake cannot hang if unread bytes ever fill the pipe.
  if (pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;  // ~Listener unlinks
  listener.wake_read_ = Socket(pipe_ends[0]);
  listener.wake_write_ = Socket(pipe_ends[1]);
  return listener;
}

Listener::Listener(Listener&& other) noexcept
    : bound_(std::move(other.bound_)),
      socket_(std::move(other.socket_)),
      wake_read_(std::move(other.wake_read_)),
      wake_write_(std::move(other.wake_write_)),
      socket_file_id_(other.socket_file_id_),
      socket_group_(other.socket_group_) {
  // The moved-from object must forget the file, or its destructor could remove the one the new
  // owner listens on.
  other.socket_file_id_ = 0;
}

Listener::~Listener() {
  // TCP listeners and moved-from ones have no file to remove.
  if (socket_file_id_ == 0) return;
  // Only our own file: another service may have taken the path since.
  struct stat info {};
  if (lstat(bound_.path.c_str(), &info) == 0 && FileId(info) == socket_file_id_) {
    unlink(bound_.path.c_str());
  }
}

std::optional<Socket> Listener::Accept() {
  for (;;) {
    pollfd entries[2] = {{Fd(socket_), POLLIN, 0}, {Fd(wake_read_), POLLIN, 0}};
    if (poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // Looked at before the listening socket, so a wake wins over a waiting peer. The byte is never
    // read from the pipe, so each later Accept returns nullopt as well.
    if (entries[1].revents != 0) return std::nullopt;
    if (entries[0].revents == 0) continue;
    Socket peer(accept4(Fd(socket_), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer.valid()) {
      // Out of descriptors and the like: pause rather than spin.
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
        pollfd wake{Fd(wake_read_), POLLIN, 0};
        // Waits on the wake pipe alone: the connection still queued keeps the listening socket
        // readable, and polling that would return at once. Wake can still cut the 50 ms short.
        if (poll(&wake, 1, 50) > 0) return std::nullopt;
      }
      continue;
    }
    // Going on to the next round destroys peer, which closes the refused connection.
    if (bound_.kind == Endpoint::Kind::kUnix && !PeerAllowed(Fd(peer), socket_group_)) continue;
    if (bound_.kind == Endpoint::Kind::kTcp) SetNoDelay(Fd(peer));
    return peer;
  }
}

void Listener::Wake() {
  const char byte = 1;
  // The result can be ignored: if the pipe is full, it already holds bytes that wake Accept.
  if (wake_write_.valid()) (void)!write(Fd(wake_write_), &byte, 1);
}

std::optional<Socket> Connect(const Endpoint& endpoint, int timeout_ms) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (endpoint.kind == Endpoint::Kind::kUnix) {
    auto* address = reinterpret_cast<sockaddr_un*>(&storage);
    if (!FillUnixAddress(endpoint.path, *address)) return std::nullopt;
    length = sizeof(sockaddr_un);
  } else if (!FillTcpAddress(endpoint, storage, length)) {
    return std::nullopt;
  }
  // Non-blocking, so that connect returns at once and WaitFor can apply the timeout. The socket
  // stays in this mode for the caller.
  Socket peer(socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!peer.valid()) return std::nullopt;
  if (connect(Fd(peer), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return std::nullopt;
    int error = 0;
    socklen_t error_length = sizeof error;
    // Becoming writable only means that the attempt has ended. SO_ERROR tells how: a refused
    // connection is writable too, but gives ECONNREFUSED.
    if (WaitFor(Fd(peer), POLLOUT, timeout_ms) <= 0 ||
        getsockopt(Fd(peer), SOL_SOCKET, SO_ERROR, &error, &error_length) != 0 || error != 0) {
      return std::nullopt;
    }
  }
  if (endpoint.kind == Endpoint::Kind::kTcp) SetNoDelay(Fd(peer));
  return peer;
}

std::optional<uint32_t> GroupId(const char* name) {
  if (name == nullptr || *name == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long number = std::strtoul(name, &end, 10);
  // The whole text must be digits to count as a number: "1000" gives 1000, while "12ab" stops at
  // the a and is looked up as a name. strtoul would accept a minus sign and wrap around, hence the
  // check. The highest gid is excluded because chown takes it as "leave unchanged".
  if (*end == '\0' && errno == 0 && name[0] != '-' && number < static_cast<gid_t>(-1)) {
    return static_cast<uint32_t>(number);
  }
  std::vector<char> buffer(1024);
  for (;;) {
    struct group entry {};
    struct group* found = nullptr;
    const int error = getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found);
    // The entry's strings go into buffer, which doubles from 1 KiB while it is too small. At 1 MiB
    // the search gives up.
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
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. The checks
  // below use the open descriptor, so they apply to the very file that is read, even if the path
  // changes meanwhile.
  Socket file(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));  // any descriptor closes alike
  struct stat info {};
  if (!file.valid() || fstat(Fd(file), &info) != 0) return std::nullopt;
  // 077 covers the group and other bits: mode 0600 passes, 0640 leaves 040 and is refused.
  if (!S_ISREG(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
    return std::nullopt;
  }
  char buffer[260];
  size_t length = 0;
  for (;;) {
    const ssize_t count = read(Fd(file), buffer + length, sizeof buffer - length);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    length += static_cast<size_t>(count);
    // This also keeps the next read from asking for 0 bytes, which would return 0 and look like
    // the end of the file.
    if (length == sizeof buffer) return std::nullopt;  // longer than any token
  }
  // At most one line ending goes: "abc\r\n" gives "abc", but "abc\n\n" keeps its first newline.
  if (length > 0 && buffer[length - 1] == '\n') --length;
  if (length > 0 && buffer[length - 1] == '\r') --length;
  if (length == 0 || length > 256) return std::nullopt;
  return std::string(buffer, length);
}

}  // namespace tromvel
