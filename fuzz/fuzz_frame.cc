// The remote-call frame decoder: a 20-byte header, then a call body or a
// value list, from arbitrary bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tromvel::wire;
  if (size < kHeaderSize) return 0;
  uint8_t raw[kHeaderSize];
  std::memcpy(raw, data, kHeaderSize);
  const FrameHeader header = DecodeHeader(raw);
  uint8_t again[kHeaderSize];
  EncodeHeader(header, again);
  if (std::memcmp(raw, again, kHeaderSize) != 0) std::abort();

  const std::span<const uint8_t> rest(data + kHeaderSize, size - kHeaderSize);
  // Only a sound header's body is read, and only as long as it says.
  const bool sound = HeaderIsSound(header);
  if (sound && header.body_length > kMaxBody) std::abort();
  const std::span<const uint8_t> body =
      sound && header.body_length <= rest.size() ? rest.first(header.body_length) : rest;
  std::vector<Value> values;
  std::string_view name;
  if (ParseCall(body, name, values)) {
    if (name.size() > kMaxNameLength) std::abort();
  }
  for (const Value& value : values) {
    if (value.data() < body.data() || value.data() + value.size() > body.data() + body.size()) {
      std::abort();
    }
  }
  values.clear();
  if (ParseValues(body, values) && values.size() > kMaxValues) std::abort();
  return 0;
}
