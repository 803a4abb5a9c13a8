// Peers that try to exhaust the service: a flood of connections that never
// greet, and peers that never read their replies. Each costs the good peers
// nothing but, at most, one retry of their connect.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "remote_support.h"
#include "work_dir.h"

namespace vornu_test {
namespace {

constexpr char kToken[] = "peer-limits-5e2b";
constexpr int kWatchdogMs = 60000;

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

// 64 bare connections, each reopened as soon as the service drops it,
// once filled the service's peer limit for good. Now only greeted peers
// count against it: each of 40 clients gets in at its first or second try.
// Over TCP and over the local endpoint (a Unix socket, a named pipe).
TEST_F(PeerLimitsTest, BareConnectionsCostARealClientAtMostOneRetry) {
  WritePrivateFile("service.token", std::string(kToken) + "\n");
  for (const bool tcp : {true, false}) {
    const char* token_file = tcp ? "service.token" : nullptr;
    const std::string endpoint = StartService(tcp ? "tcp:0" : TestEndpoint(), token_file);
    ASSERT_FALSE(endpoint.empty());
    const int port = tcp ? std::stoi(endpoint.substr(endpoint.rfind(':') + 1)) : 0;
    std::vector<std::unique_ptr<RawPeer>> flood(64);
    auto refill = [&] {
      for (auto& bare : flood) {
        if (bare == nullptr || !bare->connected() || bare->ClosedWithin(0)) {
          bare = tcp ? std::make_unique<RawPeer>(port)
                     : std::make_unique<RawPeer>(ServiceSocketPath());
        }
      }
    };
    int clients = 0;
    int retries = 0;
    for (int i = 0; i < 40; ++i) {
      refill();
      tromvel_peer peer = nullptr;
      for (int attempt = 0; attempt < 2 && peer == nullptr; ++attempt) {
        peer = tromvel_.connect(endpoint.c_str(), token_file);
        if (peer == nullptr) ++retries;
      }
      if (peer == nullptr) continue;
      EXPECT_TRUE(SumAnswered(peer)) << endpoint << " client " << i;
      tromvel_.close(peer);
      ++clients;
    }
    EXPECT_EQ(clients, 40) << endpoint << ": " << retries << " retries";
    std::printf("[figure] 64 bare %s connections kept open: %d of 40 clients got in, %d retries\n",
                tcp ? "TCP" : "local", clients, retries);
    flood.clear();
    EXPECT_EQ(service_->Finish(), 0);
    service_.reset();
  }
}

// Two peers call for 32 replies of 1 MiB each and never read. Replies are
// written from each connection's own queue, so the good peer's calls are
// all answered meanwhile; a non-reading peer is closed once its queue is
// past its bound, having received less than was asked for.
TEST_F(PeerLimitsTest, PeersThatNeverReadAreClosedPastTheirBoundAndHoldUpNobody) {
  ASSERT_FALSE(StartService(TestEndpoint()).empty());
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
  std::vector<std::unique_ptr<RawPeer>> stuck;
  for (int i = 0; i < 2; ++i) {
    stuck.push_back(std::make_unique<RawPeer>(path));
    ASSERT_TRUE(stuck.back()->connected());
    stuck.back()->Send(Hello(""));
    ASSERT_EQ(stuck.back()->Receive(20, kWatchdogMs).size(), 20u) << "welcomed";
    stuck.back()->Send(calls);
  }
  tromvel_peer good = tromvel_.connect(TestEndpoint().c_str(), nullptr);
  ASSERT_NE(good, nullptr);
  int answered = 0;
  for (int i = 0; i < 20; ++i) answered += SumAnswered(good) ? 1 : 0;
  EXPECT_EQ(answered, 20);
  for (auto& peer : stuck) {
    EXPECT_TRUE(peer->ClosedWithin(kWatchdogMs));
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
