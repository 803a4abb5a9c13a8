/*
 * Turns frame headers, value lists and call bodies into little-endian bytes and back. A call body
 * is built by appending in wire order: name, value count, then each value. ParseCall reads that
 * order back and hands what follows the name to ParseValues. DecodeHeader only unpacks;
 * HeaderIsSound judges the result. Parsed names and values point into the input bytes, which must
 * outlive them.
 */
#include "wire.h"

namespace tromvel::wire {

namespace {

void Put32(uint8_t* out, uint32_t value) {
  // Shifts give the same byte order on any host: 0x01020304 is written as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t Get32(const uint8_t* in) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(in[i]) << (8 * i);
  return value;
}

void Append32(std::vector<uint8_t>& out, uint32_t value) {
  uint8_t bytes[4];
  Put32(bytes, value);
  out.insert(out.end(), bytes, bytes + 4);
}

}  // namespace

void EncodeHeader(const FrameHeader& header, uint8_t (&out)[kHeaderSize]) {
  Put32(out + 0, header.magic);
  out[4] = header.version;
  out[5] = header.kind;
  out[6] = header.error;
  out[7] = header.reserved;
  Put32(out + 8, header.call_id);
  Put32(out + 12, static_cast<uint32_t>(header.status));
  Put32(out + 16, header.body_length);
}

FrameHeader DecodeHeader(const uint8_t (&in)[kHeaderSize]) {
  FrameHeader header{};
  header.magic = Get32(in + 0);
  header.version = in[4];
  header.kind = in[5];
  header.error = in[6];
  header.reserved = in[7];
  header.call_id = Get32(in + 8);
  header.status = static_cast<int32_t>(Get32(in + 12));
  header.body_length = Get32(in + 16);
  return header;
}

bool HeaderIsSound(const FrameHeader& header) {
  if (header.magic != kMagic || header.version != kVersion || header.reserved != 0) return false;
  switch (static_cast<Kind>(header.kind)) {
    case Kind::kHello:
      return header.body_length <= kMaxHelloBody;
    case Kind::kWelcome:
      return header.body_length == 0;
    case Kind::kCall:
    case Kind::kReply:
      return header.body_length <= kMaxBody;
  }
  // Reached when the kind byte matches no enumerator, such as 0 or 5.
  return false;
}

void AppendValueCount(std::vector<uint8_t>& out, uint32_t count) { Append32(out, count); }

void AppendValue(std::vector<uint8_t>& out, const void* data, uint32_t size) {
  Append32(out, size);
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (size > 0) out.insert(out.end(), bytes, bytes + size);
}

void PatchValueCount(std::vector<uint8_t>& out, size_t at, uint32_t count) {
  // Overwrites four bytes in place, so at must be the offset where the count was appended.
  Put32(out.data() + at, count);
}

bool ParseValues(std::span<const uint8_t> bytes, std::vector<Value>& out) {
  if (bytes.size() < 4) return false;
  const uint32_t count = Get32(bytes.data());
  size_t at = 4;
  // Each value needs at least its size field: bound the count by the bytes
  // present before reserving anything for it.
  if (count > kMaxValues || count > (bytes.size() - at) / 4) return false;
  out.clear();
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    // at never passes bytes.size(), so this subtraction cannot wrap. A failure from here on leaves
    // the values parsed so far in out.
    if (bytes.size() - at < 4) return false;
    const uint32_t size = Get32(bytes.data() + at);
    at += 4;
    if (size > bytes.size() - at) return false;
    out.emplace_back(bytes.data() + at, size);
    at += size;
  }
  // Leftover bytes fail the list: a count of 0 followed by one more byte is refused.
  return at == bytes.size();
}

void AppendCallName(std::vector<uint8_t>& out, std::string_view name) {
  // The length field is one byte, and ParseCall accepts only 1 to kMaxNameLength.
  out.push_back(static_cast<uint8_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
}

bool ParseCall(std::span<const uint8_t> body, std::string_view& name, std::vector<Value>& values) {
  if (body.empty()) return false;
  const size_t length = body[0];
  if (length == 0 || length > kMaxNameLength || body.size() < 1 + length) return false;
  name = std::string_view(reinterpret_cast<const char*>(body.data() + 1), length);
  if (name.find('\0') != std::string_view::npos) return false;
  return ParseValues(body.subspan(1 + length), values);
}

}  // namespace tromvel::wire
