// Hostile peers against the module served on a Unix socket and on a TCP
// port: each is refused or closed, no procedure of theirs runs, the service
// keeps no descriptor or memory of them, and a good peer is served between
// every two of them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "remote_support.h"
#include "vornu.h"
#include "work_dir.h"

namespace vornu_test {
namespace {

namespace fs = std::filesystem;

constexpr char kToken[] = "hostility-7f3a91c2";
constexpr int kCycles = 1000;
constexpr int kTimeoutMs = 10000;
// After the cycles the service may hold a few more descriptors (a reader
// still being reaped) and pages its allocator keeps; never one per cycle.
constexpr int kFdSlack = 4;
// Only bounds a hang: closed visits' descriptors are waited for, not timed.
constexpr int kSettleGuardMs = 60000;
constexpr long kRssSlackKb = 8 * 1024;
// The sanitizer runtimes keep some kilobytes per ended thread and freed
// block (ThreadSanitizer's thread records, AddressSanitizer's quarantine):
// 1,000 cycles grow them by up to about 10 MB. The looser bound still finds
// a buffer kept per connection.
constexpr long kSanitizedRssSlackKb = 32 * 1024;

// A stream socket to a Unix path or a loopback port, driven byte by byte.
// Built from plain calls only, so that it also runs in a forked child.
class HostilePeer {
 public:
  HostilePeer(const char* unix_path, int tcp_port) {
    if (unix_path != nullptr) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, unix_path, sizeof address.sun_path - 1);
      Open(AF_UNIX, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(tcp_port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      Open(AF_INET, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
  }
  ~HostilePeer() {
    if (fd_ >= 0) close(fd_);
  }
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  bool connected() const { return fd_ >= 0; }
  void Send(const char* bytes, size_t size) {
    if (fd_ >= 0) (void)!send(fd_, bytes, size, MSG_NOSIGNAL);
  }
  void EndWriting() {
    if (fd_ >= 0) shutdown(fd_, SHUT_WR);
  }
  // Reads what comes until the other side closes or timeout_ms pass; false
  // on the timeout.
  bool ReadUntilClosed(int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 50) {
      pollfd entry{fd_, POLLIN, 0};
      if (poll(&entry, 1, 50) <= 0) continue;
      char buffer[256];
      const ssize_t count = recv(fd_, buffer, sizeof buffer, 0);
      if (count <= 0) return true;
      received_ += static_cast<size_t>(count);
    }
    return false;
  }
  size_t received() const { return received_; }

 private:
  void Open(int family, const sockaddr* address, socklen_t size) {
    fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && connect(fd_, address, size) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }

  int fd_ = -1;
  size_t received_ = 0;
};

// What a hostile peer saw: refused or closed within the bound, and whether
// the service answered anything but its welcome.
struct Outcome {
  bool connected = false;
  bool closed = false;
  size_t received = 0;
};

Outcome Probe(const char* unix_path, int tcp_port, const std::string& bytes, bool end_writing) {
  HostilePeer peer(unix_path, tcp_port);
  Outcome outcome;
  outcome.connected = peer.connected();
  if (!outcome.connected) return outcome;
  peer.Send(bytes.data(), bytes.size());
  if (end_writing) peer.EndWriting();
  outcome.closed = peer.ReadUntilClosed(kTimeoutMs);
  outcome.received = peer.received();
  return outcome;
}

std::string Hello(const std::string& token) {
  return FrameHeaderBytes(1, 0, static_cast<uint32_t>(token.size())) + token;
}

constexpr size_t kWelcomeSize = 20;  // a header without a body

// Open descriptors and resident kilobytes of a process.
struct Usage {
  int fds = 0;
  long rss_kb = 0;
};

Usage UsageOf(pid_t pid) {
  Usage usage;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::error_code error;
  for (fs::directory_iterator it(proc / "fd", error), end; !error && it != end;
       it.increment(error)) {
    ++usage.fds;
  }
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) usage.rss_kb = std::stol(line.substr(6));
  }
  return usage;
}

// Whether a sanitizer runtime is loaded in the process.
bool Sanitized(pid_t pid) {
  std::ifstream maps(fs::path("/proc") / std::to_string(pid) / "maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("libasan") != std::string::npos || line.find("libtsan") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The module served in a child process, with a good peer connected.
struct Service {
  std::unique_ptr<ChildProcess> child;
  std::string endpoint;
  int port = 0;
  tromvel_peer good = nullptr;
};

class RemoteHostilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream("service.token") << kToken << "\n";
    chmod("service.token", 0600);
    std::ofstream("wrong.token") << kToken << "x\n";
    chmod("wrong.token", 0600);
    fs::create_directories("clean");
    ASSERT_NO_FATAL_FAILURE(Start(unix_, "", nullptr));
    ASSERT_NO_FATAL_FAILURE(Start(tcp_, "tcp:0", "service.token"));
    tcp_.port = std::stoi(tcp_.endpoint.substr(tcp_.endpoint.rfind(':') + 1));
  }

  void TearDown() override {
    for (Service* service : {&unix_, &tcp_}) {
      if (service->good != nullptr) tromvel_.close(service->good);
      if (service->child) {
        EXPECT_EQ(service->child->Finish(), 0);
      }
    }
  }

  void Start(Service& service, const std::string& endpoint, const char* token_file) {
    std::vector<std::string> argv = {REMOTE_SERVICE, TROMVEL_LIBRARY, endpoint};
    if (token_file != nullptr) argv.emplace_back(token_file);
    service.child = std::make_unique<ChildProcess>(argv);
    const std::optional<std::string> line = service.child->ReadLine();
    ASSERT_TRUE(line && line->rfind("ready ", 0) == 0) << line.value_or("no line");
    service.endpoint = line->substr(6);
    service.good = tromvel_.connect(service.endpoint.c_str(), token_file);
    ASSERT_NE(service.good, nullptr);
  }

  // The rules a service holds, asked by its good peer: -1 when unanswered.
  int32_t RuleCount(const Service& service) {
    const Reply reply = CallRemote(tromvel_, service.good, "vornu_get_clear_list");
    return reply.answered && !reply.values.empty() ? reply.Int(0) : -1;
  }

  // A call that adds a rule, as a hostile peer sends it.
  std::string AddRuleCall(uint32_t call_id) const {
    ClearRule rule{};
    rule.enable = 1;
    rule.keep_days = 7;
    std::memcpy(rule.desc, "hostile", 7);
    const std::string path = (work_.path() / "clean").string();
    std::memcpy(rule.path, path.data(), path.size());
    const std::string body = CallBody(
        "vornu_add_clear", {std::string(reinterpret_cast<const char*>(&rule), sizeof rule)});
    return FrameHeaderBytes(3, call_id, static_cast<uint32_t>(body.size())) + body;
  }

  // As another user: in a forked child that drops to nobody. 0: refused.
  int ProbeAsNobody(const std::string& bytes) {
    // Opened to all, so that only the peer check stands in the way.
    chmod("data/vornu.sock", 0666);
    chmod(work_.path().c_str(), 0755);
    chmod("data", 0755);
    const std::string path = ServiceSocketPath();
    const pid_t child = fork();
    if (child == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
      const Outcome outcome = Probe(path.c_str(), 0, bytes, false);
      if (!outcome.connected) _exit(11);
      _exit(outcome.closed && outcome.received == 0 ? 0 : 12);
    }
    int status = 0;
    const bool ended =
        Eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 2 * kTimeoutMs);
    if (!ended) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
    chmod("data/vornu.sock", 0600);
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  WorkDir work_;
  Tromvel tromvel_;
  Service unix_, tcp_;
};

TEST_F(RemoteHostilityTest, HostilePeersAreRefusedAndRunNothing) {
  const std::string call = AddRuleCall(7);
  const std::string http = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  enum class Via { kUnix, kTcp, kUnixAsNobody };
  struct Case {
    const char* what;
    Via via;
    std::string bytes;
    bool end_writing;
    bool welcomed;  // the greeting is sound: the welcome comes, then the close
  } cases[] = {
      {"another user's peer", Via::kUnixAsNobody, Hello("") + call, false, false},
      {"no token", Via::kTcp, Hello("") + call, false, false},
      {"wrong token", Via::kTcp, Hello(std::string(kToken) + "x") + call, false, false},
      {"token cut short", Via::kTcp, Hello(std::string(kToken).substr(0, 8)) + call, false, false},
      {"call without a greeting", Via::kTcp, call, false, false},
      {"HTTP request on the socket", Via::kUnix, http, false, false},
      {"HTTP request on the port", Via::kTcp, http, false, false},
      {"HTTP request after the greeting", Via::kUnix, Hello("") + http, false, true},
      {"oversize greeting", Via::kTcp, FrameHeaderBytes(1, 0, 300) + std::string(300, 'x'), false,
       false},
      {"oversize frame", Via::kUnix, Hello("") + FrameHeaderBytes(3, 1, (16u << 20) + 1), false,
       true},
      {"oversize frame", Via::kTcp, Hello(kToken) + FrameHeaderBytes(3, 1, 0xFFFFFFFFu), false,
       true},
      {"truncated call, then the end", Via::kUnix, Hello("") + call.substr(0, call.size() - 9),
       true, true},
      {"truncated call, then the end", Via::kTcp, Hello(kToken) + call.substr(0, 30), true, true},
      {"truncated header, then the end", Via::kUnix, Hello("") + call.substr(0, 7), true, true},
      {"truncated greeting, then the end", Via::kTcp, Hello(kToken).substr(0, 24), true, false},
  };
  int rows = 0;
  for (const Case& c : cases) {
    const Service& service = c.via == Via::kTcp ? tcp_ : unix_;
    if (c.via == Via::kUnixAsNobody) {
      if (geteuid() != 0) {
        std::printf("[skipped] %s: needs root to act as another user\n", c.what);
        continue;
      }
      EXPECT_EQ(ProbeAsNobody(c.bytes), 0) << c.what << " (10/11: could not try; 12: admitted)";
    } else {
      const std::string path = ServiceSocketPath();
      const Outcome outcome =
          Probe(c.via == Via::kUnix ? path.c_str() : nullptr, service.port, c.bytes, c.end_writing);
      ASSERT_TRUE(outcome.connected) << c.what;
      EXPECT_TRUE(outcome.closed) << c.what;
      EXPECT_EQ(outcome.received, c.welcomed ? kWelcomeSize : 0u) << c.what;
    }
    // The good peer is served in between, and no hostile call ever ran.
    EXPECT_EQ(RuleCount(unix_), 0) << c.what;
    EXPECT_EQ(RuleCount(tcp_), 0) << c.what;
    ++rows;
  }
  // The same call from an admitted peer does run: the counts above would
  // have seen it.
  HostilePeer admitted(nullptr, tcp_.port);
  const std::string whole = Hello(kToken) + call;
  admitted.Send(whole.data(), whole.size());
  EXPECT_TRUE(Eventually([&] { return RuleCount(tcp_) == 1; }));
  std::printf("[figure] hostile peers: %d rows refused or closed, 0 procedures run\n", rows);
}

TEST_F(RemoteHostilityTest, ThousandConnectAndDisconnectCyclesLeaveNothingBehind) {
  const std::string path = ServiceSocketPath();
  // Each kind of short visit: gone at once, gone inside the greeting, gone
  // after the welcome, a wrong token.
  const std::string half_hello = Hello("").substr(0, 10);
  const std::string unix_hello = Hello("");
  const std::string wrong = Hello("not-the-token");
  auto cycle = [&](int i) {
    const bool tcp = i % 2 == 1;
    HostilePeer peer(tcp ? nullptr : path.c_str(), tcp_.port);
    if (!peer.connected()) return false;
    switch (i / 2 % 3) {
      case 1:
        peer.Send(half_hello.data(), half_hello.size());
        break;
      case 2:
        if (tcp) {
          peer.Send(wrong.data(), wrong.size());
        } else {
          peer.Send(unix_hello.data(), unix_hello.size());
        }
        break;
      default:
        break;
    }
    return true;
  };
  const pid_t pids[2] = {unix_.child->pid(), tcp_.child->pid()};
  Usage quiet[2];
  for (int s = 0; s < 2; ++s) {
    ASSERT_TRUE(Eventually([&] {
      quiet[s] = UsageOf(pids[s]);
      return quiet[s].fds > 0 && quiet[s].rss_kb > 0;
    }));
  }
  // Warmed up, so that the figures compare a service in its steady state,
  // read once every visit's descriptor is closed again.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(cycle(i));
  Usage before[2];
  for (int s = 0; s < 2; ++s) {
    ASSERT_TRUE(Eventually(
        [&] {
          before[s] = UsageOf(pids[s]);
          return before[s].fds <= quiet[s].fds;
        },
        kSettleGuardMs))
        << (s == 0 ? "unix" : "tcp") << ": the warm-up's descriptors stay open";
  }

  int served = 0;
  for (int i = 0; i < kCycles; ++i) {
    ASSERT_TRUE(cycle(i)) << "cycle " << i;
    if (i % 100 == 99) {
      ASSERT_EQ(RuleCount(unix_), 0) << "cycle " << i;
      ASSERT_EQ(RuleCount(tcp_), 0) << "cycle " << i;
      served += 2;
    }
  }
  Usage after[2];
  for (int s = 0; s < 2; ++s) {
    // Readers of the last visits may still be ending: wait for them.
    Eventually(
        [&] {
          after[s] = UsageOf(pids[s]);
          return after[s].fds <= before[s].fds;
        },
        kSettleGuardMs);
    EXPECT_LE(after[s].fds, before[s].fds + kFdSlack) << (s == 0 ? "unix" : "tcp");
    const long slack = Sanitized(pids[s]) ? kSanitizedRssSlackKb : kRssSlackKb;
    EXPECT_LE(after[s].rss_kb, before[s].rss_kb + slack) << (s == 0 ? "unix" : "tcp");
  }
  EXPECT_EQ(RuleCount(unix_), 0);
  EXPECT_EQ(RuleCount(tcp_), 0);
  std::printf(
      "[figure] %d connect-and-disconnect cycles: unix service %d -> %d descriptors, %ld -> %ld "
      "kB resident; tcp service %d -> %d descriptors, %ld -> %ld kB; %d calls of the good peers "
      "answered in between\n",
      kCycles, before[0].fds, after[0].fds, before[0].rss_kb, after[0].rss_kb, before[1].fds,
      after[1].fds, before[1].rss_kb, after[1].rss_kb, served);
}

}  // namespace
}  // namespace vornu_test
