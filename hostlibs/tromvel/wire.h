// The frame format on the stream: a fixed 20-byte header, then a body of at
// most kMaxBody bytes. Every field is little-endian; docs/remote-protocol.md
// is the reference for peers written elsewhere.
#ifndef VORNU_HOSTLIBS_TROMVEL_WIRE_H_
#define VORNU_HOSTLIBS_TROMVEL_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tromvel::wire {

inline constexpr uint32_t kMagic = 0x4C565254;  // the bytes "TRVL"
inline constexpr uint8_t kVersion = 1;
inline constexpr uint32_t kMaxBody = 16u << 20;
inline constexpr uint32_t kMaxHelloBody = 256;  // the token
inline constexpr uint32_t kMaxValues = 65536;
inline constexpr size_t kMaxNameLength = 64;

enum class Kind : uint8_t { kHello = 1, kWelcome = 2, kCall = 3, kReply = 4 };

#pragma pack(push, 1)
struct FrameHeader {
  uint32_t magic;
  uint8_t version;
  uint8_t kind;
  uint8_t error;     // reply: TROMVEL_ERROR_*; otherwise 0
  uint8_t reserved;  // 0
  uint32_t call_id;  // a reply carries the id of its call
  int32_t status;    // reply: the handler's status; otherwise 0
  uint32_t body_length;
};
#pragma pack(pop)
static_assert(sizeof(FrameHeader) == 20, "the frame header is 20 bytes on the wire");
inline constexpr size_t kHeaderSize = sizeof(FrameHeader);

void EncodeHeader(const FrameHeader& header, uint8_t (&out)[kHeaderSize]);
FrameHeader DecodeHeader(const uint8_t (&in)[kHeaderSize]);

// False for a header that no conforming peer sends: wrong magic or version,
// unknown kind, a nonzero reserved byte, or a body over the limit of its kind.
bool HeaderIsSound(const FrameHeader& header);

// One value of a value list: a view into the frame body that holds it.
using Value = std::span<const uint8_t>;

// Value list: count (4), then per value its size (4) and its bytes. Appends
// to out; the caller bounds the total.
void AppendValueCount(std::vector<uint8_t>& out, uint32_t count);
void AppendValue(std::vector<uint8_t>& out, const void* data, uint32_t size);
void PatchValueCount(std::vector<uint8_t>& out, size_t at, uint32_t count);

// Parses a value list that must fill the bytes exactly; false when it is
// malformed. No value is copied.
bool ParseValues(std::span<const uint8_t> bytes, std::vector<Value>& out);

// Call body: name length (1), name, then a value list.
void AppendCallName(std::vector<uint8_t>& out, std::string_view name);
bool ParseCall(std::span<const uint8_t> body, std::string_view& name, std::vector<Value>& values);

}  // namespace tromvel::wire

#endif  // VORNU_HOSTLIBS_TROMVEL_WIRE_H_
