// Peers that try to exhaust the service: a flood of connections that never
// greet, and peers that never read their replies. Each costs the good peers
// nothing but, at most, one retry of their connect.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "remote_support.h"
#include "work_dir.h"

namespace vornu_test {
namespace {

constexpr char kToken[] = "peer-limits-5e2b";
constexpr int kWatchdogMs = 60000;

// A plain stream socket, closed on destruction.
class BareSocket {
 public:
  static std::unique_ptr<BareSocket> Tcp(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return Open(AF_INET, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  static std::unique_ptr<BareSocket> Unix(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return Open(AF_UNIX, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~BareSocket() { close(fd_); }

  // True when the other side closed (what came before is counted).
  bool ClosedByPeer(int timeout_ms) {
    for (;;) {
      pollfd entry{fd_, POLLIN, 0};
      if (poll(&entry, 1, timeout_ms) <= 0) return false;
      char buffer[64 * 1024];
      const ssize_t count = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (count <= 0) return true;
      received_ += static_cast<size_t>(count);
    }
  }
  void Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t count = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (count <= 0) return;
      sent += static_cast<size_t>(count);
    }
  }
  // Reads exactly size bytes within the watchdog.
  std::string Read(size_t size) {
    std::string bytes;
    while (bytes.size() < size) {
      pollfd entry{fd_, POLLIN, 0};
      if (poll(&entry, 1, kWatchdogMs) <= 0) break;
      char buffer[256];
      const ssize_t count = recv(fd_, buffer, std::min(sizeof buffer, size - bytes.size()), 0);
      if (count <= 0) break;
      bytes.append(buffer, static_cast<size_t>(count));
    }
    return bytes;
  }
  size_t received() const { return received_; }

 private:
  static std::unique_ptr<BareSocket> Open(int family, const sockaddr* address, socklen_t size) {
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (connect(fd, address, size) != 0) {
      close(fd);
      return nullptr;
    }
    auto bare = std::unique_ptr<BareSocket>(new BareSocket);
    bare->fd_ = fd;
    return bare;
  }
  BareSocket() = default;
  int fd_ = -1;
  size_t received_ = 0;
};

std::string Hello(const std::string& token) {
  return FrameHeaderBytes(1, 0, static_cast<uint32_t>(token.size())) + token;
}

class PeerLimitsTest : public ::testing::Test {
 protected:
  std::string StartService(const std::string& endpoint, const char* token_file = nullptr) {
    std::vector<std::string> argv = {TEST_SERVICE, TROMVEL_LIBRARY, endpoint};
    if (token_file != nullptr) argv.emplace_back(token_file);
    service_ = std::make_unique<ChildProcess>(argv);
    const std::optional<std::string> line = service_->ReadLine();
    if (!line || line->rfind("ready ", 0) != 0) return "";
    return line->substr(6);
  }
  void TearDown() override {
    if (service_) {
      EXPECT_EQ(service_->Finish(), 0);
    }
  }
  bool SumAnswered(tromvel_peer peer) {
    const int32_t a = 20, b = 22;
    const Reply reply = CallRemote(tromvel_, peer, "sum", {{&a, 4}, {&b, 4}});
    return reply.answered && reply.error == TROMVEL_ERROR_NONE && reply.Int(0) == 42;
  }

  WorkDir work_;
  Tromvel tromvel_;
  std::unique_ptr<ChildProcess> service_;
};

// 64 bare TCP connections, each reopened as soon as the service drops it,
// once filled the service's peer limit for good. Now only greeted peers
// count against it: each of 40 clients gets in at its first or second try.
TEST_F(PeerLimitsTest, BareConnectionsCostARealClientAtMostOneRetry) {
  std::ofstream("service.token") << kToken << "\n";
  chmod("service.token", 0600);
  const std::string endpoint = StartService("tcp:0", "service.token");
  ASSERT_FALSE(endpoint.empty());
  const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
  std::vector<std::unique_ptr<BareSocket>> flood(64);
  auto refill = [&] {
    for (auto& bare : flood) {
      if (bare == nullptr || bare->ClosedByPeer(0)) bare = BareSocket::Tcp(port);
    }
  };
  int clients = 0;
  int retries = 0;
  for (int i = 0; i < 40; ++i) {
    refill();
    tromvel_peer peer = nullptr;
    for (int attempt = 0; attempt < 2 && peer == nullptr; ++attempt) {
      peer = tromvel_.connect(endpoint.c_str(), "service.token");
      if (peer == nullptr) ++retries;
    }
    if (peer == nullptr) continue;
    EXPECT_TRUE(SumAnswered(peer)) << "client " << i;
    tromvel_.close(peer);
    ++clients;
  }
  EXPECT_EQ(clients, 40) << retries << " retries";
  std::printf("[figure] 64 bare connections kept open: %d of 40 clients got in, %d retries\n",
              clients, retries);
}

// Two peers call for 32 replies of 1 MiB each and never read. Replies are
// written from each connection's own queue, so the good peer's calls are
// all answered meanwhile; a non-reading peer is closed once its queue is
// past its bound, having received less than was asked for.
TEST_F(PeerLimitsTest, PeersThatNeverReadAreClosedPastTheirBoundAndHoldUpNobody) {
  ASSERT_FALSE(StartService("").empty());
  const std::string path = ServiceSocketPath();
  constexpr int kCalls = 32;
  constexpr uint32_t kReplySize = 1u << 20;
  std::string calls;
  for (int i = 0; i < kCalls; ++i) {
    const std::string size(reinterpret_cast<const char*>(&kReplySize), 4);
    const std::string body = CallBody("bulk", {size});
    calls += FrameHeaderBytes(3, static_cast<uint32_t>(i + 1), static_cast<uint32_t>(body.size())) +
             body;
  }
  std::vector<std::unique_ptr<BareSocket>> stuck;
  for (int i = 0; i < 2; ++i) {
    stuck.push_back(BareSocket::Unix(path));
    ASSERT_NE(stuck.back(), nullptr);
    stuck.back()->Send(Hello(""));
    ASSERT_EQ(stuck.back()->Read(20).size(), 20u) << "welcomed";
    stuck.back()->Send(calls);
  }
  tromvel_peer good = tromvel_.connect("", nullptr);
  ASSERT_NE(good, nullptr);
  int answered = 0;
  for (int i = 0; i < 20; ++i) answered += SumAnswered(good) ? 1 : 0;
  EXPECT_EQ(answered, 20);
  for (auto& peer : stuck) {
    EXPECT_TRUE(peer->ClosedByPeer(kWatchdogMs));
    EXPECT_LT(peer->received(), size_t{kCalls} * kReplySize);
  }
  std::printf(
      "[figure] 2 peers asking %d MiB each without reading: %d of 20 good calls answered, "
      "closed after %zu and %zu bytes\n",
      kCalls, answered, stuck[0]->received(), stuck[1]->received());
  tromvel_.close(good);
}

}  // namespace
}  // namespace vornu_test
