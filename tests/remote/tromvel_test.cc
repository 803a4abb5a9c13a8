// libtromvel between two processes: a service of test procedures in a child
// process, this process as its client, over real sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "remote_support.h"
#include "tromvel_fixture.h"
#include "work_dir.h"

namespace vornu_test {
namespace {

namespace fs = std::filesystem;

int32_t VORNU_CALL RecordRecall(tromvel_call_handle call);
// A handler gets nothing but the call handle, so what it needs and what it records pass through
// these globals.
std::string g_recalled;
const Tromvel* g_tromvel = nullptr;

// Pushes no value: the 55 travels back as the call's status, and CallBack in the service forwards
// it as its second value.
int32_t VORNU_CALL RecordRecall(tromvel_call_handle call) {
  char text[1024];
  const int32_t length = g_tromvel->pop_string(call, text, sizeof text);
  if (length < 0) return length;
  g_recalled.assign(text, static_cast<size_t>(length));
  return 55;
}

// PopCheck asks for 4 and then 8 bytes, so only a call with exactly those two sizes in that order
// may fill its buffers.
TEST_F(TromvelTest, PopParamCopiesNothingUnlessCountAndSizesMatch) {
  const std::string endpoint = StartService();
  tromvel_peer peer = Connect(endpoint);
  ASSERT_NE(peer, nullptr);
  const char four[4] = {1, 2, 3, 4};
  const char eight[8] = {5, 6, 7, 8, 9, 10, 11, 12};
  struct Case {
    const char* what;
    std::vector<Param> params;
    int32_t status;
  } cases[] = {
      {"match", {{four, 4}, {eight, 8}}, 0},
      {"one missing", {{four, 4}}, TROMVEL_COUNT_MISMATCH},
      {"none", {}, TROMVEL_COUNT_MISMATCH},
      {"one extra", {{four, 4}, {eight, 8}, {four, 4}}, TROMVEL_COUNT_MISMATCH},
      {"second too small", {{four, 4}, {four, 4}}, TROMVEL_SIZE_MISMATCH},
      {"swapped", {{eight, 8}, {four, 4}}, TROMVEL_SIZE_MISMATCH},
  };
  // The same 0xAB pattern PopCheck fills its buffers with. In "second too small" the first value
  // fits, yet it too must stay untouched: sizes are checked before anything is copied.
  const std::string untouched4(4, '\xAB'), untouched8(8, '\xAB');
  for (const Case& c : cases) {
    const Reply reply = CallRemote(tromvel_, peer, "pop_check", c.params);
    ASSERT_TRUE(reply.answered) << c.what;
    EXPECT_EQ(reply.status, c.status) << c.what;
    // PopCheck pushes both buffers before it returns the failed status, so a nonzero status must
    // not cost the reply its values.
    ASSERT_EQ(reply.values.size(), 2u) << c.what;
    if (c.status == 0) {
      EXPECT_EQ(reply.values[0], std::string(four, 4));
      EXPECT_EQ(reply.values[1], std::string(eight, 8));
    } else {
      EXPECT_EQ(reply.values[0], untouched4) << c.what;
      EXPECT_EQ(reply.values[1], untouched8) << c.what;
    }
  }
  const char text[] = "with zero";
  // sizeof counts the closing zero: 10 bytes go out and the status is the text length, 9. The next
  // call sends 9 bytes without the zero, which is no text.
  EXPECT_EQ(CallRemote(tromvel_, peer, "echo_text", {{text, sizeof text}}).status, 9);
  EXPECT_EQ(CallRemote(tromvel_, peer, "echo_text", {{text, sizeof text - 1}}).status,
            TROMVEL_NOT_TEXT);
  tromvel_.close(peer);
}

// A quick handler answers for its procedure; when it defers, the procedure's
// own handler gets the call as it came: every parameter, no stray reply.
TEST_F(TromvelTest, AQuickHandlerAnswersOrDefersToTheOwnHandler) {
  const std::string endpoint = StartService();
  ASSERT_NE(endpoint, "") << last_line_;
  tromvel_peer peer = Connect(endpoint);
  ASSERT_NE(peer, nullptr);
  struct Case {
    int32_t a, b;
    int32_t status;  // 1 from the quick handler, 0 from the own one
    int32_t sum;
  } cases[] = {{40, 2, 1, 42}, {-40, 2, 0, -38}, {0, 0, 1, 0}, {-1, 1, 0, 0}};
  for (int round = 0; round < 2; ++round) {  // the same call after a deferral
    for (const Case& c : cases) {
      const Reply reply = CallRemote(tromvel_, peer, "sum2", {{&c.a, 4}, {&c.b, 4}});
      ASSERT_TRUE(reply.answered) << c.a;
      EXPECT_EQ(reply.error, TROMVEL_ERROR_NONE) << c.a;
      EXPECT_EQ(reply.status, c.status) << c.a;
      // One value exactly: the -1 that QuickSum pushes before it defers would show up as a second
      // one, or as the wrong sum.
      ASSERT_EQ(reply.values.size(), 1u) << c.a;
      EXPECT_EQ(reply.Int(0), c.sum) << c.a;
    }
  }
  const int32_t one = 1;
  // With one parameter QuickSum's own pop fails and it returns that code instead of deferring, so
  // Sum is not asked.
  EXPECT_EQ(CallRemote(tromvel_, peer, "sum2", {{&one, 4}}).status, TROMVEL_COUNT_MISMATCH)
      << "a quick handler's failure is the call's status";
  tromvel_.close(peer);
}

// While this process waits for "call_back" to be answered, the service calls TaskRecall here over
// the same peer, so the client must serve a call in the middle of its own.
TEST_F(TromvelTest, CallsFlowBothWaysOnOneConnection) {
  const std::string endpoint = StartService();
  // Set before the handler is registered, since RecordRecall uses it unchecked; it points into
  // this fixture and holds for this test only.
  g_tromvel = &tromvel_;
  ASSERT_EQ(tromvel_.proxy_regist_fun("TaskRecall", &RecordRecall), 0);
  tromvel_peer peer = Connect(endpoint);
  ASSERT_NE(peer, nullptr);
  const char text[] = "back to you";
  const Reply reply = CallRemote(tromvel_, peer, "call_back", {{text, sizeof text}});
  ASSERT_TRUE(reply.answered);
  ASSERT_EQ(reply.values.size(), 2u);
  // First whether the inner call gave a result at all, then its status.
  EXPECT_EQ(reply.Int(0), 1);
  EXPECT_EQ(reply.Int(1), 55);
  EXPECT_EQ(g_recalled, "back to you");
  tromvel_.close(peer);
  tromvel_.proxy_regist_fun("TaskRecall", nullptr);
}

TEST_F(TromvelTest, ASlowHandlerDoesNotHoldUpOtherPeers) {
  const std::string endpoint = StartService();
  tromvel_peer blocked = Connect(endpoint);
  tromvel_peer other = Connect(endpoint);
  ASSERT_NE(blocked, nullptr);
  ASSERT_NE(other, nullptr);
  // The blocked call needs a thread of its own, as CallRemote returns only when the call has
  // ended.
  auto waiting =
      std::async(std::launch::async, [&] { return CallRemote(tromvel_, blocked, "block"); });
  // Released only if the other peer is served while "block" runs.
  const int32_t a = 1, b = 2;
  EXPECT_EQ(CallRemote(tromvel_, other, "sum", {{&a, 4}, {&b, 4}}).Int(0), 3);
  // The first release may come before or after Block starts waiting. Either works, because the
  // flag stays set until Block takes it; repeating it covers a call that is slow to finish.
  ASSERT_TRUE(Eventually([&] {
    CallRemote(tromvel_, other, "release");
    return waiting.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready;
  }));
  // Block replies 1 when released and 0 when its own 10 s wait runs out.
  EXPECT_EQ(waiting.get().Int(0), 1);
  tromvel_.close(blocked);
  tromvel_.close(other);
}

TEST_F(TromvelTest, ACallWithoutAnswerEndsAtTheBoundAndDropsThePeer) {
  const std::string endpoint = StartService();
  tromvel_peer peer = Connect(endpoint);
  ASSERT_NE(peer, nullptr);
  tromvel_.set_call_timeout(300);
  // Nothing answers "block" until "release" comes, so only the bound can end
  // the call; the wait on it only guards against a hang.
  auto call =
      std::async(std::launch::async, [&] { return CallRemote(tromvel_, peer, "block").answered; });
  const bool ended = call.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // A future from std::async waits for its thread when destroyed, so a hanging call must be
  // released before the failed assertion leaves the test.
  if (!ended) {
    tromvel_peer releaser = Connect(endpoint);
    CallRemote(tromvel_, releaser, "release");
    tromvel_.close(releaser);
  }
  ASSERT_TRUE(ended) << "the call outlived its bound";
  EXPECT_FALSE(call.get());
  // Running into the bound costs the whole connection, not just the one call.
  EXPECT_EQ(tromvel_.is_connected(peer), 0);
  // The short bound is replaced first, so that the clean-up calls below do not run under it.
  tromvel_.set_call_timeout(0);
  tromvel_peer other = Connect(endpoint);
  // Block may still be waiting in the service. The old peer is dropped, so a new connection has to
  // carry the release.
  CallRemote(tromvel_, other, "release");
  tromvel_.close(other);
  tromvel_.close(peer);
}

TEST_F(TromvelTest, APeerGoneIsNotConnectedAtOnce) {
  const std::string endpoint = StartService();
  tromvel_peer peer = Connect(endpoint);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(tromvel_.is_connected(peer), 1);
  EXPECT_EQ(service_->Finish(), 0);
  // The end of the connection is noticed some time after the service exits, hence the polling.
  EXPECT_TRUE(Eventually([&] { return tromvel_.is_connected(peer) == 0; }));
  EXPECT_FALSE(CallRemote(tromvel_, peer, "sum").answered);
  // A peer that is gone still has to be closed by its owner.
  tromvel_.close(peer);
  EXPECT_EQ(tromvel_.is_connected(nullptr), 0);
}

TEST_F(TromvelTest, BadFramesCloseOnlyTheirOwnConnection) {
  const std::string endpoint = StartService();
  tromvel_peer good = Connect(endpoint);
  ASSERT_NE(good, nullptr);
  // A valid body that several cases reuse, so that each of them fails for the one thing its name
  // says.
  const std::string sum = CallBody("sum", {Le32(1), Le32(2)});
  // Where the header is at fault, little or nothing follows it: the body over the limit is
  // announced as 16777217 bytes and none are sent. In "value larger than the body" the 4 + 4 + 2
  // bytes match the announced 10, so the frame is whole and only its contents do not add up.
  struct Case {
    const char* what;
    bool greet;
    std::string bytes;
    bool end_writing;
  } cases[] = {
      {"no greeting", false, FrameHeaderBytes(3, 1, sum.size()) + sum, false},
      {"oversized greeting", false, FrameHeaderBytes(1, 0, 300) + std::string(300, 'x'), false},
      {"body over the limit", true, FrameHeaderBytes(3, 1, (16u << 20) + 1), false},
      {"wrong magic", true, FrameHeaderBytes(3, 1, sum.size(), 0x12345678) + sum, false},
      {"value larger than the body", true,
       FrameHeaderBytes(3, 1, 10) + std::string("\x03sum") + Le32(1) + Le32(900).substr(0, 2),
       false},
      {"truncated, then the peer ends", true, FrameHeaderBytes(3, 1, sum.size()) + "\x03su", true},
      {"stops inside a frame", true, FrameHeaderBytes(3, 1, sum.size()).substr(0, 7), false},
  };
  for (const Case& c : cases) {
    RawPeer raw(ServiceSocketPath());
    ASSERT_TRUE(raw.connected()) << c.what;
    if (c.greet) {
      ASSERT_TRUE(raw.Greet()) << c.what;
    }
    raw.Send(c.bytes);
    if (c.end_writing) raw.EndWriting();
    // The case that stops after 7 bytes neither completes the frame nor ends the stream, so the
    // service has to give up waiting by itself; the long wait leaves room for that.
    EXPECT_TRUE(raw.ClosedWithin(10000)) << c.what;
    const int32_t a = 2, b = 3;
    // Asked after every bad connection, so a failure names the case that disturbed the good one.
    EXPECT_EQ(CallRemote(tromvel_, good, "sum", {{&a, 4}, {&b, 4}}).Int(0), 5) << c.what;
  }
  // The same bytes whole are served.
  RawPeer raw(ServiceSocketPath());
  ASSERT_TRUE(raw.Greet());
  raw.Send(FrameHeaderBytes(3, 9, sum.size()) + sum);
  // The reply is not read; staying open is what tells this frame from the refused ones.
  EXPECT_FALSE(raw.ClosedWithin(300));
  tromvel_.close(good);
}

TEST_F(TromvelTest, TcpNeedsTheTokenFromAPrivateFile) {
  WriteSharedFile("loose.token", "secret");
  EXPECT_EQ(StartService("tcp:127.0.0.1:0", "loose.token"), "");
  EXPECT_EQ(last_line_, "listen failed -2");
  EXPECT_EQ(service_->Finish(), 1);
  // Dropped here, or TearDown would expect 0 from a service that rightly ended with 1.
  service_.reset();
  EXPECT_EQ(StartService("tcp:0"), "");  // no token file at all
  EXPECT_EQ(service_->Finish(), 1);
  service_.reset();

  // The line end is not part of the token: right.token lacks it and must still be accepted.
  WritePrivateFile("service.token", "s3cret-token\n");
  const std::string endpoint = StartService("tcp:0", "service.token");
  // Port 0 lets the system choose, so clients need the endpoint from the ready line.
  ASSERT_EQ(endpoint.rfind("tcp:127.0.0.1:", 0), 0u) << endpoint;

  WritePrivateFile("right.token", "s3cret-token");
  // Differs in the last character only, and the next one is a mere prefix: a comparison that stops
  // early or at the shorter length would admit one of them.
  WritePrivateFile("wrong.token", "s3cret-tokem");
  WritePrivateFile("short.token", "s3cret");
  EXPECT_EQ(Connect(endpoint), nullptr);
  EXPECT_EQ(Connect(endpoint, "wrong.token"), nullptr);
  EXPECT_EQ(Connect(endpoint, "short.token"), nullptr);
  tromvel_peer peer = Connect(endpoint, "right.token");
  ASSERT_NE(peer, nullptr);
  const int32_t a = 20, b = 22;
  EXPECT_EQ(CallRemote(tromvel_, peer, "sum", {{&a, 4}, {&b, 4}}).Int(0), 42);
  tromvel_.close(peer);
}

}  // namespace
}  // namespace vornu_test
