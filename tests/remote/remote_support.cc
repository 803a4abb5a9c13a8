/*
 * Gives the remote tests two ways to reach a service: whole calls through the loaded library, and
 * hand-made frames on a raw connection. Tromvel looks the library's functions up by name, and
 * CallRemote uses them to make a call and copy its result into a Reply that stays valid after the
 * result is freed. RawPeer sends and reads plain bytes against a deadline and adds what it reads
 * to received_. The remaining functions build those bytes: Le32 the numbers, FrameHeaderBytes the
 * 20-byte header, CallBody the name and values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "library_symbol.h"
#include "remote_support.h"

namespace vornu_test {

Tromvel::Tromvel() {
  library = OpenLibrary(TROMVEL_LIBRARY);
  EXPECT_NE(library, nullptr) << "cannot load " << TROMVEL_LIBRARY;
  proxy_regist_fun = FindSymbol<proxy_regist_fun_fn>(library, "proxy_regist_fun");
  call = FindSymbol<tromvel_call_fn>(library, "tromvel_call");
  free_result = FindSymbol<free_tromvel_fn>(library, "free_tromvel");
  get_peer = FindSymbol<get_tromvel_fn>(library, "get_tromvel");
  is_connected = FindSymbol<tromvel_is_connected_fn>(library, "tromvel_is_connected");
  push_param = FindSymbol<tromvel_push_param_fn>(library, "tromvel_push_param");
  pop_param = FindSymbol<tromvel_pop_param_fn>(library, "tromvel_pop_param");
  push_string = FindSymbol<tromvel_push_string_fn>(library, "tromvel_push_string");
  pop_string = FindSymbol<tromvel_pop_string_fn>(library, "tromvel_pop_string");
  connect = FindSymbol<tromvel_connect_fn>(library, "tromvel_connect");
  close = FindSymbol<tromvel_close_fn>(library, "tromvel_close");
  set_call_timeout = FindSymbol<tromvel_set_call_timeout_fn>(library, "tromvel_set_call_timeout");
  result_status = FindSymbol<tromvel_result_status_fn>(library, "tromvel_result_status");
  result_error = FindSymbol<tromvel_result_error_fn>(library, "tromvel_result_error");
  result_count = FindSymbol<tromvel_result_count_fn>(library, "tromvel_result_count");
  result_value = FindSymbol<tromvel_result_value_fn>(library, "tromvel_result_value");
  EXPECT_NE(result_value, nullptr);
}

// A timeout set in one test would otherwise carry over to the next.
Tromvel::~Tromvel() {
  // Kept loaded: its workers may still be finishing a test's last call, and
  // the next test finds the same library.
  if (set_call_timeout != nullptr) set_call_timeout(0);
}

// An absent value fails the test and reads as 0. A shorter one fails too, and its bytes are copied
// over a zeroed int.
int32_t Reply::Int(size_t index) const {
  int32_t value = 0;
  EXPECT_LT(index, values.size());
  if (index >= values.size()) return 0;
  EXPECT_EQ(values[index].size(), 4u);
  std::memcpy(&value, values[index].data(), std::min<size_t>(4, values[index].size()));
  return value;
}

// The library call takes six parameters: unused places go as null and 0, and params beyond the
// sixth are not sent. Without a result the reply keeps answered unset.
Reply CallRemote(const Tromvel& tromvel, tromvel_peer peer, const char* name,
                 const std::vector<Param>& params) {
  Param p[6] = {};
  for (size_t i = 0; i < params.size() && i < 6; ++i) p[i] = params[i];
  void* result =
      tromvel.call(peer, name, p[0].data, p[0].size, p[1].data, p[1].size, p[2].data, p[2].size,
                   p[3].data, p[3].size, p[4].data, p[4].size, p[5].data, p[5].size);
  Reply reply;
  if (result == nullptr) return reply;
  reply.answered = true;
  reply.status = tromvel.result_status(result);
  reply.error = tromvel.result_error(result);
  for (uint32_t i = 0; i < tromvel.result_count(result); ++i) {
    uint32_t size = 0;
    const void* data = tromvel.result_value(result, i, &size);
    // Copied with its size, so zeros inside a record survive.
    reply.values.emplace_back(static_cast<const char*>(data), size);
  }
  tromvel.free_result(result);
  return reply;
}

// Sends a header without a body and expects one back. Byte 5 is the kind, after 4 bytes of magic
// and 1 of version.
bool RawPeer::Greet() {
  Send(FrameHeaderBytes(1, 0, 0));
  const std::string welcome = Receive(20, 10000);
  return welcome.size() == 20 && welcome[5] == 2;
}

// Reads and drops data until the connection ends (negative) or time runs out (0). The deadline is
// fixed at the start, so a peer that keeps sending cannot extend it.
bool RawPeer::ClosedWithin(int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    char buffer[64 * 1024];
    const long got =
        ReadSome(buffer, sizeof buffer, std::max<int>(0, static_cast<int>(left.count())));
    if (got < 0) return true;
    if (got == 0) return false;
    received_ += static_cast<size_t>(got);
  }
}

// May return fewer bytes on a timeout or a close, so callers check the size. It asks for no more
// than is missing, which leaves the next frame unread.
std::string RawPeer::Receive(size_t size, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string bytes;
  while (bytes.size() < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    char buffer[256];
    const long got = ReadSome(buffer, std::min(sizeof buffer, size - bytes.size()),
                              static_cast<int>(left.count()));
    if (got <= 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  received_ += bytes.size();
  return bytes;
}

// Low byte first on any host: 0x01020304 becomes 04 03 02 01.
std::string Le32(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// Magic at 0, version at 4, kind at 5, two zeros, call id at 8, a zero number at 12, body length
// at 16: 20 bytes in all.
std::string FrameHeaderBytes(uint8_t kind, uint32_t call_id, uint32_t body_length, uint32_t magic) {
  std::string bytes = Le32(magic);
  bytes += static_cast<char>(1);  // version
  bytes += static_cast<char>(kind);
  bytes += std::string(2, '\0');
  bytes += Le32(call_id) + Le32(0) + Le32(body_length);
  return bytes;
}

// The name's length is one byte, so it holds up to 255. Name "ab" with the value "xyz" takes 1 + 2
// + 4 + 4 + 3 = 14 bytes.
std::string CallBody(const std::string& name, const std::vector<std::string>& values) {
  std::string body(1, static_cast<char>(name.size()));
  body += name + Le32(static_cast<uint32_t>(values.size()));
  for (const std::string& value : values) body += Le32(static_cast<uint32_t>(value.size())) + value;
  return body;
}

}  // namespace vornu_test
